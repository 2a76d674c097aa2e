// Shared set-up of the page tests: a fresh fake bridge and a reset store.
import { render } from "@testing-library/react";
import { AppRoot } from "../AppRoot";
import { startPage } from "../pageStart";
import { initialData, uiStore, type UiData } from "../store";
import { FakeBridge, sampleAnswers } from "../test/fakeBridge";

// The page store registers its event listeners once per page, on the bridge
// of its first `load`; every later bridge of the file shares those listeners.
let storeListeners: unknown;

export function setUp(options: { answers?: Record<string, unknown>; state?: Partial<UiData> } = {}): FakeBridge {
  const bridge = new FakeBridge({ answers: { ...sampleAnswers(), ...options.answers } }).install();
  const inner = bridge as unknown as { handlers: unknown };
  if (storeListeners) inner.handlers = storeListeners;
  else storeListeners = inner.handlers;
  uiStore.setState({ ...initialData, ...options.state });
  return bridge;
}

/** The window as its page starts it: the store's load, then the root once the settings are asked for. */
export function startRoot(): Promise<void> {
  return startPage(() => {
    render(<AppRoot />);
  });
}

/** The sample backend's settings record. */
export function sampleSettings(): NonNullable<UiData["appSettings"]> {
  return sampleAnswers().get_settings as NonNullable<UiData["appSettings"]>;
}

/** A text meant to show as it is: markup in it must never become elements. */
export const INJECTION = `<img src=x onerror="window.__pwned=1"><b>negrito</b>`;

/** Disabled, or told disabled to assistive technology while it keeps the focus. */
export function isDisabled(element: Element): boolean {
  return (element as HTMLButtonElement).disabled || element.getAttribute("aria-disabled") === "true";
}
