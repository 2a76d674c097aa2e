import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises } from "../test/fakeBridge";
import { uiStore } from "../store";
import { HomePage, productAddress } from "./HomePage";
import { INJECTION, isDisabled, setUp } from "./testing";

const deviceList = () => screen.getByLabelText("Dispositivo de entrada") as HTMLSelectElement;
const options = () => [...deviceList().options].map((o) => [o.value, o.textContent]);

describe("HomePage", () => {
  beforeEach(() => setUp());
  afterEach(() => vi.useRealTimers());

  it("with no input device offers one empty entry; Testar shows the failure", async () => {
    const bridge = setUp({ state: { devices: [] } });
    bridge.fail("start_mic_test", "nenhum dispositivo de entrada encontrado");
    render(<HomePage />);
    expect(options()).toEqual([["", "Nenhum dispositivo"]]);
    const testar = screen.getByRole("button", { name: "Testar" });
    expect(isDisabled(testar)).toBe(false);
    fireEvent.click(testar);
    await act(flushPromises);
    expect(bridge.callsOf("start_mic_test")[0].args).toEqual({ deviceName: null });
    expect(screen.getByRole("alert").textContent).toBe("nenhum dispositivo de entrada encontrado");
    expect(screen.getByRole("button", { name: "Testar" })).toBeTruthy();
  });

  it("marks the default device, and a choice only writes selectedDevice", async () => {
    const bridge = setUp({
      state: {
        devices: [
          { name: "Headset USB", isDefault: false },
          { name: "Microfone interno", isDefault: true },
        ],
        selectedDevice: "Microfone interno",
      },
    });
    render(<HomePage />);
    expect(options()).toEqual([
      ["Headset USB", "Headset USB"],
      ["Microfone interno", "Microfone interno (padrão)"],
    ]);
    expect(deviceList().value).toBe("Microfone interno");
    fireEvent.change(deviceList(), { target: { value: "Headset USB" } });
    expect(uiStore.getState().selectedDevice).toBe("Headset USB");
    expect(bridge.calls).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Testar" }));
    await act(flushPromises);
    expect(bridge.callsOf("start_mic_test")[0].args).toEqual({ deviceName: "Headset USB" });
  });

  it.each([
    [1, "100%"],
    [1.7, "100%"],
    [0.005, "1%"],
    [0.004, "0%"],
    [0.5, "50%"],
  ])("a level of %s shows %s", (level, text) => {
    setUp({ state: { micTesting: true, micLevel: level, devices: [{ name: "m", isDefault: true }] } });
    render(<HomePage />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByTestId("level-fill").style.width).toBe(text);
    expect(isDisabled(deviceList())).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Parar" }));
  });

  it("a dictation's level events render the page only while a test draws them", () => {
    setUp({ state: { recordingActive: true } });
    let commits = 0;
    render(
      <Profiler id="home" onRender={() => commits++}>
        <HomePage />
      </Profiler>,
    );
    const settled = commits;
    for (const level of [0.2, 0.6, 0.1]) act(() => uiStore.setState({ micLevel: level }));
    expect(commits).toBe(settled);
    act(() => uiStore.setState({ recordingActive: false, micTesting: true }));
    act(() => uiStore.setState({ micLevel: 0.42 }));
    expect(screen.getByTestId("level-fill").style.width).toBe("42%");
  });

  it("Parar stops the test; a failed stop keeps it shown as running", async () => {
    const bridge = setUp({ state: { micTesting: true } });
    bridge.fail("stop_mic_test", "não está gravando");
    render(<HomePage />);
    fireEvent.click(screen.getByRole("button", { name: "Parar" }));
    await act(flushPromises);
    expect(bridge.callsOf("stop_mic_test")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Parar" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("não está gravando");
  });

  it("the gain slider offers 1 to 4 in halves and moves only when the store has the value", async () => {
    const bridge = setUp();
    bridge.hold("set_mic_gain");
    render(<HomePage />);
    const slider = screen.getByLabelText("Ganho do microfone") as HTMLInputElement;
    expect([slider.min, slider.max, slider.step]).toEqual(["1", "4", "0.5"]);
    expect(screen.getByText("1.0x")).toBeTruthy();
    fireEvent.change(slider, { target: { value: "2.5" } });
    expect(bridge.callsOf("set_mic_gain")[0].args).toEqual({ gain: 2.5 });
    expect(slider.value).toBe("1");
    await act(async () => {
      bridge.heldFor("set_mic_gain")[0].resolve(null);
      await flushPromises();
    });
    expect(slider.value).toBe("2.5");
    expect(screen.getByText("2.5x")).toBeTruthy();
  });

  it("a refused gain stays and the range failure shows", async () => {
    const bridge = setUp();
    bridge.fail("set_mic_gain", "ganho fora do intervalo (1-4)");
    render(<HomePage />);
    fireEvent.change(screen.getByLabelText("Ganho do microfone"), { target: { value: "4" } });
    await act(flushPromises);
    expect(screen.getByText("1.0x")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("ganho fora do intervalo (1-4)");
  });

  it.each([
    [{ todayCount: 1, todayWords: 1234, todaySeconds: 90 }, "Hoje: 1 transcrições · 1.234 palavras · 2 min"],
    [{ todayCount: 0, todayWords: 0, todaySeconds: 29 }, "Hoje: 0 transcrições · 0 palavras · 0 min"],
    [{ todayCount: 5, todayWords: 12, todaySeconds: 89 }, "Hoje: 5 transcrições · 12 palavras · 1 min"],
  ])("stats %j read %s", (stats, text) => {
    setUp({ state: { stats } });
    render(<HomePage />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("shows the last recording's seconds with one decimal", () => {
    setUp({ state: { lastRecording: { samples: 54400, durationSecs: 3.4 } } });
    render(<HomePage />);
    expect(screen.getByText("última: 3.4s")).toBeTruthy();
  });

  it.each([
    [{ initialized: false, recordingActive: true }, "Inicializando..."],
    [{ initialized: true, recordingActive: true }, "Gravando"],
    [{ initialized: true, recordingActive: false }, "Ativo"],
  ])("status pill for %j", (state, text) => {
    setUp({ state });
    render(<HomePage />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("a shortcut that could not be registered: its warning shows, and the pill reads Sem atalho, until one is", async () => {
    const warning =
      "atalho global Ctrl+Alt+Space já está em uso (a combinação já está registrada por outro programa). O app abrirá sem o atalho — troque em Configurações.";
    const bridge = setUp({ answers: { get_shortcut_warning: warning } });
    await act(() => uiStore.getState().load());
    render(<HomePage />);
    expect(screen.getByTestId("shortcut-warning").textContent).toBe(warning);
    expect(screen.getByText("Sem atalho")).toBeTruthy();
    expect(screen.queryByText("Ativo")).toBeNull();
    // Registered again (the backend announces every change of the shortcut).
    bridge.answer("get_shortcut_warning", null);
    act(() => void bridge.emit("shortcut-changed", "Ctrl+Alt+Space"));
    await act(flushPromises);
    expect(screen.queryByTestId("shortcut-warning")).toBeNull();
    expect(screen.getByText("Ativo")).toBeTruthy();
  });

  it("a recording still shows Gravando while the shortcut is missing", () => {
    setUp({ state: { initialized: true, recordingActive: true, shortcutWarning: "sem atalho" } });
    render(<HomePage />);
    expect(screen.getByText("Gravando")).toBeTruthy();
    expect(screen.getByTestId("shortcut-warning").textContent).toBe("sem atalho");
  });

  it("during a dictation disables the list, Testar and the slider", () => {
    setUp({ state: { recordingActive: true, initialized: true } });
    render(<HomePage />);
    expect(isDisabled(deviceList())).toBe(true);
    expect(isDisabled(screen.getByRole("button", { name: "Testar" }))).toBe(true);
    expect(isDisabled(screen.getByLabelText("Ganho do microfone"))).toBe(true);
  });

  it("keeps Parar usable during a dictation", () => {
    setUp({ state: { recordingActive: true, micTesting: true } });
    render(<HomePage />);
    expect(isDisabled(screen.getByRole("button", { name: "Parar" }))).toBe(false);
  });

  it("the shortcut badge stays 2 s after the last press", () => {
    vi.useFakeTimers();
    setUp();
    render(<HomePage />);
    expect(screen.queryByText("Atalho detectado")).toBeNull();
    act(() => uiStore.setState({ shortcutPressedAt: 1000 }));
    expect(screen.getByText("Atalho detectado")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1500));
    act(() => uiStore.setState({ shortcutPressedAt: 2500 }));
    act(() => vi.advanceTimersByTime(1999));
    expect(screen.getByText("Atalho detectado")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText("Atalho detectado")).toBeNull();
  });

  it("a page opened after an old press shows the badge for 2 s", () => {
    vi.useFakeTimers();
    setUp({ state: { shortcutPressedAt: 5 } });
    render(<HomePage />);
    expect(screen.getByText("Atalho detectado")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    expect(screen.queryByText("Atalho detectado")).toBeNull();
  });

  it("the last result shows its pill; only the failure note when both reasons are set", () => {
    setUp({
      state: {
        lastTranscription: { text: "linha um\nlinha  dois", durationSecs: 2, inserted: false },
        transcriptionError: "falhou",
        transcriptionSkipped: "nenhuma fala detectada na gravação",
      },
    });
    render(<HomePage />);
    expect(screen.getByText("não inserido")).toBeTruthy();
    expect(screen.getByText("falhou")).toBeTruthy();
    expect(screen.queryByText("nenhuma fala detectada na gravação")).toBeNull();
    const text = screen.getByText((_, el) => el?.textContent === "linha um\nlinha  dois" && el.tagName === "P");
    expect(text.className).toContain("whitespace-pre-wrap");
  });

  it("tells from start-up that the history cannot be written, and which dictation was not saved", async () => {
    const readOnly = "attempt to write a readonly database";
    const stats = { todayCount: 0, todayWords: 0, todaySeconds: 0 };
    const bridge = setUp({
      answers: { get_stats: { ...stats, historyError: `o histórico não pode ser salvo: ${readOnly}` } },
    });
    await act(() => uiStore.getState().load());
    render(<HomePage />);
    expect(screen.getByTestId("history-warning").textContent).toBe(`o histórico não pode ser salvo: ${readOnly}`);
    expect(screen.queryByTestId("history-not-saved")).toBeNull();

    await act(async () => {
      bridge.emit("history-updated", null);
      bridge.emit("transcription-result", {
        text: "olá mundo",
        durationSecs: 2,
        inserted: true,
        historyError: `o ditado não foi salvo no histórico: ${readOnly}`,
      });
      await flushPromises();
    });
    expect(screen.getByText("inserido no app")).toBeTruthy();
    expect(screen.getByTestId("history-not-saved").textContent).toBe(
      `o ditado não foi salvo no histórico: ${readOnly}`,
    );

    // Writable again: the next saved dictation clears both.
    bridge.answer("get_stats", { ...stats, todayCount: 1, todayWords: 2, todaySeconds: 2 });
    await act(async () => {
      bridge.emit("history-updated", null);
      bridge.emit("transcription-result", { text: "de novo", durationSecs: 2, inserted: true });
      await flushPromises();
    });
    expect(screen.queryByTestId("history-warning")).toBeNull();
    expect(screen.queryByTestId("history-not-saved")).toBeNull();
  });

  it("says why a text was not inserted, and drops the reason with the next inserted one", async () => {
    const bridge = setUp({});
    render(<HomePage />);
    const why =
      "outro programa está com o teclado (uma janela de senha, por exemplo); o texto não foi colado e ficou na área de transferência";
    await act(async () => {
      bridge.emit("transcription-result", { text: "segredo não", durationSecs: 2, inserted: false, insertError: why });
      await flushPromises();
    });
    expect(screen.getByText("não inserido")).toBeTruthy();
    expect(screen.getByTestId("not-inserted-reason").textContent).toBe(why);

    await act(async () => {
      bridge.emit("transcription-result", { text: "de novo", durationSecs: 2, inserted: true });
      await flushPromises();
    });
    expect(screen.getByText("inserido no app")).toBeTruthy();
    expect(screen.queryByTestId("not-inserted-reason")).toBeNull();
  });

  it("without a result invites a recording with the shortcut", () => {
    setUp({ state: { defaultShortcut: "Ctrl+Shift+K", transcriptionSkipped: "nada" } });
    render(<HomePage />);
    expect(
      screen.getByText("Grave com Ctrl+Shift+K — a transcrição aparece aqui e é inserida no app ativo."),
    ).toBeTruthy();
    expect(screen.getByText("nada")).toBeTruthy();
  });

  it("Suporte opens the product page; the footer needs the app info", async () => {
    const bridge = setUp({ state: { appInfo: { name: "Murenta", version: "0.1.0", os: "linux", arch: "x86_64" } } });
    render(<HomePage />);
    fireEvent.click(screen.getByRole("button", { name: "Suporte" }));
    await act(flushPromises);
    expect(bridge.callsOf("plugin:opener|open_url")).toHaveLength(1);
    expect(screen.getByText(/^Murenta · .+ · 100% local$/)).toBeTruthy();
  });

  it("productAddress drops the scheme and a trailing slash", () => {
    expect(productAddress("https://murenta.app/")).toBe("murenta.app");
    expect(productAddress("https://example.com/produto/murenta")).toBe("example.com/produto/murenta");
  });

  it("shows outside texts as text", () => {
    setUp({
      state: {
        devices: [{ name: INJECTION, isDefault: true }],
        selectedDevice: INJECTION,
        lastTranscription: { text: INJECTION, durationSecs: 1, inserted: true },
        transcriptionError: INJECTION,
        error: INJECTION,
        defaultShortcut: INJECTION,
      },
    });
    const { container } = render(<HomePage />);
    expect(container.querySelector("img, b")).toBeNull();
    expect(within(container).getAllByText(INJECTION).length).toBeGreaterThanOrEqual(4);
  });
});
