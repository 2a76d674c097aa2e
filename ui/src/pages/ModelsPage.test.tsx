import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { flushPromises } from "../test/fakeBridge";
import { uiStore } from "../store";
import type { ModelInfo } from "../types";
import { ModelsPage } from "./ModelsPage";
import { setUp } from "./testing";

const base = (over: Partial<ModelInfo> = {}): ModelInfo => ({
  id: "base-q5_1",
  name: "Whisper Base Q5 (rápido)",
  sizeLabel: "~57 MB · recomendado",
  installed: false,
  loaded: false,
  ...over,
});
const small = (over: Partial<ModelInfo> = {}): ModelInfo => ({
  id: "small-q5_1",
  name: "Whisper Small Q5 (preciso)",
  sizeLabel: "~181 MB · mais lento",
  installed: false,
  loaded: false,
  ...over,
});
const row = (id: string) => within(screen.getByTestId(`model-${id}`));

describe("ModelsPage", () => {
  it("before the status arrives shows the card header alone and the whole language card", () => {
    setUp();
    render(<ModelsPage />);
    expect(screen.getByText("Instalados e disponíveis")).toBeTruthy();
    expect(screen.queryByTestId("model-base-q5_1")).toBeNull();
    const list = screen.getByLabelText("Idioma da transcrição") as HTMLSelectElement;
    expect([...list.options].map((o) => o.value)).toEqual(["auto", "pt", "en", "es", "fr", "de", "it", "ja", "ko", "zh"]);
    expect(list.selectedOptions[0].textContent).toBe("Português (Brasil) — recomendado");
  });

  it.each<[string, Partial<ModelInfo>, string | null, number | undefined, string]>([
    ["installed and loaded", { installed: true, loaded: true }, null, undefined, "em uso"],
    ["installed, loaded and named as loading", { installed: true, loaded: true }, "base-q5_1", undefined, "em uso"],
    ["installed and loading", { installed: true }, "base-q5_1", undefined, "Carregando..."],
    ["installed, another loading", { installed: true }, "small-q5_1", undefined, "Usar"],
    ["downloading", {}, null, 42, "42%"],
    ["download finished, not yet installed", {}, null, 100, "Baixar"],
    ["not downloaded", {}, null, undefined, "Baixar"],
  ])("%s shows %s", (_name, over, loading, progress, text) => {
    setUp({
      state: {
        sttStatus: { loadedModel: null, models: [base(over), small()] },
        modelLoading: loading,
        downloadProgress: progress === undefined ? {} : { "base-q5_1": progress },
      },
    });
    render(<ModelsPage />);
    expect(row("base-q5_1").getByText(text)).toBeTruthy();
    expect(row("base-q5_1").getByText("Whisper Base Q5 (rápido)")).toBeTruthy();
    expect(row("base-q5_1").getByText("~57 MB · recomendado")).toBeTruthy();
  });

  it("Baixar, then the progress events, end at em uso with no further click", async () => {
    const bridge = setUp({
      answers: { download_model: null, load_model: null, get_stt_status: { loadedModel: null, models: [base(), small()] } },
    });
    await act(() => uiStore.getState().load());
    render(<ModelsPage />);
    fireEvent.click(row("base-q5_1").getByRole("button", { name: "Baixar" }));
    await act(flushPromises);
    expect(bridge.callsOf("download_model")[0].args).toEqual({ modelId: "base-q5_1" });
    expect(row("base-q5_1").getByText("0%")).toBeTruthy();
    act(() => void bridge.emit("model-download-progress", { modelId: "base-q5_1", percent: 37, downloadedBytes: 1, totalBytes: 3 }));
    expect(row("base-q5_1").getByText("37%")).toBeTruthy();
    expect(screen.getByTestId("download-fill").style.width).toBe("37%");
    bridge.answer("get_stt_status", { loadedModel: null, models: [base({ installed: true }), small()] });
    await act(async () => {
      bridge.emit("model-download-progress", { modelId: "base-q5_1", percent: 100, downloadedBytes: 3, totalBytes: 3 });
      await flushPromises();
    });
    expect(bridge.callsOf("load_model")[0].args).toEqual({ modelId: "base-q5_1" });
    act(() => void bridge.emit("model-loading", { modelId: "base-q5_1" }));
    expect(row("base-q5_1").getByText("Carregando...")).toBeTruthy();
    bridge.answer("get_stt_status", { loadedModel: "base-q5_1", models: [base({ installed: true, loaded: true }), small()] });
    await act(async () => {
      bridge.emit("stt-status-changed", null);
      await flushPromises();
    });
    expect(row("base-q5_1").getByText("em uso")).toBeTruthy();
  });

  it("a focused control that the download replaces leaves the focus in its row, then on Usar", async () => {
    const bridge = setUp({ answers: { download_model: null, get_stt_status: { loadedModel: null, models: [base(), small()] } } });
    await act(() => uiStore.getState().load());
    render(<ModelsPage />);
    const baixar = row("base-q5_1").getByRole("button", { name: "Baixar" });
    baixar.focus();
    fireEvent.click(baixar);
    await act(flushPromises);
    expect(row("base-q5_1").getByText("0%")).toBeTruthy();
    expect(document.activeElement).not.toBe(document.body);
    expect(screen.getByTestId("model-base-q5_1").contains(document.activeElement)).toBe(true);
    bridge.answer("get_stt_status", { loadedModel: null, models: [base({ installed: true }), small()] });
    bridge.answer("load_model", null);
    await act(async () => {
      bridge.emit("model-download-progress", { modelId: "base-q5_1", percent: 100, downloadedBytes: 3, totalBytes: 3 });
      await flushPromises();
    });
    act(() => void bridge.emit("stt-status-changed", null));
    await act(flushPromises);
    expect(document.activeElement).toBe(row("base-q5_1").getByRole("button", { name: "Usar" }));
  });

  it("Usar loads that model; the other row keeps its own control", async () => {
    const bridge = setUp({
      answers: { load_model: null },
      state: { sttStatus: { loadedModel: "base-q5_1", models: [base({ installed: true, loaded: true }), small({ installed: true })] } },
    });
    render(<ModelsPage />);
    fireEvent.click(row("small-q5_1").getByRole("button", { name: "Usar" }));
    await act(flushPromises);
    expect(bridge.callsOf("load_model")[0].args).toEqual({ modelId: "small-q5_1" });
    expect(row("base-q5_1").getByText("em uso")).toBeTruthy();
  });

  it("the language moves only once the command has succeeded", async () => {
    const bridge = setUp();
    bridge.hold("set_language");
    render(<ModelsPage />);
    const list = screen.getByLabelText("Idioma da transcrição") as HTMLSelectElement;
    fireEvent.change(list, { target: { value: "auto" } });
    expect(bridge.callsOf("set_language")[0].args).toEqual({ language: "auto" });
    expect(list.value).toBe("pt");
    await act(async () => {
      bridge.heldFor("set_language")[0].resolve(null);
      await flushPromises();
    });
    expect(list.value).toBe("auto");
  });

  it("a refused language keeps the previous one", async () => {
    const bridge = setUp();
    bridge.fail("set_language", "idioma não suportado: xx");
    render(<ModelsPage />);
    const list = screen.getByLabelText("Idioma da transcrição") as HTMLSelectElement;
    fireEvent.change(list, { target: { value: "en" } });
    await act(flushPromises);
    expect(list.value).toBe("pt");
  });

  it("a long model name is cut, its control kept", () => {
    setUp({ state: { sttStatus: { loadedModel: null, models: [base({ name: "M".repeat(300) })] } } });
    render(<ModelsPage />);
    expect(screen.getByText("M".repeat(300)).className).toContain("truncate");
  });
});
