// The page's only door to the host: the bridge object that the desktop shell
// injects at document start. Everything else in the interface goes through
// these three functions, so a page opened outside the program fails here,
// with one clear sentence, instead of deep inside a component.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

export interface MurentaBridge {
  /** "main" or "overlay". */
  label: string;
  /** Resolves with the command's JSON result; rejects with a plain sentence. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
}

declare global {
  // eslint-disable-next-line no-var
  var __MURENTA__: MurentaBridge | undefined;
}

export const BRIDGE_MISSING =
  "ponte do Murenta ausente: esta página só funciona dentro do programa";

function bridge(): MurentaBridge | undefined {
  return globalThis.__MURENTA__;
}

/** The label of this page's own window. Throws when the page runs outside the program. */
export function currentWindowLabel(): string {
  const b = bridge();
  if (!b) throw new Error(BRIDGE_MISSING);
  return b.label;
}

/**
 * Invokes a backend command. Failures reject with the host's sentence
 * unchanged (a string, not an Error), and so does a missing bridge.
 */
export function invoke<T = unknown>(
  cmd: string,
  args?: Record<string, unknown>,
): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  return (args === undefined ? b.invoke(cmd) : b.invoke(cmd, args)) as Promise<T>;
}

/** Registers a handler for an event from any source; resolves with its remover. */
export function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  return b.listen(event, handler as EventHandler);
}
