import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { flushPromises } from "../test/fakeBridge";
import type { CloudSttSettings, SttStatus } from "../types";
import { isEngineAvailable } from "./derived";
import { TranscribePage } from "./TranscribePage";
import { INJECTION, isDisabled, setUp } from "./testing";

const model = (installed: boolean, loaded: boolean) => ({
  id: "base-q5_1",
  name: "Whisper Base Q5 (rápido)",
  sizeLabel: "~57 MB · recomendado",
  installed,
  loaded,
});
const status = (installed: boolean, loaded = false): SttStatus => ({
  loadedModel: loaded ? "base-q5_1" : null,
  models: [model(installed, loaded)],
});
const cloud = (enabled: boolean, activeKeyId: string | null): CloudSttSettings => ({
  enabled,
  keys: [],
  activeKeyId,
  backupKeyId: null,
});

describe("engine availability", () => {
  it.each<[string, SttStatus | null, CloudSttSettings | null, boolean]>([
    ["nothing loaded yet", null, null, false],
    ["no model, cloud off", status(false), cloud(false, null), false],
    ["a model downloaded, not loaded", status(true), null, true],
    ["a loaded model", status(true, true), null, true],
    ["cloud on with an active key, no model", status(false), cloud(true, "k1"), true],
    ["cloud on without an active key", status(false), cloud(true, null), false],
    ["cloud off with an active key", status(false), cloud(false, "k1"), false],
  ])("%s", (_name, stt, c, expected) => {
    expect(isEngineAvailable(stt, c)).toBe(expected);
  });
});

const button = () => screen.getByRole("button", { name: /gravação|transcrever/ });

describe("TranscribePage", () => {
  it("without an engine warns and disables the button", () => {
    setUp({ state: { sttStatus: status(false), cloudStt: cloud(false, null), defaultShortcut: "Ctrl+Alt+Space" } });
    render(<TranscribePage />);
    expect(screen.getByText("Nenhum motor de transcrição disponível ainda.")).toBeTruthy();
    expect(button().title).toBe("Baixe um modelo ou ative uma API para transcrever");
    expect(isDisabled(button())).toBe(true);
    expect(screen.getByText("Transcrição indisponível")).toBeTruthy();
    expect(screen.getByText("Ctrl+Alt+Space").className).toContain("font-mono");
  });

  it("a dictation from the shortcut while unavailable turns the button red but keeps the caption", () => {
    setUp({ state: { sttStatus: status(false), recordingActive: true } });
    const { container } = render(<TranscribePage />);
    expect(isDisabled(button())).toBe(true);
    expect(container.querySelector(".lucide-square")).toBeTruthy();
    expect(screen.getByText("Transcrição indisponível").className).toContain("text-red-400");
    expect(screen.getByText("A fala será transcrita ao parar")).toBeTruthy();
  });

  it.each([
    [false, "Iniciar gravação", "Clique para gravar", ".lucide-mic"],
    [true, "Parar gravação", "Gravando... clique para parar", ".lucide-square"],
  ])("recordingActive %s: tooltip, caption and icon", async (recording, title, caption, icon) => {
    const bridge = setUp({ state: { sttStatus: status(true), recordingActive: recording } });
    bridge.answer("toggle_recording", !recording);
    const { container } = render(<TranscribePage />);
    expect(screen.queryByText("Nenhum motor de transcrição disponível ainda.")).toBeNull();
    expect(button().title).toBe(title);
    expect(screen.getByText(caption)).toBeTruthy();
    expect(container.querySelector(`button ${icon}`)).toBeTruthy();
    fireEvent.click(button());
    await act(flushPromises);
    expect(bridge.callsOf("toggle_recording")).toEqual([{ cmd: "toggle_recording", args: {} }]);
    expect(button().title).toBe(recording ? "Iniciar gravação" : "Parar gravação");
  });

  it("shows both notes, the skip first, and the result without a pill when not inserted", async () => {
    const bridge = setUp({
      state: {
        sttStatus: status(true),
        transcriptionSkipped: "nenhuma fala detectada na gravação",
        transcriptionError: "nenhum modelo instalado. Baixe um modelo na tela Modelos.",
        lastTranscription: { text: "olá\nmundo", durationSecs: 2.4, inserted: false },
      },
    });
    const { container } = render(<TranscribePage />);
    const text = container.textContent ?? "";
    expect(text.indexOf("nenhuma fala")).toBeLessThan(text.indexOf("nenhum modelo"));
    expect(screen.queryByText("inserido no app")).toBeNull();
    expect(screen.getByText("2.4s")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copiar texto" }));
    await act(flushPromises);
    expect(bridge.callsOf("copy_to_clipboard")[0].args).toEqual({ text: "olá\nmundo" });
  });

  it("an inserted result shows its pill", () => {
    setUp({ state: { lastTranscription: { text: "x", durationSecs: 1, inserted: true } } });
    render(<TranscribePage />);
    expect(screen.getByText("inserido no app")).toBeTruthy();
  });

  it("shows outside texts as text", () => {
    setUp({
      state: {
        defaultShortcut: INJECTION,
        transcriptionSkipped: INJECTION,
        transcriptionError: INJECTION,
        lastTranscription: { text: INJECTION, durationSecs: 1, inserted: true },
      },
    });
    const { container } = render(<TranscribePage />);
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getAllByText(INJECTION)).toHaveLength(4);
  });
});
