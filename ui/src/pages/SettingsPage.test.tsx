import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { flushPromises, type FakeBridge } from "../test/fakeBridge";
import { uiStore } from "../store";
import type { CloudKey, CloudSttSettings } from "../types";
import { SettingsPage } from "./SettingsPage";
import { INJECTION, isDisabled, sampleSettings, setUp } from "./testing";

const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;
const slider = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

describe("SettingsPage", () => {
  it("shows only Carregando... before the settings arrive", () => {
    setUp();
    const { container } = render(<SettingsPage />);
    expect(container.textContent).toBe("Carregando...");
  });

  it("shows the default settings", () => {
    setUp({ state: { appSettings: sampleSettings() } });
    render(<SettingsPage />);
    expect(screen.getByTestId("shortcut-label").textContent).toBe("Ctrl+Alt+Space");
    expect(select("Modo de gravação").selectedOptions[0].textContent).toBe("Push-to-Talk (segurar para falar)");
    expect(screen.getByText("85%")).toBeTruthy();
    expect((screen.getByLabelText("Feedback sonoro ao iniciar/parar gravação") as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("1.0x")).toBeTruthy();
    expect(select("Tema").selectedOptions[0].textContent).toBe("Escuro");
    expect([...select("Modo de gravação").options].map((o) => [o.value, o.textContent])).toEqual([
      ["ptt", "Push-to-Talk (segurar para falar)"],
      ["toggle", "Toggle (1º toque inicia, 2º finaliza)"],
    ]);
    expect([...select("Tema").options].map((o) => [o.value, o.textContent])).toEqual([
      ["dark", "Escuro"],
      ["light", "Claro"],
      ["system", "Seguir o sistema"],
    ]);
  });

  it.each<[string, (b: FakeBridge) => void, string, Record<string, unknown>, string]>([
    ["mode", () => fireEvent.change(select("Modo de gravação"), { target: { value: "toggle" } }), "set_record_mode", { mode: "toggle" }, "recordMode"],
    ["sensitivity to 0", () => fireEvent.change(slider("Sensibilidade VAD"), { target: { value: "0" } }), "set_vad_sensitivity", { sensitivity: 0 }, "vadSensitivity"],
    ["sensitivity to 1", () => fireEvent.change(slider("Sensibilidade VAD"), { target: { value: "1" } }), "set_vad_sensitivity", { sensitivity: 1 }, "vadSensitivity"],
    ["feedback off", () => fireEvent.click(screen.getByText("Feedback sonoro ao iniciar/parar gravação")), "set_sound_feedback", { enabled: false }, "soundFeedback"],
    ["gain 2.5", () => fireEvent.change(slider("Ganho do microfone"), { target: { value: "2.5" } }), "set_mic_gain", { gain: 2.5 }, "micGain"],
    ["theme light", () => fireEvent.change(select("Tema"), { target: { value: "light" } }), "set_theme", { theme: "light" }, "theme"],
  ])("%s sends its command and moves once stored", async (_name, act1, cmd, args, field) => {
    const bridge = setUp({ state: { appSettings: sampleSettings() } });
    bridge.hold(cmd);
    render(<SettingsPage />);
    const before = uiStore.getState().appSettings;
    act1(bridge);
    expect(bridge.callsOf(cmd).map((c) => c.args)).toEqual([args]);
    expect(uiStore.getState().appSettings).toBe(before);
    await act(async () => {
      bridge.heldFor(cmd)[0].resolve(null);
      await flushPromises();
    });
    expect((uiStore.getState().appSettings as unknown as Record<string, unknown>)[field]).toBe(Object.values(args)[0]);
  });

  it("the readouts follow the store: 0%, 100%, 2.5x", () => {
    setUp({ state: { appSettings: { ...sampleSettings(), vadSensitivity: 0, micGain: 2.5 } } });
    const { rerender } = render(<SettingsPage />);
    expect(screen.getByText("0%")).toBeTruthy();
    expect(screen.getByText("2.5x")).toBeTruthy();
    expect(slider("Ganho do microfone").value).toBe("2.5");
    act(() => uiStore.setState({ appSettings: { ...sampleSettings(), vadSensitivity: 1 } }));
    rerender(<SettingsPage />);
    expect(screen.getByText("100%")).toBeTruthy();
  });

  it("a refused setting stays and its text shows at the bottom", async () => {
    const bridge = setUp({ state: { appSettings: sampleSettings() } });
    bridge.fail("set_theme", "Permission denied");
    render(<SettingsPage />);
    fireEvent.change(select("Tema"), { target: { value: "light" } });
    await act(flushPromises);
    expect(select("Tema").value).toBe("dark");
    expect(screen.getByRole("alert").textContent).toBe("Permission denied");
  });

  it("captures a shortcut: the button waits, the label changes on success", async () => {
    const bridge = setUp({ state: { appSettings: sampleSettings() } });
    bridge.answer("set_shortcut", "Ctrl+Shift+D");
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole("button", { name: "Alterar atalho" }));
    const waiting = screen.getByRole("button", { name: "Pressione a nova combinação..." });
    expect(isDisabled(waiting)).toBe(true);
    fireEvent.keyDown(window, { key: "d", code: "KeyD", ctrlKey: true, shiftKey: true });
    await act(flushPromises);
    expect(screen.getByTestId("shortcut-label").textContent).toBe("Ctrl+Shift+D");
    expect(screen.getByRole("button", { name: "Alterar atalho" })).toBeTruthy();
  });

  it("Escape brings Alterar atalho back; a refusal shows in both boxes", async () => {
    const bridge = setUp({ state: { appSettings: sampleSettings() } });
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole("button", { name: "Alterar atalho" }));
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(screen.getByRole("button", { name: "Alterar atalho" })).toBeTruthy();
    bridge.fail("set_shortcut", "atalho em uso por outro aplicativo: ocupado");
    fireEvent.click(screen.getByRole("button", { name: "Alterar atalho" }));
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
    await act(flushPromises);
    expect(screen.getByTestId("capture-error").textContent).toBe("atalho em uso por outro aplicativo: ocupado");
    expect(screen.getByRole("alert").textContent).toBe("atalho em uso por outro aplicativo: ocupado");
    expect(screen.getByTestId("shortcut-label").textContent).toBe("Ctrl+Alt+Space");
  });

  it("a refused change that also lost the old shortcut shows the warning under the shortcut row", async () => {
    const lost =
      "atalho global Ctrl+Alt+E não foi registrado de novo (a combinação já está registrada por outro programa). O app fica sem o atalho — troque em Configurações.";
    const bridge = setUp({ state: { appSettings: sampleSettings() } });
    bridge.fail("set_shortcut", "atalho em uso por outro aplicativo: ocupado").answer("get_shortcut_warning", lost);
    render(<SettingsPage />);
    expect(screen.queryByTestId("shortcut-warning")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Alterar atalho" }));
    fireEvent.keyDown(window, { key: "q", code: "KeyQ", ctrlKey: true, altKey: true });
    await act(flushPromises);
    const section = screen.getByTestId("shortcut-label").closest("section") ?? document.body;
    expect(within(section as HTMLElement).getByTestId("shortcut-warning").textContent).toBe(lost);
    // A shortcut that registers ends it.
    bridge.answer("set_shortcut", "Ctrl+Alt+K");
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true, altKey: true });
    await act(flushPromises);
    expect(screen.queryByTestId("shortcut-warning")).toBeNull();
    expect(screen.getByTestId("shortcut-label").textContent).toBe("Ctrl+Alt+K");
  });

  it("leaving the page during a capture ends it without sending", () => {
    const bridge = setUp({ state: { appSettings: sampleSettings() } });
    const { unmount } = render(<SettingsPage />);
    fireEvent.click(screen.getByRole("button", { name: "Alterar atalho" }));
    unmount();
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
    expect(bridge.callsOf("set_shortcut")).toEqual([]);
    render(<SettingsPage />);
    expect(screen.getByRole("button", { name: "Alterar atalho" })).toBeTruthy();
    expect(screen.queryByTestId("capture-error")).toBeNull();
  });

  it("the product link opens the product page", async () => {
    const bridge = setUp({ state: { appSettings: sampleSettings() } });
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole("button", { name: /^https:\/\// }));
    await act(flushPromises);
    expect(bridge.callsOf("plugin:opener|open_url")).toHaveLength(1);
  });
});

