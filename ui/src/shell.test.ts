import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BRIDGE_MISSING,
  currentWindowLabel,
  invoke,
  listen,
  type EventHandler,
  type MurentaBridge,
} from "./shell";

function installBridge(overrides: Partial<MurentaBridge> = {}): MurentaBridge {
  const b: MurentaBridge = {
    label: "overlay",
    invoke: vi.fn(async () => null),
    listen: vi.fn(async () => () => {}),
    ...overrides,
  };
  globalThis.__MURENTA__ = b;
  return b;
}

afterEach(() => {
  delete globalThis.__MURENTA__;
});

describe("shell bridge wrapper", () => {
  it("reads the window label from the bridge", () => {
    installBridge({ label: "main" });
    expect(currentWindowLabel()).toBe("main");
  });

  it("passes command and arguments through and resolves with the result", async () => {
    const b = installBridge({ invoke: vi.fn(async () => ({ name: "Murenta" })) });
    await expect(invoke("get_app_info")).resolves.toEqual({ name: "Murenta" });
    expect(b.invoke).toHaveBeenLastCalledWith("get_app_info");
    await invoke("set_mic_gain", { gain: 2 });
    expect(b.invoke).toHaveBeenLastCalledWith("set_mic_gain", { gain: 2 });
  });

  it("rejects with the host's sentence unchanged", async () => {
    installBridge({ invoke: () => Promise.reject("modelo não encontrado") });
    await expect(invoke("load_model")).rejects.toBe("modelo não encontrado");
  });

  it("registers listeners and hands back the remover", async () => {
    const unlisten = vi.fn();
    let registered: EventHandler | undefined;
    const b = installBridge({
      listen: vi.fn(async (_event: string, handler: EventHandler) => {
        registered = handler;
        return unlisten;
      }),
    });
    const seen: unknown[] = [];
    const remove = await listen<number>("audio-level", (e) => seen.push(e.payload));
    expect(b.listen).toHaveBeenCalledWith("audio-level", expect.any(Function));
    registered?.({ event: "audio-level", payload: 0.5 });
    expect(seen).toEqual([0.5]);
    remove();
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it("fails clearly when the page runs outside the program", async () => {
    expect(() => currentWindowLabel()).toThrow(BRIDGE_MISSING);
    await expect(invoke("get_app_info")).rejects.toBe(BRIDGE_MISSING);
    await expect(listen("audio-level", () => {})).rejects.toBe(BRIDGE_MISSING);
  });
});
