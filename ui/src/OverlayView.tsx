// What the overlay window shows: the dictation's state in a small card at the
// bottom, and while listening a scrolling level meter and the elapsed time.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Mic } from "./icons";
import { listen, type UnlistenFn } from "./shell";
import { uiStore } from "./store";
import { useUiStore } from "./useUiStore";
import type { OverlayState } from "./types";

export const overlayStateLabels: Record<string, string> = {
  activated: "Murenta ativado",
  listening: "Ouvindo...",
  processing: "Processando...",
  transcribing: "Transcrevendo...",
  inserting: "Inserindo texto...",
  done: "Concluído",
  nospeech: "Nenhuma fala detectada",
  error: "Erro",
  idle: "",
};

export const BAR_COUNT = 40;
export const TICK_MS = 50;

/** The text of a state: its label, or the state itself when it has none. */
export function stateLabel(state: string): string {
  return Object.prototype.hasOwnProperty.call(overlayStateLabels, state)
    ? overlayStateLabels[state]
    : state;
}

/** The meter's peak after one tick: the new level, or the old peak decayed. */
export function nextPeak(level: number, peak: number): number {
  return Math.max(level, peak * 0.82 - 0.008);
}

/** A bar's height in pixels, 3 to 34. */
export function barHeight(value: number): number {
  return Math.max(3, Math.min(34, Math.round(value * 34)));
}

/** Elapsed milliseconds as mm:ss (three digits of minutes from 100 on). */
export function formatElapsed(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

const silentBars = (): number[] => new Array<number>(BAR_COUNT).fill(0);

export function OverlayView() {
  const [overlay, setOverlay] = useState<OverlayState>({ visible: false, state: "activated" });
  // The meter and the timer live outside React's state: a tick writes the
  // few styles and the text that changed straight into the page, so that 20
  // ticks a second neither render the view nor schedule React's work (whose
  // scheduler messages cost the web and network processes a wakeup each,
  // also while the window is hidden).
  const bars = useRef(silentBars());
  const elapsed = useRef(0);
  const peak = useRef(0);
  const listeningSince = useRef<number | null>(null);
  const meter = useRef<HTMLDivElement>(null);
  const timer = useRef<HTMLSpanElement>(null);
  // The result comes just before its "done": a dictation not saved in the
  // history says so there.
  const notSaved = useUiStore((s) => s.lastTranscription?.historyError);

  const draw = useCallback(() => {
    const drawn = meter.current?.children;
    if (drawn)
      for (let i = 0; i < drawn.length; i++) {
        const style = (drawn[i] as HTMLElement).style;
        const height = `${barHeight(bars.current[i])}px`;
        if (style.height !== height) style.height = height;
      }
    const text = formatElapsed(elapsed.current);
    if (timer.current && timer.current.textContent !== text) timer.current.textContent = text;
  }, []);
  useLayoutEffect(draw);

  useEffect(() => {
    let ended = false;
    let unlisten: UnlistenFn | null = null;
    // A failed subscription is left unhandled on purpose: the page's error
    // reporting logs it, and the card stays hidden.
    void listen<OverlayState>("overlay-state", ({ payload }) => {
      if (payload.visible && payload.state === "listening") {
        listeningSince.current = Date.now();
        peak.current = 0;
        elapsed.current = 0;
      }
      if (!payload.visible) listeningSince.current = null;
      setOverlay({ visible: payload.visible, state: payload.state });
    }).then((remove) => {
      if (ended) remove();
      else unlisten = remove;
    });
    return () => {
      ended = true;
      unlisten?.();
    };
  }, [draw]);

  useEffect(() => {
    const tick = setInterval(() => {
      peak.current = nextPeak(uiStore.getState().micLevel, peak.current);
      bars.current = [...bars.current.slice(1), peak.current];
      if (listeningSince.current !== null) elapsed.current = Date.now() - listeningSince.current;
      draw();
    }, TICK_MS);
    return () => clearInterval(tick);
  }, [draw]);

  if (!overlay.visible) return null;
  const listening = overlay.state === "listening";
  return (
    <div className="flex h-screen w-screen items-end justify-center bg-transparent">
      {/* No backdrop blur: behind the card the page is transparent, so a
          blur there shows nothing on any desktop (the window sees nothing of
          what lies under it), and on a compositing one it cost the blur of
          the whole card at every frame of the dot and the meter, several
          times the meter itself. */}
      <div
        data-testid="overlay-card"
        className="mb-6 flex w-full flex-col items-center gap-2.5 rounded-2xl border border-zinc-700/60 bg-zinc-900/90 px-6 py-4 shadow-2xl shadow-black/50"
      >
        <div className="flex min-h-5 items-center gap-2.5">
          <span className="relative flex h-2.5 w-2.5">
            <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-emerald-400 opacity-60" />
            <span className="relative inline-flex h-2.5 w-2.5 rounded-full bg-emerald-400" />
          </span>
          <Mic className="h-4 w-4 text-zinc-200" />
          <span className="text-sm font-medium text-zinc-100">{stateLabel(overlay.state)}</span>
        </div>
        {overlay.state === "done" && notSaved && (
          <span data-testid="overlay-not-saved" className="text-center text-[11px] leading-snug text-red-400">
            {notSaved}
          </span>
        )}
        {listening && (
          <>
            {/* Its size fixed and its layout and paint kept inside, so that
                a bar's change lays out and repaints the meter alone. */}
            <div
              ref={meter}
              data-testid="overlay-meter"
              className="flex h-9 w-[198px] items-end gap-0.5 [contain:strict]"
            >
              {silentBars().map((_, i) => (
                <span key={i} className="w-[3px] rounded-full bg-emerald-400 transition-[height] duration-75" />
              ))}
            </div>
            <span
              ref={timer}
              data-testid="overlay-timer"
              className="font-mono text-xs text-zinc-400 tabular-nums"
            />
          </>
        )}
      </div>
    </div>
  );
}
