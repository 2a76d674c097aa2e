// A stand-in for the desktop shell's bridge, for unit tests (jsdom) and for
// pages in a real browser (the harness injects it at document start). It
// records every call, answers from a table or holds replies back until a test
// settles them in any order, fails chosen listener registrations, and emits
// events to the page's listeners.
//
// This file imports nothing, so the browser harness can load it as a plain
// script.

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

/** A reply held back by `hold`: settle it whenever the test wants. */
export interface HeldReply {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve(value?: unknown): void;
  reject(reason: unknown): void;
}

/** How a command answers: a value, a failure, or a function of its arguments. */
export type Answer =
  | { ok: unknown }
  | { fail: unknown }
  | { run: (args: Record<string, unknown> | undefined) => unknown };

export interface FakeBridgeOptions {
  label?: string;
  /** Commands answered with these values on every call. */
  answers?: Record<string, unknown>;
}

type Handler = (event: { event: string; payload: unknown }) => void;

export class FakeBridge {
  label: string;
  readonly calls: FakeCall[] = [];
  /** Event names in the order the page registered them (failed ones included). */
  readonly registrations: string[] = [];
  readonly held: HeldReply[] = [];
  private readonly table = new Map<string, Answer>();
  private readonly queued = new Map<string, Answer[]>();
  private readonly holding = new Set<string>();
  private readonly handlers = new Map<string, Handler[]>();
  private readonly refusedEvents = new Map<string, unknown>();

  constructor(options: FakeBridgeOptions = {}) {
    this.label = options.label ?? "main";
    for (const [cmd, value] of Object.entries(options.answers ?? {})) this.answer(cmd, value);
  }

  /** Answers every later call of `cmd` with `value`. */
  answer(cmd: string, value: unknown): this {
    this.table.set(cmd, { ok: value });
    return this;
  }

  /** Fails every later call of `cmd` with `reason`. */
  fail(cmd: string, reason: unknown): this {
    this.table.set(cmd, { fail: reason });
    return this;
  }

  /** Answers every later call of `cmd` with `fn(args)` (a throw or a rejection fails it). */
  run(cmd: string, fn: (args: Record<string, unknown> | undefined) => unknown): this {
    this.table.set(cmd, { run: fn });
    return this;
  }

  /** Queues one-shot answers for the next calls of `cmd`, ahead of the table. */
  queue(cmd: string, ...answers: Answer[]): this {
    this.queued.set(cmd, [...(this.queued.get(cmd) ?? []), ...answers]);
    return this;
  }

  /** Holds back the replies of later calls of `cmd` until the test settles them. */
  hold(cmd: string): this {
    this.holding.add(cmd);
    return this;
  }

  /** Stops holding `cmd` back (replies already held stay held). */
  release(cmd: string): this {
    this.holding.delete(cmd);
    return this;
  }

  /** The held replies of `cmd` (all of them without a name), oldest first. */
  heldFor(cmd?: string): HeldReply[] {
    return this.held.filter((h) => cmd === undefined || h.cmd === cmd);
  }

  /** Makes the registration of `event` fail with `reason`. */
  refuseListen(event: string, reason: unknown): this {
    this.refusedEvents.set(event, reason);
    return this;
  }

  /** Lets registrations of `event` succeed again. */
  allowListen(event: string): this {
    this.refusedEvents.delete(event);
    return this;
  }

  /** The calls of `cmd` (all calls without a name). */
  callsOf(cmd?: string): FakeCall[] {
    return this.calls.filter((c) => cmd === undefined || c.cmd === cmd);
  }

  /** How many handlers listen to `event`. */
  listenerCount(event: string): number {
    return this.handlers.get(event)?.length ?? 0;
  }

