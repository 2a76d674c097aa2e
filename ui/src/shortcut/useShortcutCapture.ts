import { useCallback, useEffect, useRef, useState } from "react";
import { useUiStore } from "../useUiStore";
import type { ShortcutSetting } from "../types";

export const NEEDS_MODIFIER = "Adicione um modificador (Ctrl, Alt, Shift ou Win)";

/** What a page renders of one capture, and how it starts one. */
export interface ShortcutCapture {
  capturing: boolean;
  error: string | null;
  start: () => void;
  clearError: () => void;
}

const MODIFIER_CODES = ["Alt", "Control", "Shift", "Meta", "OS"];

/** The failure as the user should read it: a thrown Error loses its "Error: ". */
export function failureText(failure: unknown): string {
  const text = String(failure);
  return text.startsWith("Error: ") ? text.slice("Error: ".length) : text;
}

/**
 * Captures the next key combination pressed in this window as the new global
 * shortcut and hands it to the store. Every key is swallowed while capturing,
 * so nothing types into a field or presses a button meanwhile.
 */
export function useShortcutCapture(): ShortcutCapture {
  const setShortcut = useUiStore((s) => s.setShortcut);
  const [capturing, setCapturing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Guards against key events that arrive before React has removed the listener.
  const live = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      live.current = false;
    };
  }, []);

  useEffect(() => {
    if (!capturing) return;
    live.current = true;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (!live.current) return;
      if (event.key === "Escape") {
        live.current = false;
        setCapturing(false);
        return;
      }
      if (MODIFIER_CODES.some((prefix) => event.code.startsWith(prefix))) return;
      const value: ShortcutSetting = {
        ctrl: event.ctrlKey,
        alt: event.altKey,
        shift: event.shiftKey,
        win: event.metaKey,
        key: event.code,
      };
      if (!value.ctrl && !value.alt && !value.shift && !value.win) {
        setError(NEEDS_MODIFIER);
        return;
      }
      live.current = false;
      setError(null);
      setCapturing(false);
      setShortcut(value).catch((failure: unknown) => {
        if (!mounted.current) return;
        setError(failureText(failure));
        setCapturing(true);
      });
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      live.current = false;
      window.removeEventListener("keydown", onKeyDown, true);
    };
  }, [capturing, setShortcut]);

  const start = useCallback(() => {
    setError(null);
    setCapturing(true);
  }, []);
  const clearError = useCallback(() => setError(null), []);

  return { capturing, error, start, clearError };
}