const key = (id: string, over: Partial<CloudKey> = {}): CloudKey => ({
  id,
  label: `chave ${id}`,
  provider: "groq",
  baseUrl: "https://api.groq.com/openai/v1",
  model: "whisper-large-v3-turbo",
  lastError: "",
  healthy: true,
  ...over,
});
const cloud = (over: Partial<CloudSttSettings> = {}): CloudSttSettings => ({
  enabled: true,
  keys: [],
  activeKeyId: null,
  backupKeyId: null,
  ...over,
});

describe("cloud keys section", () => {
  const cards = () => screen.queryAllByTestId("cloud-key").map((c) => within(c));
  let bridge: FakeBridge;

  function open(state: CloudSttSettings | null) {
    bridge = setUp({ state: { appSettings: sampleSettings(), cloudStt: state } });
    if (state) bridge.answer("get_cloud_stt", state);
    render(<SettingsPage />);
  }

  // The form stays mounted while the section is off, hidden with what it holds.
  const shown = (element: Element | null) => element !== null && element.closest("[hidden]") === null;

  it("a fresh settings file shows the header and explanation only", () => {
    open(cloud({ enabled: false }));
    expect((screen.getByLabelText("Ativada") as HTMLInputElement).checked).toBe(false);
    expect(screen.getByText(/para transcrição rápida na nuvem/)).toBeTruthy();
    expect(shown(screen.queryByPlaceholderText("Cole sua chave de API"))).toBe(false);
    expect(screen.queryByRole("button", { name: "Adicionar chave" })).toBeNull();
  });

  it("with the cloud settings missing the box is unticked and a click only sends", async () => {
    open(null);
    bridge.answer("set_cloud_stt_enabled", null);
    fireEvent.click(screen.getByLabelText("Ativada"));
    await act(flushPromises);
    expect(bridge.callsOf("set_cloud_stt_enabled")[0].args).toEqual({ enabled: true });
    expect((screen.getByLabelText("Ativada") as HTMLInputElement).checked).toBe(false);
  });

  it("ticking Ativada shows the form on Groq without a base address; off and on keeps the form", async () => {
    open(cloud({ enabled: false }));
    bridge.answer("set_cloud_stt_enabled", null);
    fireEvent.click(screen.getByLabelText("Ativada"));
    await act(flushPromises);
    expect(select("Provedor").value).toBe("groq");
    expect((screen.getByLabelText("Modelo") as HTMLInputElement).value).toBe("whisper-large-v3-turbo");
    expect(screen.queryByLabelText("Base URL")).toBeNull();
    fireEvent.change(screen.getByLabelText("Nome"), { target: { value: "Trabalho" } });
    fireEvent.click(screen.getByLabelText("Ativada"));
    await act(flushPromises);
    fireEvent.click(screen.getByLabelText("Ativada"));
    await act(flushPromises);
    expect((screen.getByLabelText("Nome") as HTMLInputElement).value).toBe("Trabalho");
  });

  it("off and on again keeps every field the form held, the typed key too, and shows it nowhere", async () => {
    const SECRET = "sk-digitada-9876543210";
    const stored = cloud({ keys: [key("k1")], activeKeyId: "k1" });
    open(stored);
    const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
    fireEvent.change(select("Provedor"), { target: { value: "custom" } });
    fireEvent.change(field("Nome"), { target: { value: "Servidor" } });
    fireEvent.change(field("Base URL"), { target: { value: "https://stt.exemplo.com/v1" } });
    fireEvent.change(field("Modelo"), { target: { value: "whisper-x" } });
    field("Chave de API").value = SECRET;
    fireEvent.input(field("Chave de API"));

    bridge.answer("set_cloud_stt_enabled", null);
    fireEvent.click(field("Ativada"));
    await act(flushPromises);
    expect(bridge.callsOf("set_cloud_stt_enabled").map((c) => c.args)).toEqual([{ enabled: false }]);
    for (const label of ["Provedor", "Nome", "Chave de API", "Base URL", "Modelo"])
      expect(shown(screen.getByLabelText(label)), label).toBe(false);
    expect(screen.queryByRole("radio", { name: "Em uso" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Adicionar chave" })).toBeNull();

    fireEvent.click(field("Ativada"));
    await act(flushPromises);
    expect(shown(field("Chave de API"))).toBe(true);
    expect(select("Provedor").value).toBe("custom");
    expect(field("Nome").value).toBe("Servidor");
    expect(field("Base URL").value).toBe("https://stt.exemplo.com/v1");
    expect(field("Modelo").value).toBe("whisper-x");
    expect(field("Chave de API").value).toBe(SECRET);
    expect(cards()).toHaveLength(1);
    expect(document.body.innerHTML).not.toContain(SECRET);
    expect(JSON.stringify(uiStore.getState())).not.toContain(SECRET);

    bridge.answer("add_cloud_key", stored.keys[0]).answer("get_cloud_stt", stored);
    fireEvent.submit(field("Chave de API").form!);
    await act(flushPromises);
    expect(bridge.callsOf("add_cloud_key")[0].args).toEqual({
      label: "Servidor",
      provider: "custom",
      apiKey: SECRET,
      baseUrl: "https://stt.exemplo.com/v1",
      model: "whisper-x",
    });
  });

  it("the provider list follows the presets; choosing one replaces the address and model", () => {
    open(cloud());
    expect([...select("Provedor").options].map((o) => [o.value, o.textContent])).toEqual([
      ["openai", "OpenAI (GPT)"],
      ["groq", "Groq"],
      ["grok", "Grok (xAI)"],
      ["openrouter", "OpenRouter"],
      ["google", "Google (Gemini)"],
      ["custom", "Personalizado"],
    ]);
    fireEvent.change(select("Provedor"), { target: { value: "custom" } });
    expect((screen.getByLabelText("Base URL") as HTMLInputElement).value).toBe("");
    expect((screen.getByLabelText("Modelo") as HTMLInputElement).value).toBe("");
    expect(document.querySelectorAll("#model-suggestions option")).toHaveLength(0);
    fireEvent.change(select("Provedor"), { target: { value: "openai" } });
    expect(screen.queryByLabelText("Base URL")).toBeNull();
    expect((screen.getByLabelText("Modelo") as HTMLInputElement).value).toBe("whisper-1");
    expect([...document.querySelectorAll("#model-suggestions option")].map((o) => (o as HTMLOptionElement).value)).toEqual([
      "whisper-1",
      "gpt-4o-mini-transcribe",
      "gpt-4o-transcribe",
    ]);
  });

  it("adds a key with the form's values unchanged and empties label and key whatever the outcome", async () => {
    open(cloud());
    bridge.fail("add_cloud_key", "a chave de API não pode ser vazia");
    fireEvent.change(screen.getByLabelText("Nome"), { target: { value: " Minha " } });
    const keyField = screen.getByLabelText("Chave de API") as HTMLInputElement;
    keyField.value = "   ";
    fireEvent.submit(keyField.form!);
    await act(flushPromises);
    expect(bridge.callsOf("add_cloud_key")[0].args).toEqual({
      label: " Minha ",
      provider: "groq",
      apiKey: "   ",
      baseUrl: "https://api.groq.com/openai/v1",
      model: "whisper-large-v3-turbo",
    });
    expect(keyField.value).toBe("");
    expect((screen.getByLabelText("Nome") as HTMLInputElement).value).toBe("");
    expect(select("Provedor").value).toBe("groq");
    expect(screen.getByRole("alert").textContent).toBe("a chave de API não pode ser vazia");
  });

  it("the API key field is masked and required", () => {
    open(cloud());
    const keyField = screen.getByLabelText("Chave de API") as HTMLInputElement;
    expect(keyField.type).toBe("password");
    expect(keyField.required).toBe(true);
  });

  it("a typed key reaches no console line, no error report and no other element", async () => {
    const SECRET = "sk-sentinela-0123456789";
    open(cloud());
    const spies = [vi.spyOn(console, "error"), vi.spyOn(console, "log"), vi.spyOn(console, "warn")];
    bridge.fail("add_cloud_key", "falha de rede");
    const keyField = screen.getByLabelText("Chave de API") as HTMLInputElement;
    keyField.value = SECRET;
    fireEvent.input(keyField);
    expect(document.body.innerHTML).not.toContain(SECRET);
    fireEvent.submit(keyField.form!);
    await act(flushPromises);
    expect(document.body.innerHTML).not.toContain(SECRET);
    expect(JSON.stringify(uiStore.getState())).not.toContain(SECRET);
    for (const spy of spies) expect(JSON.stringify(spy.mock.calls)).not.toContain(SECRET);
    expect(bridge.callsOf("log_frontend_error")).toEqual([]);
    spies.forEach((s) => s.mockRestore());
  });

  it("a first key is shown in use; the note follows the list", async () => {
    open(cloud());
    expect(screen.queryByText(/Backup: se a chave/)).toBeNull();
    const stored = cloud({ keys: [key("k1", { label: "groq" })], activeKeyId: "k1" });
    bridge.answer("add_cloud_key", stored.keys[0]).answer("get_cloud_stt", stored);
    const keyField = screen.getByLabelText("Chave de API") as HTMLInputElement;
    keyField.value = "sk-1";
    fireEvent.submit(keyField.form!);
    await act(flushPromises);
    expect(cards()).toHaveLength(1);
    expect(cards()[0].getByText("groq")).toBeTruthy();
    expect(cards()[0].getByText("Groq")).toBeTruthy();
    expect((cards()[0].getByLabelText("Em uso") as HTMLInputElement).checked).toBe(true);
    expect(isDisabled(cards()[0].getByLabelText("Backup"))).toBe(true);
    expect(screen.getByText(/Backup: se a chave "em uso" falhar/)).toBeTruthy();
  });

  it.each<[string, (c: ReturnType<typeof cards>) => void, string, Record<string, unknown>]>([
    ["Em uso on the second key", (c) => fireEvent.click(c[1].getByLabelText("Em uso")), "set_active_cloud_key", { id: "k2" }],
    ["Backup on the second key", (c) => fireEvent.click(c[1].getByLabelText("Backup")), "set_backup_cloud_key", { id: "k2" }],
    ["Backup off on the third key", (c) => fireEvent.click(c[2].getByLabelText("Backup")), "set_backup_cloud_key", { id: null }],
    ["remove the key in use", (c) => fireEvent.click(c[0].getByRole("button", { name: "Remover chave" })), "remove_cloud_key", { id: "k1" }],
  ])("%s", async (_name, click, cmd, args) => {
    open(cloud({ keys: [key("k1"), key("k2"), key("k3")], activeKeyId: "k1", backupKeyId: "k3" }));
    bridge.answer(cmd, null);
    click(cards());
    await act(flushPromises);
    expect(bridge.callsOf(cmd).map((c) => c.args)).toEqual([args]);
    expect(bridge.callsOf("get_cloud_stt")).toHaveLength(1);
  });

  it("marks follow the backend's reply, also after a refusal", async () => {
    open(cloud({ keys: [key("k1"), key("k2")], activeKeyId: "k1", backupKeyId: null }));
    bridge.fail("set_backup_cloud_key", "a chave em uso não pode ser a mesma do backup");
    fireEvent.click(cards()[1].getByLabelText("Backup"));
    await act(flushPromises);
    expect((cards()[1].getByLabelText("Backup") as HTMLInputElement).checked).toBe(false);
    expect(screen.getByRole("alert").textContent).toBe("a chave em uso não pode ser a mesma do backup");
  });

  it("the key in use that is also backup shows Backup ticked and disabled", () => {
    open(cloud({ keys: [key("k1"), key("k2")], activeKeyId: "k2", backupKeyId: "k2" }));
    const box = cards()[1].getByLabelText("Backup") as HTMLInputElement;
    expect([box.checked, box.disabled]).toEqual([true, true]);
  });

  it.each<[string, Partial<CloudKey>, boolean]>([
    ["an unhealthy key with an error", { healthy: false, lastError: "HTTP 401" }, true],
    ["an unhealthy key without an error", { healthy: false, lastError: "" }, false],
    ["a healthy key with an old error", { healthy: true, lastError: "HTTP 401" }, false],
  ])("%s: falha shown %s", (_name, over, shown) => {
    open(cloud({ keys: [key("k1", over)], activeKeyId: "k1" }));
    const mark = cards()[0].queryByText("falha");
    expect(!!mark).toBe(shown);
    if (mark) expect(mark.getAttribute("title")).toBe("HTTP 401");
  });

  it("an unknown provider shows its own text; no key value appears", () => {
    open(cloud({ keys: [key("k1", { provider: "acme", apiKey: "sk-guardada-999" })], activeKeyId: "k1" }));
    expect(cards()[0].getByText("acme")).toBeTruthy();
    expect(document.body.innerHTML).not.toContain("sk-guardada-999");
  });

  it("shows outside texts as text", () => {
    open(cloud({ keys: [key("k1", { label: INJECTION, provider: INJECTION, healthy: false, lastError: INJECTION })], activeKeyId: "k1" }));
    expect(document.querySelector("img")).toBeNull();
    expect(cards()[0].getAllByText(INJECTION)).toHaveLength(2);
  });
});
