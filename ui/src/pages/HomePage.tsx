import { useEffect, useState } from "react";
import { useUiStore } from "../useUiStore";
import { openProductPage, productPageUrl } from "../navigation";
import {
  AudioLines,
  CircleCheck,
  FileText,
  Keyboard,
  LifeBuoy,
  Mic,
} from "../icons";
import { oneDecimal } from "./derived";
import { AlertBox, Card, cardClass, DeviceOptions, LevelMeter, Slider, useMicrophoneTest } from "./parts";
import { ShortcutWarning } from "./ShortcutWarning";

const BADGE_MS = 2000;
const wordsFormat = new Intl.NumberFormat("pt-BR");

/** The product's address as printed in the footer: host and path, no scheme. */
export function productAddress(url: string): string {
  return url.replace(/^[a-z]+:\/\//i, "").replace(/\/$/, "");
}

function StatusPill() {
  const initialized = useUiStore((s) => s.initialized);
  const recording = useUiStore((s) => s.recordingActive);
  const noShortcut = useUiStore((s) => s.shortcutWarning !== null);
  const base = "flex items-center gap-1.5 rounded-full px-2 py-0.5 text-[11px] font-medium";
  if (!initialized)
    return <span className={`${base} bg-zinc-800 text-zinc-400`}>Inicializando...</span>;
  if (recording)
    return (
      <span className={`${base} bg-red-500/10 text-red-400`}>
        <span className="size-1.5 animate-pulse rounded-full bg-red-400" />
        Gravando
      </span>
    );
  // The keys do nothing: "Ativo" would promise what they cannot do.
  if (noShortcut)
    return (
      <span className={`${base} bg-amber-500/10 text-amber-300`}>
        <span className="size-1.5 rounded-full bg-amber-300" />
        Sem atalho
      </span>
    );
  return (
    <span className={`${base} bg-emerald-500/10 text-emerald-400`}>
      <span className="size-1.5 rounded-full bg-emerald-400" />
      Ativo
    </span>
  );
}

/** Shows "Atalho detectado" for 2 s after each press this window hears of. */
function useShortcutBadge(): boolean {
  const pressedAt = useUiStore((s) => s.shortcutPressedAt);
  const [on, setOn] = useState(false);
  useEffect(() => {
    if (pressedAt == null) return;
    setOn(true);
    const timer = setTimeout(() => setOn(false), BADGE_MS);
    return () => clearTimeout(timer);
  }, [pressedAt]);
  return on;
}

function StatusCard() {
  const badge = useShortcutBadge();
  const stats = useUiStore((s) => s.stats);
  const lastRecording = useUiStore((s) => s.lastRecording);
  return (
    <div className="flex items-center gap-3 rounded-xl border border-zinc-800 bg-zinc-900/50 px-4 py-3">
      <div className="flex size-10 shrink-0 items-center justify-center rounded-lg bg-indigo-500/10">
        <Mic className="size-5 text-indigo-400" />
      </div>
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium text-zinc-100">Pronto para ouvir</div>
        <div className="truncate text-xs text-zinc-500">
          Segure o atalho para gravar · solte para transcrever e inserir
        </div>
      </div>
      <div className="flex shrink-0 flex-col items-end gap-1">
        {badge && (
          <span
            data-testid="shortcut-badge"
            className="flex items-center gap-1 rounded-full bg-emerald-500/10 px-2 py-0.5 text-xs text-emerald-400"
          >
            <CircleCheck className="size-3.5" />
            Atalho detectado
          </span>
        )}
        {stats && (
          <span className="text-[11px] whitespace-nowrap text-zinc-500">
            {`Hoje: ${stats.todayCount} transcrições · ${wordsFormat.format(stats.todayWords)} palavras · ${Math.round(stats.todaySeconds / 60)} min`}
          </span>
        )}
        {lastRecording && (
          <span className="text-[11px] text-zinc-500">{`última: ${oneDecimal(lastRecording.durationSecs)}s`}</span>
        )}
      </div>
    </div>
  );
}

function MicrophoneCard() {
  const { devices, selectedDevice, micTesting, level, selectDevice, startMicTest, stopMicTest } = useMicrophoneTest();
  const micGain = useUiStore((s) => s.micGain);
  const recording = useUiStore((s) => s.recordingActive);
  const setMicGain = useUiStore((s) => s.setMicGain);

  return (
    <Card as="div" icon={AudioLines} title="Microfone">
      <div className="flex items-center gap-2">
        <select
          aria-label="Dispositivo de entrada"
          className="pr-7 h-8 min-w-0 flex-1 rounded-md border border-zinc-700/60 bg-zinc-800/50 px-2 text-xs text-zinc-200 outline-none focus:border-indigo-500 disabled:opacity-50"
          value={selectedDevice ?? ""}
          disabled={micTesting || recording}
          onChange={(e) => selectDevice(e.target.value)}
        >
          <DeviceOptions devices={devices} emptyText="Nenhum dispositivo" />
        </select>
        {micTesting ? (
          <button
            type="button"
            className="h-8 shrink-0 rounded-md bg-red-500/10 px-3 text-xs font-medium text-red-400 transition-colors hover:bg-red-500/20"
            onClick={stopMicTest}
          >
            Parar
          </button>
        ) : (
          <button
            type="button"
            className="h-8 shrink-0 rounded-md bg-indigo-500 px-3 text-xs font-medium text-white transition-colors hover:bg-indigo-400 disabled:opacity-50"
            disabled={recording}
            onClick={startMicTest}
          >
            Testar
          </button>
        )}
      </div>
      {micTesting && (
        <LevelMeter
          label="Nível de entrada (real)"
          className="mt-2"
          captionClass="mb-1 flex justify-between text-[11px] text-zinc-500"
          trackClass="h-1.5 overflow-hidden rounded-full bg-zinc-800"
          percent={level}
        />
      )}
      <div className="mt-2 flex items-center gap-2">
        <span className="text-[10px] text-zinc-500">Ganho:</span>
        <Slider
          label="Ganho do microfone"
          min={1}
          max={4}
          step={0.5}
          value={micGain}
          disabled={recording}
          className="h-1 min-w-0 flex-1 accent-indigo-500 disabled:opacity-50"
          onChange={(value) => void setMicGain(value)}
        />
        <span className="w-8 text-right font-mono text-[10px] text-zinc-400 tabular-nums">
          {`${oneDecimal(micGain)}x`}
        </span>
      </div>
    </Card>
  );
}

function LastResult() {
  const last = useUiStore((s) => s.lastTranscription);
  const shortcut = useUiStore((s) => s.defaultShortcut);
  const failure = useUiStore((s) => s.transcriptionError);
  const skipped = useUiStore((s) => s.transcriptionSkipped);
  return (
    <Card
      as="div"
      className={`flex min-h-24 flex-1 flex-col ${cardClass}`}
      icon={FileText}
      title="Última Transcrição"
      aside={
        last &&
        (last.inserted ? (
          <span className="ml-auto rounded-full bg-emerald-500/10 px-2 py-0.5 text-[10px] font-medium text-emerald-400">
            inserido no app
          </span>
        ) : (
          <span className="ml-auto rounded-full bg-zinc-800 px-2 py-0.5 text-[10px] font-medium text-zinc-400">
            não inserido
          </span>
        ))
      }
    >
      <div className="min-h-0 flex-1 overflow-y-auto">
        {last ? (
          <p className="text-xs leading-relaxed break-words whitespace-pre-wrap text-zinc-200">{last.text}</p>
        ) : (
          <p className="text-xs text-zinc-500">
            {`Grave com ${shortcut} — a transcrição aparece aqui e é inserida no app ativo.`}
          </p>
        )}
      </div>
      {last && !last.inserted && last.insertError && (
        <div
          data-testid="not-inserted-reason"
          className="mt-2 rounded-md bg-zinc-800/80 px-2.5 py-1.5 text-[11px] break-words text-zinc-300"
        >
          {last.insertError}
        </div>
      )}
      {last?.historyError && (
        <div
          data-testid="history-not-saved"
          className="mt-2 rounded-md bg-red-500/10 px-2.5 py-1.5 text-[11px] break-words text-red-400"
        >
          {last.historyError}
        </div>
      )}
      {failure ? (
        <div className="mt-2 rounded-md bg-red-500/10 px-2.5 py-1.5 text-[11px] break-words text-red-400">{failure}</div>
      ) : skipped ? (
        <div className="mt-2 rounded-md bg-zinc-800/80 px-2.5 py-1.5 text-[11px] break-words text-zinc-400">{skipped}</div>
      ) : null}
    </Card>
  );
}

/** Told from start-up on, and after each dictation, while the history cannot be written. */
function HistoryWarning() {
  const warning = useUiStore((s) => s.stats?.historyError);
  if (!warning) return null;
  return (
    <div
      data-testid="history-warning"
      className="rounded-md border border-red-500/30 bg-red-500/10 px-2.5 py-1.5 text-[11px] break-words text-red-400"
    >
      {warning}
    </div>
  );
}

export function HomePage() {
  const shortcut = useUiStore((s) => s.defaultShortcut);
  const error = useUiStore((s) => s.error);
  const appInfo = useUiStore((s) => s.appInfo);
  return (
    <div className="flex h-full flex-col gap-3 p-4">
      <header className="flex items-center justify-between gap-3">
        <div className="flex items-center gap-2">
          <span className="text-sm font-semibold tracking-tight text-zinc-100">Murenta</span>
          <StatusPill />
        </div>
        <div className="flex min-w-0 items-center gap-1.5 rounded-md border border-zinc-700/60 px-2 py-1">
          <Keyboard className="size-3.5 shrink-0 text-zinc-400" />
          <span className="truncate font-mono text-xs text-zinc-200">{shortcut}</span>
        </div>
        <button
          type="button"
          title="Suporte"
          className="flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2 text-xs text-zinc-400 transition-colors hover:bg-zinc-800 hover:text-zinc-200"
          onClick={() => openProductPage()}
        >
          <LifeBuoy className="size-3.5" />
          Suporte
        </button>
      </header>
      <StatusCard />
      <ShortcutWarning />
      <HistoryWarning />
      <div className="grid grid-cols-2 gap-3">
        <MicrophoneCard />
        <div />
      </div>
      <LastResult />
      <AlertBox text={error} />
      {appInfo && (
        <footer className="text-[10px] text-zinc-600">
          {`Murenta · ${productAddress(productPageUrl)} · 100% local`}
        </footer>
      )}
    </div>
  );
}
