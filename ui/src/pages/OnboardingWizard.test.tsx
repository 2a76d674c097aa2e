import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { flushPromises } from "../test/fakeBridge";
import { uiStore } from "../store";
import type { SttStatus } from "../types";
import { OnboardingWizard } from "./OnboardingWizard";
import { INJECTION, isDisabled, sampleSettings, setUp, startRoot } from "./testing";

const noModels: SttStatus = {
  loadedModel: null,
  models: [
    { id: "base-q5_1", name: "Whisper Base Q5 (rápido)", sizeLabel: "~57 MB · recomendado", installed: false, loaded: false },
    { id: "small-q5_1", name: "Whisper Small Q5 (preciso)", sizeLabel: "~181 MB · mais lento", installed: false, loaded: false },
  ],
};
const firstRun = () => ({ ...sampleSettings(), onboardingDone: false });
const step = (n: number) => fireEvent.click(screen.getByRole("button", { name: `Passo ${n}` }));
const indicator = (n: number) => screen.getByRole("button", { name: `Passo ${n}` });

describe("OnboardingWizard", () => {
  it("a first run goes from the welcome through every step to onboardingDone saved", async () => {
    const bridge = setUp({
      answers: {
        get_settings: firstRun(),
        get_stt_status: noModels,
        set_onboarding_done: null,
        start_mic_test: null,
        stop_mic_test: null,
        set_shortcut: "Ctrl+Shift+K",
      },
    });
    await startRoot();
    await act(flushPromises);
    expect(screen.getByText("Bem-vindo ao Murenta")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Início" })).toBeNull(); // no sidebar
    expect(indicator(1).className).toContain("w-6");
    expect(indicator(1).className).toContain("bg-indigo-500");
    fireEvent.click(screen.getByRole("button", { name: /Começar/ }));

    expect(screen.getByText("Seu microfone")).toBeTruthy();
    const list = screen.getByLabelText("Dispositivo de entrada") as HTMLSelectElement;
    expect([...list.options].map((o) => o.textContent)).toEqual(["Microfone interno (padrão)", "Headset USB"]);
    expect(list.value).toBe("Microfone interno");
    fireEvent.change(list, { target: { value: "Headset USB" } });
    fireEvent.click(screen.getByRole("button", { name: "Testar microfone" }));
    await act(flushPromises);
    expect(bridge.callsOf("start_mic_test")[0].args).toEqual({ deviceName: "Headset USB" });
    act(() => void bridge.emit("audio-level", { level: 0.5 }));
    expect(screen.getByText("50%")).toBeTruthy();
    expect(screen.getByTestId("level-fill").style.width).toBe("50%");
    fireEvent.click(screen.getByRole("button", { name: "Parar teste" }));
    await act(flushPromises);
    expect(bridge.callsOf("stop_mic_test")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: /Continuar/ }));

    expect(screen.getByText("Seu atalho")).toBeTruthy();
    expect(screen.getByTestId("shortcut-label").textContent).toBe("Ctrl+Alt+Space");
    fireEvent.click(screen.getByRole("button", { name: "Trocar" }));
    expect(isDisabled(screen.getByRole("button", { name: "Pressione a combinação..." }))).toBe(true);
    fireEvent.keyDown(window, { key: "K", code: "KeyK", ctrlKey: true, shiftKey: true });
    await act(flushPromises);
    expect(screen.getByTestId("shortcut-label").textContent).toBe("Ctrl+Shift+K");
    fireEvent.click(screen.getByRole("button", { name: /Continuar/ }));

    expect(screen.getByText("Primeira transcrição")).toBeTruthy();
    expect(screen.getByText("Ctrl+Shift+K")).toBeTruthy();
    expect(screen.getByText("Nenhum motor de transcrição configurado ainda.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Tudo pronto/ }));
    await act(flushPromises);
    expect(bridge.callsOf("set_onboarding_done")[0].args).toEqual({ done: true });
    expect(screen.queryByText("Primeira transcrição")).toBeNull();
    expect(screen.getByRole("button", { name: "Início" })).toBeTruthy();
  });

  it("a button that takes its step away hands the focus to what takes its place", async () => {
    setUp({ answers: { get_settings: firstRun(), get_stt_status: noModels, set_onboarding_done: null } });
    await startRoot();
    await act(flushPromises);
    // As a key press does: the button has the focus when it acts.
    const press = async (name: RegExp | string) => {
      const button = screen.getByRole("button", { name });
      button.focus();
      fireEvent.click(button);
      await act(flushPromises);
      return document.activeElement;
    };
    expect(await press(/Começar/)).toBe(screen.getByLabelText("Dispositivo de entrada"));
    expect(await press(/Continuar/)).toBe(screen.getByRole("button", { name: "Trocar" }));
    // The waiting button is the same control, told disabled, never disabled outright (which drops the focus).
    const waiting = await press("Trocar");
    expect(waiting).toBe(screen.getByRole("button", { name: "Pressione a combinação..." }));
    expect([(waiting as HTMLButtonElement).disabled, isDisabled(waiting!)]).toEqual([false, true]);
    fireEvent.click(waiting!);
    expect(screen.getByRole("button", { name: "Pressione a combinação..." })).toBe(waiting);
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Trocar" }));
    expect(await press(/Continuar/)).toBe(screen.getByRole("button", { name: "Baixar modelo Base (~57 MB)" }));
    expect(await press(/Voltar/)).toBe(screen.getByRole("button", { name: "Trocar" }));
    // An indicator button stays where it is, and keeps the focus.
    expect(await press("Passo 4")).toBe(indicator(4));
    expect(await press(/Tudo pronto/)).toBe(screen.getByRole("button", { name: "Início" }));
  });

  it("the fourth indicator goes straight to the last step", () => {
    setUp({ state: { appSettings: firstRun() } });
    render(<OnboardingWizard />);
    step(4);
    expect(screen.getByText("Primeira transcrição")).toBeTruthy();
    expect(indicator(4).className).toContain("w-6");
  });

  it("with no input device step 1 lists only the empty entry", () => {
    setUp({ state: { appSettings: firstRun(), devices: [] } });
    render(<OnboardingWizard />);
    step(2);
    const list = screen.getByLabelText("Dispositivo de entrada") as HTMLSelectElement;
    expect([...list.options].map((o) => [o.value, o.textContent])).toEqual([["", "Nenhum dispositivo encontrado"]]);
  });

  it("a refused microphone test keeps Testar microfone and shows nothing", async () => {
    const bridge = setUp({ state: { appSettings: firstRun(), devices: [] } });
    bridge.fail("start_mic_test", "nenhum dispositivo de entrada encontrado");
    render(<OnboardingWizard />);
    step(2);
    fireEvent.click(screen.getByRole("button", { name: "Testar microfone" }));
    await act(flushPromises);
    expect(screen.getByRole("button", { name: "Testar microfone" })).toBeTruthy();
    expect(screen.queryByText("nenhum dispositivo de entrada encontrado")).toBeNull();
  });

  it.each([
    [1.3, "100%"],
    [0.005, "1%"],
  ])("a level of %s shows %s", (level, text) => {
    setUp({ state: { appSettings: firstRun(), micTesting: true, micLevel: level } });
    render(<OnboardingWizard />);
    step(2);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each<[string, Partial<Parameters<typeof uiStore.setState>[0]>, boolean, string]>([
    ["no model and cloud off", { sttStatus: noModels, cloudStt: { enabled: false, keys: [], activeKeyId: null, backupKeyId: null } }, true, "Baixe um modelo acima ou ative uma API nas Configurações para testar."],
    ["cloud on without an active key", { sttStatus: noModels, cloudStt: { enabled: true, keys: [], activeKeyId: null, backupKeyId: null } }, true, "Baixe um modelo acima ou ative uma API nas Configurações para testar."],
    ["cloud on with an active key", { sttStatus: noModels, cloudStt: { enabled: true, keys: [], activeKeyId: "k1", backupKeyId: null } }, false, "Aguardando sua primeira gravação..."],
    ["nothing loaded yet", {}, true, "Baixe um modelo acima ou ative uma API nas Configurações para testar."],
  ])("step 4 with %s", (_name, state, warned, waiting) => {
    setUp({ state: { appSettings: firstRun(), ...state } as never });
    render(<OnboardingWizard />);
    step(4);
    expect(!!screen.queryByText("Nenhum motor de transcrição configurado ainda.")).toBe(warned);
    expect(screen.getByText(waiting)).toBeTruthy();
  });

  it("the base download: 0 %, progress, then at 100 the warning goes and the model loads", async () => {
    const bridge = setUp({
      answers: { get_settings: firstRun(), get_stt_status: noModels, download_model: null, load_model: null },
    });
    await act(() => uiStore.getState().load());
    render(<OnboardingWizard />);
    step(4);
    fireEvent.click(screen.getByRole("button", { name: "Baixar modelo Base (~57 MB)" }));
    await act(flushPromises);
    expect(bridge.callsOf("download_model")[0].args).toEqual({ modelId: "base-q5_1" });
    const button = screen.getByRole("button", { name: "Baixando... 0%" });
    expect(isDisabled(button)).toBe(true);
    act(() => void bridge.emit("model-download-progress", { modelId: "base-q5_1", percent: 64, downloadedBytes: 64, totalBytes: 100 }));
    expect(screen.getByRole("button", { name: "Baixando... 64%" })).toBeTruthy();
    expect(screen.getByTestId("download-fill").style.width).toBe("64%");
    bridge.answer("get_stt_status", {
      loadedModel: null,
      models: [{ ...noModels.models[0], installed: true }, noModels.models[1]],
    });
    await act(async () => {
      bridge.emit("model-download-progress", { modelId: "base-q5_1", percent: 100, downloadedBytes: 100, totalBytes: 100 });
      await flushPromises();
    });
    expect(screen.queryByText("Nenhum motor de transcrição configurado ainda.")).toBeNull();
    expect(screen.getByText("Aguardando sua primeira gravação...")).toBeTruthy();
    expect(bridge.callsOf("load_model")[0].args).toEqual({ modelId: "base-q5_1" });
  });

  it("a failed base download shows its reason and offers the download again", async () => {
    const bridge = setUp({ answers: { get_settings: firstRun(), get_stt_status: noModels, download_model: null } });
    await act(() => uiStore.getState().load());
    render(<OnboardingWizard />);
    step(4);
    fireEvent.click(screen.getByRole("button", { name: "Baixar modelo Base (~57 MB)" }));
    await act(flushPromises);
    act(() => void bridge.emit("model-download-progress", { modelId: "base-q5_1", percent: 12, downloadedBytes: 12, totalBytes: 100 }));
    await act(async () => {
      bridge.emit("model-download-error", { reason: "Could not resolve host" });
      await flushPromises();
    });
    expect(screen.getByText("Could not resolve host")).toBeTruthy();
    expect(isDisabled(screen.getByRole("button", { name: "Baixar modelo Base (~57 MB)" }))).toBe(false);
  });

  it("a result from earlier shows at once, with skip and failure notes", () => {
    setUp({
      state: {
        appSettings: firstRun(),
        lastTranscription: { text: "primeira frase", durationSecs: 1.2, inserted: true },
        transcriptionSkipped: "nenhuma fala detectada na gravação",
        transcriptionError: "falhou",
      },
    });
    render(<OnboardingWizard />);
    step(4);
    expect(screen.getByText("primeira frase")).toBeTruthy();
    expect(screen.getByText("Transcrição recebida!")).toBeTruthy();
    expect(screen.getByText("nenhuma fala detectada na gravação")).toBeTruthy();
    expect(screen.getByText("falhou")).toBeTruthy();
  });

  it("a capture started on step 3 goes on on other steps; moving sends nothing", async () => {
    const bridge = setUp({ state: { appSettings: firstRun() } });
    bridge.answer("set_shortcut", "Alt+J");
    render(<OnboardingWizard />);
    step(3);
    fireEvent.click(screen.getByRole("button", { name: "Trocar" }));
    step(1);
    step(4);
    expect(bridge.calls).toEqual([]);
    fireEvent.keyDown(window, { key: "j", code: "KeyJ", altKey: true });
    await act(flushPromises);
    expect(bridge.callsOf("set_shortcut")[0].args).toEqual({
      shortcut: { ctrl: false, alt: true, shift: false, win: false, key: "KeyJ" },
    });
  });

  it("a refused shortcut shows its text on step 3 and captures again", async () => {
    const bridge = setUp({ state: { appSettings: firstRun() } });
    bridge.fail("set_shortcut", "atalho em uso por outro aplicativo: ocupado");
    render(<OnboardingWizard />);
    step(3);
    fireEvent.click(screen.getByRole("button", { name: "Trocar" }));
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
    await act(flushPromises);
    expect(screen.getByTestId("capture-error").textContent).toBe("atalho em uso por outro aplicativo: ocupado");
    expect(screen.getByRole("button", { name: "Pressione a combinação..." })).toBeTruthy();
    expect(screen.getByTestId("shortcut-label").textContent).toBe("Ctrl+Alt+Space");
  });

  it("a refused finish stays on the last step", async () => {
    const bridge = setUp({ answers: { get_settings: firstRun() } });
    bridge.fail("set_onboarding_done", "Permission denied");
    await startRoot();
    await act(flushPromises);
    step(4);
    fireEvent.click(screen.getByRole("button", { name: /Tudo pronto/ }));
    await act(flushPromises);
    expect(screen.getByText("Primeira transcrição")).toBeTruthy();
  });

  it("shows outside texts as text", () => {
    setUp({
      state: {
        appSettings: firstRun(),
        devices: [{ name: INJECTION, isDefault: false }],
        lastTranscription: { text: INJECTION, durationSecs: 1, inserted: true },
        transcriptionSkipped: INJECTION,
        transcriptionError: INJECTION,
      },
    });
    const { container } = render(<OnboardingWizard />);
    step(2);
    expect(screen.getByRole("option").textContent).toBe(INJECTION);
    step(4);
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getAllByText(INJECTION)).toHaveLength(3);
  });
});
