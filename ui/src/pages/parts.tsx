// Pieces several pages draw alike: the titled card, a range slider, a bar
// that fills to a percentage, a remove button, a failure box, the input
// device choice.

import type { CSSProperties, ReactNode } from "react";
import type { IconComponent } from "../icons";
import { uiStore } from "../store";
import { useUiStore } from "../useUiStore";
import type { AudioDevice } from "../types";
import { levelPercent } from "./derived";

export const cardClass = "rounded-xl border border-zinc-800 bg-zinc-900/50 p-3";

/** A card with an icon and a title on top; `aside` goes after the title. */
export function Card({
  as: Tag = "section",
  className = cardClass,
  icon: Icon,
  title,
  aside,
  children,
}: {
  as?: "section" | "div";
  className?: string;
  icon: IconComponent;
  title: string;
  aside?: ReactNode;
  children: ReactNode;
}) {
  return (
    <Tag className={className}>
      <div className="mb-2 flex items-center gap-1.5">
        <Icon className="size-3.5 text-zinc-400" />
        <span className="text-xs font-medium text-zinc-200">{title}</span>
        {aside}
      </div>
      {children}
    </Tag>
  );
}

/** A range input that hands its value on as a number. */
export function Slider({
  label,
  min,
  max,
  step,
  value,
  disabled,
  className,
  onChange,
}: {
  label: string;
  min: number;
  max: number;
  step: number;
  value: number;
  disabled?: boolean;
  className: string;
  onChange: (value: number) => void;
}) {
  return (
    <input
      type="range"
      aria-label={label}
      min={min}
      max={max}
      step={step}
      value={value}
      disabled={disabled}
      className={className}
      // The track is filled up to the thumb (see the style sheet).
      style={{ "--fill": `${max > min ? ((Math.min(max, Math.max(min, value)) - min) / (max - min)) * 100 : 0}%` } as CSSProperties}
      onChange={(e) => onChange(Number(e.target.value))}
    />
  );
}

/** A track with a fill as wide as `percent`. */
export function FillBar({
  as: Tag = "div",
  testId,
  trackClass,
  fillClass,
  percent,
}: {
  as?: "div" | "span";
  testId: string;
  trackClass: string;
  fillClass: string;
  percent: number;
}) {
  return (
    <Tag className={trackClass}>
      <Tag data-testid={testId} className={fillClass} style={{ width: `${percent}%` }} />
    </Tag>
  );
}

/** The microphone test's live level: a caption with the figure over its bar. */
export function LevelMeter({
  label,
  className,
  captionClass,
  trackClass,
  percent,
}: {
  label: string;
  className?: string;
  captionClass: string;
  trackClass: string;
  percent: number;
}) {
  return (
    <div className={className}>
      <div className={captionClass}>
        <span>{label}</span>
        <span>{`${percent}%`}</span>
      </div>
      <FillBar
        testId="level-fill"
        trackClass={trackClass}
        fillClass="h-full rounded-full bg-emerald-400 transition-[width] duration-100"
        percent={percent}
      />
    </div>
  );
}

/** The input device choice and its live test, as the home page and the first run offer them. */
export function useMicrophoneTest() {
  const devices = useUiStore((s) => s.devices);
  const selectedDevice = useUiStore((s) => s.selectedDevice);
  const micTesting = useUiStore((s) => s.micTesting);
  // The level is drawn only during a test: a dictation's level events, 20 a
  // second, leave the page alone.
  const micLevel = useUiStore((s) => (s.micTesting ? s.micLevel : 0));
  const startMicTest = useUiStore((s) => s.startMicTest);
  const stopMicTest = useUiStore((s) => s.stopMicTest);
  return {
    devices,
    selectedDevice,
    micTesting,
    level: levelPercent(micLevel),
    selectDevice: (name: string) => uiStore.setState({ selectedDevice: name }),
    startMicTest: () => void startMicTest(),
    stopMicTest: () => void stopMicTest(),
  };
}

/** The options of an input device list; one empty entry when there is none. */
export function DeviceOptions({ devices, emptyText }: { devices: AudioDevice[]; emptyText: string }) {
  if (devices.length === 0) return <option value="">{emptyText}</option>;
  return devices.map((d, i) => (
    <option key={`${i}:${d.name}`} value={d.name}>
      {d.isDefault ? `${d.name} (padrão)` : d.name}
    </option>
  ));
}

/** A quiet icon button that turns red on hover. */
export function RemoveButton({
  label,
  className,
  onClick,
  children,
}: {
  label: string;
  className: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      className={`${className} text-zinc-500 transition-colors hover:text-red-400`}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** A failure in the backend's words, announced to assistive technology; nothing when there is none. */
export function AlertBox({ text, noShrink }: { text: string | null; noShrink?: boolean }) {
  if (!text) return null;
  const look = "rounded-md border border-red-500/30 bg-red-500/10 px-2.5 py-1.5 text-[11px] break-words text-red-400";
  return (
    <div role="alert" className={noShrink ? `shrink-0 ${look}` : look}>
      {text}
    </div>
  );
}
