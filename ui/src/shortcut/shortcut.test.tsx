import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../test/fakeBridge";
import { flushPromises } from "../test/fakeBridge";
import { sampleSettings, setUp } from "../pages/testing";
import { uiStore } from "../store";
import { formatShortcut } from "./formatShortcut";
import { NEEDS_MODIFIER, useShortcutCapture } from "./useShortcutCapture";
import cases from "./shortcutLabelCases.json";

describe("formatShortcut", () => {
  // The same table runs against the native label in the C++ tests.
  it.each(cases)("$label", ({ label, ...shortcut }) => {
    expect(formatShortcut(shortcut)).toBe(label);
  });

  it("orders modifiers Ctrl, Alt, Shift, Win whatever the object's order", () => {
    expect(formatShortcut({ win: true, shift: true, alt: true, ctrl: true, key: "KeyK" })).toBe(
      "Ctrl+Alt+Shift+Win+K",
    );
  });
});

function Probe() {
  const c = useShortcutCapture();
  return (
    <div>
      <button onClick={c.start}>start</button>
      <button onClick={c.clearError}>clear</button>
      <input aria-label="campo" />
      <span data-testid="capturing">{String(c.capturing)}</span>
      <span data-testid="error">{c.error ?? ""}</span>
    </div>
  );
}

const state = () => ({
  capturing: screen.getByTestId("capturing").textContent,
  error: screen.getByTestId("error").textContent,
});

interface Press {
  key: string;
  code: string;
  ctrl?: boolean;
  alt?: boolean;
  shift?: boolean;
  meta?: boolean;
}

function press(p: Press): boolean {
  return fireEvent.keyDown(screen.getByLabelText("campo"), {
    key: p.key,
    code: p.code,
    ctrlKey: !!p.ctrl,
    altKey: !!p.alt,
    shiftKey: !!p.shift,
    metaKey: !!p.meta,
  });
}

describe("ShortcutCapture", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = setUp();
    bridge.run("set_shortcut", (args) => formatShortcut((args as { shortcut: never }).shortcut));
    render(<Probe />);
    fireEvent.click(screen.getByText("start"));
  });

  const sent = () => bridge.callsOf("set_shortcut").map((c) => c.args?.shortcut);

  it.each<{ name: string; presses: Press[]; capturing: string; error: string; sent: unknown[] }>([
    {
      name: "modifiers alone send nothing and keep waiting",
      presses: [
        { key: "Control", code: "ControlLeft", ctrl: true },
        { key: "Alt", code: "AltRight", ctrl: true, alt: true },
        { key: "Shift", code: "ShiftLeft", shift: true },
        { key: "Meta", code: "MetaLeft", meta: true },
        { key: "OS", code: "OSLeft" },
      ],
      capturing: "true",
      error: "",
      sent: [],
    },
    {
      name: "a key with no modifier asks for one and keeps capturing",
      presses: [{ key: "k", code: "KeyK" }],
      capturing: "true",
      error: NEEDS_MODIFIER,
      sent: [],
    },
    {
      name: "Escape, even with Ctrl held, ends without sending",
      presses: [{ key: "Escape", code: "Escape", ctrl: true }],
      capturing: "false",
      error: "",
      sent: [],
    },
    {
      name: "Ctrl+Alt+K sends the physical code",
      presses: [
        { key: "Control", code: "ControlLeft", ctrl: true },
        { key: "Alt", code: "AltLeft", ctrl: true, alt: true },
        { key: "k", code: "KeyK", ctrl: true, alt: true },
      ],
      capturing: "false",
      error: "",
      sent: [{ ctrl: true, alt: true, shift: false, win: false, key: "KeyK" }],
    },
    {
      name: "a layout whose character differs from the code (AZERTY a on KeyQ)",
      presses: [{ key: "a", code: "KeyQ", ctrl: true }],
      capturing: "false",
      error: "",
      sent: [{ ctrl: true, alt: false, shift: false, win: false, key: "KeyQ" }],
    },
    {
      name: "Shift counts as a modifier",
      presses: [{ key: "K", code: "KeyK", shift: true }],
      capturing: "false",
      error: "",
      sent: [{ ctrl: false, alt: false, shift: true, win: false, key: "KeyK" }],
    },
    {
      name: "the Windows key sets win",
      presses: [{ key: "F5", code: "F5", meta: true, alt: true }],
      capturing: "false",
      error: "",
      sent: [{ ctrl: false, alt: true, shift: false, win: true, key: "F5" }],
    },
    {
      name: "K alone, then Ctrl+K, clears the error and sends",
      presses: [
        { key: "k", code: "KeyK" },
        { key: "k", code: "KeyK", ctrl: true },
      ],
      capturing: "false",
      error: "",
      sent: [{ ctrl: true, alt: false, shift: false, win: false, key: "KeyK" }],
    },
  ])("$name", async (c) => {
    for (const p of c.presses) press(p);
    await act(flushPromises);
    expect(state()).toEqual({ capturing: c.capturing, error: c.error });
    expect(sent()).toEqual(c.sent);
  });

  it("swallows every key while capturing, and none after", () => {
    expect(press({ key: "a", code: "KeyA" })).toBe(false); // default prevented
    press({ key: "Escape", code: "Escape" });
    expect(press({ key: "a", code: "KeyA" })).toBe(true);
  });

  it.each([
    ["an Error object loses one leading 'Error: '", new Error("atalho em uso por outro aplicativo: ocupado"), "atalho em uso por outro aplicativo: ocupado"],
    ["the backend's plain sentence shows unchanged", "tecla inválida", "tecla inválida"],
    ["only one 'Error: ' goes", "Error: Error: x", "Error: x"],
  ])("a refusal resumes capturing: %s", async (_name, failure, shown) => {
    bridge.fail("set_shortcut", failure);
    press({ key: "k", code: "KeyK", ctrl: true });
    await act(flushPromises);
    expect(state()).toEqual({ capturing: "true", error: shown });
    // The next combination is taken at once.
    bridge.run("set_shortcut", () => "Ctrl+J");
    press({ key: "j", code: "KeyJ", ctrl: true });
    await act(flushPromises);
    expect(state()).toEqual({ capturing: "false", error: "" });
  });

  it("an empty code is sent as it is, and the backend's refusal shown", async () => {
    bridge.fail("set_shortcut", "tecla inválida");
    press({ key: "Unidentified", code: "", ctrl: true });
    await act(flushPromises);
    expect(sent()).toEqual([{ ctrl: true, alt: false, shift: false, win: false, key: "" }]);
    expect(state()).toEqual({ capturing: "true", error: "tecla inválida" });
  });

  it("Escape keeps an earlier error until start or clearError", async () => {
    press({ key: "k", code: "KeyK" });
    press({ key: "Escape", code: "Escape" });
    expect(state()).toEqual({ capturing: "false", error: NEEDS_MODIFIER });
    fireEvent.click(screen.getByText("clear"));
    expect(state().error).toBe("");
  });

  it("an accepted shortcut reaches the store's settings copy and label", async () => {
    uiStore.setState({ appSettings: sampleSettings() });
    press({ key: "d", code: "KeyD", ctrl: true, shift: true });
    await act(flushPromises);
    expect(uiStore.getState().defaultShortcut).toBe("Ctrl+Shift+D");
    expect(uiStore.getState().appSettings?.shortcut.key).toBe("KeyD");
  });
});