  /** Sends an event to every handler of it; returns how many received it. */
  emit(event: string, payload: unknown = null): number {
    const list = [...(this.handlers.get(event) ?? [])];
    for (const h of list) h({ event, payload });
    return list.length;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (this.holding.has(cmd)) {
      return new Promise((resolve, reject) => {
        const held: HeldReply = {
          cmd,
          args,
          resolve: (value) => {
            this.held.splice(this.held.indexOf(held), 1);
            resolve(value ?? null);
          },
          reject: (reason) => {
            this.held.splice(this.held.indexOf(held), 1);
            reject(reason);
          },
        };
        this.held.push(held);
      });
    }
    const queue = this.queued.get(cmd);
    const answer = queue && queue.length > 0 ? queue.shift() : (this.table.get(cmd) ?? this.derived(cmd));
    if (!answer) return Promise.reject(`comando sem resposta no teste: ${cmd}`);
    if ("fail" in answer) return Promise.reject(answer.fail);
    if ("ok" in answer) return Promise.resolve(structuredCloneOf(windowed(cmd, answer.ok, args)));
    try {
      return Promise.resolve(answer.run(args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  // The history list that `get_history` answers also answers its count,
  // unless a test answers `count_history` itself (a `run` answer is asked
  // without a window).
  private derived(cmd: string): Answer | undefined {
    const list = cmd === "count_history" ? this.table.get("get_history") : undefined;
    if (!list || "fail" in list) return list;
    const count = (value: unknown) => (Array.isArray(value) ? value.length : value);
    if ("ok" in list) return { ok: count(list.ok) };
    return {
      run: (args) => {
        const value = list.run({ ...args, offset: undefined, limit: undefined });
        return value instanceof Promise ? value.then(count) : count(value);
      },
    };
  }

  listen(event: string, handler: Handler): Promise<() => void> {
    this.registrations.push(event);
    if (this.refusedEvents.has(event)) return Promise.reject(this.refusedEvents.get(event));
    const list = this.handlers.get(event) ?? [];
    list.push(handler);
    this.handlers.set(event, list);
    return Promise.resolve(() => {
      const now = this.handlers.get(event) ?? [];
      const i = now.indexOf(handler);
      if (i >= 0) now.splice(i, 1);
    });
  }

  /** Makes this the page's bridge. */
  install(target: { __MURENTA__?: unknown } = globalThis as { __MURENTA__?: unknown }): this {
    target.__MURENTA__ = this;
    return this;
  }
}

// A history list answered as a whole is sliced as the backend slices it
// when the page asks for a window of it (a `run` answer slices itself).
function windowed(cmd: string, value: unknown, args: Record<string, unknown> | undefined): unknown {
  if (cmd !== "get_history" || !Array.isArray(value) || typeof args?.limit !== "number") return value;
  const offset = typeof args.offset === "number" ? args.offset : 0;
  return value.slice(offset, offset + args.limit);
}

// Each reply is a fresh copy, as a real bridge's JSON would be.
function structuredCloneOf<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

/** A plausible backend: every command the page calls at start, answered. */
export function sampleAnswers(): Record<string, unknown> {
  return {
    get_app_info: { name: "Murenta", version: "0.1.0", os: "linux", arch: "x86_64" },
    get_default_shortcut: "Ctrl+Alt+Space",
    get_shortcut_warning: null,
    get_settings: {
      language: "pt",
      micGain: 1,
      theme: "dark",
      recordMode: "ptt",
      vadSensitivity: 0.8500000238418579,
      soundFeedback: true,
      shortcut: { ctrl: true, alt: true, shift: false, win: false, key: "Space" },
      onboardingDone: true,
      cloudStt: { enabled: false, keys: [], activeKeyId: null, backupKeyId: null },
    },
    get_language: "pt",
    get_mic_gain: 1,
    list_audio_devices: [
      { name: "Microfone interno", isDefault: true },
      { name: "Headset USB", isDefault: false },
    ],
    get_stt_status: {
      loadedModel: "base-q5_1",
      models: [
        {
          id: "base-q5_1",
          name: "Whisper Base Q5 (rápido)",
          sizeLabel: "~57 MB · recomendado",
          installed: true,
          loaded: true,
        },
        {
          id: "small-q5_1",
          name: "Whisper Small Q5 (preciso)",
          sizeLabel: "~181 MB · mais lento",
          installed: false,
          loaded: false,
        },
      ],
    },
    get_stats: { todayCount: 3, todayWords: 1234, todaySeconds: 42.5 },
    get_history: [
      {
        id: 2,
        text: "Reunião às dez com a equipe de produto.",
        durationSecs: 3.4,
        language: "pt",
        model: "base-q5_1",
        favorite: true,
        createdAt: "2026-12-16 10:02:11",
      },
      {
        id: 1,
        text: "Lembrar de comprar pão.",
        durationSecs: 1.5,
        language: "pt",
        model: "base-q5_1",
        favorite: false,
        createdAt: "2026-12-16 09:41:05",
      },
    ],
    get_dictionary: ["Murenta", "whisper"],
    get_substitutions: [{ from: "vírgula", to: "," }],
    get_cloud_stt: { enabled: false, keys: [], activeKeyId: null, backupKeyId: null },
    log_frontend_error: null,
    "plugin:opener|open_url": null,
  };
}

/** Lets every pending promise reaction run (a chain of awaits included). */
export async function flushPromises(rounds = 50): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
