import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createUiStore, type UiData, type UiState, type UiStore } from "./store";
import { FakeBridge, flushPromises, sampleAnswers } from "./test/fakeBridge";

let bridge: FakeBridge;
let store: UiStore;
let errors: ReturnType<typeof vi.spyOn>;
let logs: ReturnType<typeof vi.spyOn>;

const state = () => store.getState();
const settings = sampleAnswers().get_settings as NonNullable<UiData["appSettings"]>;
const cloud = sampleAnswers().get_cloud_stt as NonNullable<UiData["cloudStt"]>;
// What the start-up loads, in order, once the settings have come or failed.
const loadsAfterSettings = [
  "get_language",
  "get_mic_gain",
  "list_audio_devices",
  "get_stt_status",
  "get_stats",
  "get_dictionary",
  "get_substitutions",
  "get_cloud_stt",
  "get_shortcut_warning",
];

beforeEach(() => {
  bridge = new FakeBridge({ answers: sampleAnswers() }).install();
  store = createUiStore();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  logs = vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("loaders", () => {
  // action, command, field, console line on failure, what a failure does to `error`,
  // and whether a success clears `error`.
  const loaders: Array<[keyof UiState, string, keyof UiData, string, "records" | "untouched", boolean]> = [
    ["loadLanguage", "get_language", "language", "[murenta] falha ao obter idioma:", "untouched", false],
    ["loadMicGain", "get_mic_gain", "micGain", "[murenta] falha ao obter ganho:", "untouched", false],
    ["loadDevices", "list_audio_devices", "devices", "[murenta] falha ao listar dispositivos:", "records", true],
    ["loadSttStatus", "get_stt_status", "sttStatus", "[murenta] falha ao obter status STT:", "records", true],
    ["loadStats", "get_stats", "stats", "[murenta] falha ao carregar stats:", "untouched", false],
    ["loadDictionary", "get_dictionary", "dictionary", "[murenta] falha ao carregar dicionário:", "untouched", false],
    ["loadSubstitutions", "get_substitutions", "substitutions", "[murenta] falha ao carregar substituições:", "untouched", false],
    ["loadCloudStt", "get_cloud_stt", "cloudStt", "[murenta] falha ao obter configurações de nuvem:", "untouched", false],
  ];

  it.each(loaders)("%s stores the reply of %s", async (action, cmd, field, _line, _kind, clears) => {
    store.setState({ error: "antes" });
    await (state()[action] as () => Promise<void>)();
    expect(state()[field]).toEqual(sampleAnswers()[cmd]);
    expect(state().error).toBe(clears ? null : "antes");
    expect(errors).not.toHaveBeenCalled();
  });

  it.each(loaders)("%s on a failure of %s", async (action, cmd, field, line, kind) => {
    store.setState({ error: "antes" });
    const before = state()[field];
    bridge.fail(cmd, "o backend caiu");
    await (state()[action] as () => Promise<void>)();
    expect(state()[field]).toBe(before);
    expect(errors).toHaveBeenCalledExactlyOnceWith(line, "o backend caiu");
    expect(state().error).toBe(kind === "records" ? "o backend caiu" : "antes");
  });

  it("loadHistory counts the list and reads its first page, with an empty search and no favourites filter unless given", async () => {
    await state().loadHistory();
    await state().loadHistory(null, null);
    await state().loadHistory("reu", true);
    const page = { offset: 0, limit: 50 };
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["get_history", { search: "", favoritesOnly: false, ...page }],
      ["count_history", { search: "", favoritesOnly: false }],
      ["get_history", { search: "", favoritesOnly: false, ...page }],
      ["count_history", { search: "", favoritesOnly: false }],
      ["get_history", { search: "reu", favoritesOnly: true, ...page }],
      ["count_history", { search: "reu", favoritesOnly: true }],
    ]);
    expect(state().historyTotal).toBe(2);
    expect(state().historyPages).toEqual({ 0: sampleAnswers().get_history });
  });

  // A list that cannot be read, or not counted, is no list: its failure
  // stands in its place, never the entries of the query before it.
  it.each(["get_history", "count_history"])("loadHistory on a failure of %s", async (cmd) => {
    await state().loadHistory();
    store.setState({ error: "antes" });
    bridge.fail(cmd, "o backend caiu");
    await state().loadHistory("x", false);
    await flushPromises();
    expect({ total: state().historyTotal, pages: state().historyPages, failure: state().historyError }).toEqual({
      total: 0,
      pages: {},
      failure: "o backend caiu",
    });
    expect(errors).toHaveBeenCalledExactlyOnceWith("[murenta] falha ao carregar histórico:", "o backend caiu");
    bridge.answer(cmd, cmd === "count_history" ? 2 : sampleAnswers().get_history);
    await state().loadHistory("", false);
    expect({ total: state().historyTotal, failure: state().historyError }).toEqual({ total: 2, failure: null });
    expect(state().error).toBe("antes");
  });

  it.each([
    ["the default device while nothing is chosen", null, [{ name: "a", isDefault: false }, { name: "b", isDefault: true }], "b"],
    ["the first device when none is the default", null, [{ name: "a", isDefault: false }, { name: "b", isDefault: false }], "a"],
    ["nothing for an empty list", null, [], null],
    ["the earlier choice, even when it has gone", "sumiu", [{ name: "b", isDefault: true }], "sumiu"],
  ])("loadDevices selects %s", async (_what, chosen, devices, expected) => {
    store.setState({ selectedDevice: chosen });
    bridge.answer("list_audio_devices", devices);
    await state().loadDevices();
    expect(state().selectedDevice).toBe(expected);
  });

  it("loadSettings retries once after 600 ms", async () => {
    vi.useFakeTimers();
    bridge.queue("get_settings", { fail: "ocupado" });
    store.setState({ error: "antes" });
    const done = state().loadSettings();
    await flushPromises();
    expect(errors).toHaveBeenCalledExactlyOnceWith("[murenta] falha ao obter configurações (retry):", "ocupado");
    expect(bridge.callsOf("get_settings")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(599);
    expect(bridge.callsOf("get_settings")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(bridge.callsOf("get_settings")).toHaveLength(2);
    expect(state().appSettings).toEqual(settings);
    expect(state().error).toBeNull();
    expect(errors).toHaveBeenCalledTimes(1);
  });

  it("loadSettings gives up after the second failure and the start-up goes on", async () => {
    vi.useFakeTimers();
    bridge.queue("get_settings", { fail: "primeira" }, { fail: "segunda" });
    const errorsSeen: Array<string | null> = [];
    store.subscribe((s, prev) => s.error !== prev.error && errorsSeen.push(s.error));
    const done = state().load();
    await vi.advanceTimersByTimeAsync(600);
    await done;
    expect(bridge.callsOf("get_settings")).toHaveLength(2);
    expect(state().appSettings).toBeNull();
    // Recorded, then cleared by the device list's success, as every later
    // successful loader that clears `error` does; the loading screen still
    // offers its retry because the load has finished.
    expect(errorsSeen).toEqual(["segunda", null]);
    expect(state().loadFinished).toBe(true);
    expect(errors).toHaveBeenCalledWith("[murenta] falha ao obter configurações:", "segunda");
    const cmds = bridge.calls.map((c) => c.cmd);
    const after = cmds.slice(cmds.lastIndexOf("get_settings") + 1);
    expect(after).toEqual(loadsAfterSettings);
  });
});

describe("load", () => {
  const events = [
    "record-shortcut",
    "audio-level",
    "recording-stopped",
    "overlay-state",
    "model-download-progress",
    "model-download-error",
    "transcription-result",
    "transcription-failed",
    "transcription-skipped",
    "stt-status-changed",
    "model-loading",
    "model-loading-error",
    "history-updated",
    "shortcut-changed",
  ];

  it("fetches the identity, registers the listeners in order, then loads the data", async () => {
    await state().load();
    expect(state()).toMatchObject({
      appInfo: sampleAnswers().get_app_info,
      defaultShortcut: "Ctrl+Alt+Space",
      initialized: true,
      error: null,
      appSettings: settings,
      loadFinished: true,
    });
    expect(bridge.registrations).toEqual(events);
    expect(bridge.calls.slice(0, 2).map((c) => c.cmd).sort()).toEqual(["get_app_info", "get_default_shortcut"]);
    expect(bridge.calls.slice(2).map((c) => c.cmd)).toEqual(["get_settings", ...loadsAfterSettings]);
  });

  it("tells its page when it has asked for the settings: after every listener, before the answer", async () => {
    const seen: Array<{ calls: string[]; registrations: number; settings: unknown }> = [];
    store = createUiStore({
      settingsAsked: () =>
        seen.push({
          calls: bridge.calls.map((c) => c.cmd),
          registrations: bridge.registrations.length,
          settings: state().appSettings,
        }),
    });
    bridge.hold("get_settings");
    const done = state().load();
    await flushPromises();
    expect(seen).toEqual([
      { calls: [...bridge.calls.slice(0, 2).map((c) => c.cmd), "get_settings"], registrations: events.length, settings: null },
    ]);
    bridge.heldFor("get_settings")[0].resolve(settings);
    await done;
    // A second load (the retry button) tells it again.
    bridge.release("get_settings");
    await state().load();
    expect(seen).toHaveLength(2);
  });

  it("asks for both identity commands before either replies", async () => {
    bridge.hold("get_app_info").hold("get_default_shortcut");
    const done = state().load();
    await flushPromises();
    expect(bridge.heldFor().map((h) => h.cmd)).toEqual(["get_app_info", "get_default_shortcut"]);
    bridge.heldFor("get_default_shortcut")[0].resolve("Ctrl+Shift+KeyA");
    bridge.heldFor("get_app_info")[0].resolve({ name: "Murenta" });
    await done;
    expect(state().defaultShortcut).toBe("Ctrl+Shift+KeyA");
  });

  it("stores neither identity reply when one fails, and still registers the listeners", async () => {
    bridge.fail("get_default_shortcut", "sem atalho");
    await state().load();
    expect(state()).toMatchObject({ appInfo: null, defaultShortcut: "Ctrl+Alt+Space", initialized: false });
    expect(errors).toHaveBeenCalledWith("[murenta] falha ao carregar dados iniciais:", "sem atalho");
    expect(bridge.registrations).toHaveLength(events.length);
    // loadSettings succeeded after the failure and cleared it.
    expect(state().error).toBeNull();
  });

  it("stops registering at the first refused listener, and a later load registers only the rest", async () => {
    bridge.refuseListen("model-download-progress", "permissão negada");
    bridge.fail("get_settings", "x");
    vi.useFakeTimers();
    let done = state().load();
    await vi.advanceTimersByTimeAsync(600);
    await done;
    expect(bridge.registrations).toEqual(events.slice(0, 5));
    expect(errors).toHaveBeenCalledWith("[murenta] falha ao registrar listeners:", "permissão negada");
    expect(bridge.listenerCount("model-download-progress")).toBe(0);
    expect(bridge.listenerCount("history-updated")).toBe(0);

    bridge.allowListen("model-download-progress");
    done = state().load();
    await vi.advanceTimersByTimeAsync(600);
    await done;
    for (const e of events) expect(bridge.listenerCount(e)).toBe(1);
  });

  it("registers each listener once however often load runs, also when runs overlap", async () => {
    await Promise.all([state().load(), state().load()]);
    await state().load();
    for (const e of events) expect(bridge.listenerCount(e)).toBe(1);
    expect(bridge.callsOf("get_app_info")).toHaveLength(3);
    expect(bridge.callsOf("get_cloud_stt")).toHaveLength(3);
    expect(state().initialized).toBe(true);
  });

  it("reports a finished load only when the last overlapping run ends", async () => {
    bridge.hold("get_cloud_stt");
    const first = state().load();
    const second = state().load();
    await flushPromises(200);
    expect(state().loadFinished).toBe(false);
    bridge.heldFor("get_cloud_stt")[0].resolve(cloud);
    await first;
    expect(state().loadFinished).toBe(false);
    bridge.heldFor("get_cloud_stt")[0].resolve(cloud);
    await second;
    expect(state().loadFinished).toBe(true);
  });
});

describe("event reactions", () => {
  beforeEach(async () => {
    await state().load();
    bridge.calls.length = 0;
    store.setState({
      error: null,
      transcriptionError: "erro antigo",
      transcriptionSkipped: "pulo antigo",
      downloadProgress: { outro: 40 },
    });
  });

  const result = { text: "olá", durationSecs: 1.5, inserted: true };
  // event, payload, expected fields, commands started
  const reactions: Array<[string, unknown, Partial<UiData>, string[]]> = [
    ["audio-level", { level: 0.42 }, { micLevel: 0.42 }, []],
    ["recording-stopped", { samples: 16000, durationSecs: 1 }, { lastRecording: { samples: 16000, durationSecs: 1 }, recordingActive: false }, []],
    ["overlay-state", { visible: true, state: "listening" }, { recordingActive: true }, []],
    ["overlay-state", { visible: false, state: "idle" }, { recordingActive: false }, []],
    ["model-download-progress", { modelId: "base-q5_1", percent: 37, downloadedBytes: 1, totalBytes: 2 }, { downloadProgress: { outro: 40, "base-q5_1": 37 } }, []],
    ["model-download-progress", { modelId: "base-q5_1", percent: 100, downloadedBytes: 2, totalBytes: 2 }, { downloadProgress: { outro: 40, "base-q5_1": 100 } }, ["get_stt_status", "load_model"]],
    ["model-download-error", { reason: "rede fora" }, { transcriptionError: "rede fora", downloadProgress: {} }, ["get_stt_status"]],
    ["transcription-result", result, { lastTranscription: result, transcriptionError: null, transcriptionSkipped: null }, []],
    ["transcription-failed", { reason: "falhou" }, { transcriptionError: "falhou", transcriptionSkipped: "pulo antigo" }, []],
    ["transcription-skipped", { reason: "nenhuma fala detectada na gravação" }, { transcriptionSkipped: "nenhuma fala detectada na gravação", transcriptionError: "erro antigo" }, []],
    ["model-loading", { modelId: "small-q5_1" }, { modelLoading: "small-q5_1" }, []],
    ["stt-status-changed", null, { modelLoading: null }, ["get_stt_status"]],
    ["model-loading-error", { modelId: "small-q5_1" }, { modelLoading: null }, ["get_stt_status"]],
    ["history-updated", null, {}, ["get_stats"]],
    ["shortcut-changed", "Ctrl+Alt+Space", {}, ["get_shortcut_warning"]],
  ];

  it.each(reactions)("%s %j", async (event, payload, fields, commands) => {
    if (event !== "model-loading") store.setState({ modelLoading: "base-q5_1" });
    expect(bridge.emit(event, payload)).toBe(1);
    expect(state()).toMatchObject(fields);
    await flushPromises();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(commands);
  });

  it("record-shortcut logs and stamps the time of the press", () => {
    vi.spyOn(Date, "now").mockReturnValue(1_765_000_000_000);
    bridge.emit("record-shortcut", null);
    expect(state().shortcutPressedAt).toBe(1_765_000_000_000);
    expect(logs).toHaveBeenCalledWith("[murenta] evento record-shortcut recebido no frontend");
  });

  it("a finished download asks to load the model every time 100 arrives", async () => {
    const done = { modelId: "base-q5_1", percent: 100, downloadedBytes: 2, totalBytes: 2 };
    bridge.emit("model-download-progress", done);
    bridge.emit("model-download-progress", done);
    await flushPromises();
    expect(bridge.callsOf("load_model").map((c) => c.args)).toEqual([{ modelId: "base-q5_1" }, { modelId: "base-q5_1" }]);
  });

  it("a download error keeps finished models and drops the running ones", () => {
    store.setState({ downloadProgress: { "base-q5_1": 100, "small-q5_1": 12 } });
    bridge.emit("model-download-error", { reason: "disco cheio" });
    expect(state().downloadProgress).toEqual({ "base-q5_1": 100 });
  });

  it("the store's own history reloads keep the filter the page asked for last, and the pages in view", async () => {
    bridge.answer("toggle_favorite", null).answer("get_history", Array.from({ length: 500 }, (_, i) => ({ id: 500 - i })));
    await state().loadHistory("reu", true);
    state().showHistoryRange(120, 130);
    await flushPromises();
    bridge.calls.length = 0;
    bridge.emit("history-updated", null);
    await state().toggleFavorite(2);
    await flushPromises();
    const filter = { search: "reu", favoritesOnly: true };
    const reload = [
      ["get_history", { ...filter, offset: 100, limit: 50 }],
      ["count_history", filter],
    ];
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ...reload,
      ["get_stats", undefined],
      ["toggle_favorite", { id: 2 }],
      ...reload,
    ]);
    expect(Object.keys(state().historyPages)).toEqual(["2"]);
  });

  it("the pages kept are those near the view: a long list is never all in the store", async () => {
    bridge.answer("get_history", Array.from({ length: 100_000 }, (_, i) => ({ id: 100_000 - i })));
    await state().loadHistory();
    for (let first = 0; first < 20_000; first += 37) {
      state().showHistoryRange(first, first + 12);
      await flushPromises(5);
    }
    const kept = Object.keys(state().historyPages).map(Number);
    expect(kept.length).toBeLessThanOrEqual(6);
    expect(Math.min(...kept)).toBeGreaterThanOrEqual(Math.floor(19_980 / 50) - 2);
    expect(state().historyTotal).toBe(100_000);
    expect(bridge.callsOf("count_history")).toHaveLength(1);
  });

  it("follows one dictation through its events", () => {
    const seen: boolean[] = [];
    const sequence: Array<[string, unknown]> = [
      ["overlay-state", { visible: true, state: "listening" }],
      ["recording-stopped", { samples: 32000, durationSecs: 2 }],
      ["overlay-state", { visible: true, state: "transcribing" }],
      ["history-updated", null],
      ["transcription-result", result],
      ["overlay-state", { visible: true, state: "done" }],
      ["overlay-state", { visible: false, state: "idle" }],
    ];
    for (const [event, payload] of sequence) {
      bridge.emit(event, payload);
      seen.push(state().recordingActive);
    }
    expect(seen).toEqual([true, false, true, true, true, true, false]);
    expect(state().lastTranscription).toEqual(result);
    expect(state().lastRecording).toEqual({ samples: 32000, durationSecs: 2 });
  });

  it("overlapping reloads: the later one decides, whichever reply arrives last", async () => {
    await state().loadHistory();
    bridge.hold("get_history");
    bridge.emit("history-updated", null);
    bridge.emit("history-updated", null);
    const [first, second] = bridge.heldFor("get_history");
    second.resolve([{ id: 2 }]);
    first.resolve([{ id: 1 }]);
    await flushPromises();
    expect(state().historyPages).toEqual({ 0: [{ id: 2 }] });
  });
});

describe("in the overlay window", () => {
  // The main window's store runs the same page; the overlay's differs only in
  // what it fetches and starts, as the table says.
  beforeEach(() => {
    bridge = new FakeBridge({ label: "overlay", answers: sampleAnswers() }).install();
    store = createUiStore();
  });

  const done = { modelId: "base-q5_1", percent: 100, downloadedBytes: 2, totalBytes: 2 };
  // event, payload, commands the overlay's store starts, and the main window's
  const reactions: Array<[string, unknown, string[], string[]]> = [
    ["model-download-progress", done, ["get_stt_status"], ["get_stt_status", "load_model"]],
    ["history-updated", null, [], ["get_stats"]],
    ["stt-status-changed", null, ["get_stt_status"], ["get_stt_status"]],
    ["shortcut-changed", "Ctrl+Alt+Space", [], ["get_shortcut_warning"]],
  ];

  it.each(reactions)("%s %j", async (event, payload, overlay, main) => {
    for (const [label, expected] of [["overlay", overlay], ["main", main]] as const) {
      bridge.label = label;
      await state().load();
      bridge.calls.length = 0;
      expect(bridge.emit(event, payload)).toBe(1);
      await flushPromises();
      expect(bridge.calls.map((c) => c.cmd)).toEqual(expected);
      bridge = new FakeBridge({ answers: sampleAnswers() }).install();
      store = createUiStore();
    }
  });

  it("loads everything but the history and the statistics, and keeps the progress", async () => {
    await state().load();
    expect(bridge.calls.slice(2).map((c) => c.cmd)).toEqual([
      "get_settings",
      ...loadsAfterSettings.filter((cmd) => cmd !== "get_stats" && cmd !== "get_shortcut_warning"),
    ]);
    expect(bridge.registrations).toHaveLength(14);
    bridge.emit("model-download-progress", done);
    expect(state().downloadProgress).toEqual({ "base-q5_1": 100 });
    expect(state().historyPages).toEqual({});
    expect(state().stats).toBeNull();
  });
});

describe("actions", () => {
  beforeEach(() => {
    store.setState({ appSettings: settings, cloudStt: cloud, error: "antes", selectedDevice: "Headset USB" });
  });

  type Kind = "C+R" | "R" | "C";
  // action, arguments, command, argument object, fields after success, failure kind, console line
  const actions: Array<[keyof UiState, unknown[], string, unknown, Partial<UiData>, Kind, string?]> = [
    ["startMicTest", [], "start_mic_test", { deviceName: "Headset USB" }, { micTesting: true, error: null }, "C+R", "[murenta] falha ao testar microfone:"],
    ["stopMicTest", [], "stop_mic_test", {}, { micTesting: false, micLevel: 0 }, "C+R", "[murenta] falha ao parar teste:"],
    ["downloadModel", ["small-q5_1"], "download_model", { modelId: "small-q5_1" }, { downloadProgress: { "small-q5_1": 0 }, error: null }, "C+R", "[murenta] falha ao baixar modelo:"],
    ["loadModel", ["base-q5_1"], "load_model", { modelId: "base-q5_1" }, {}, "C+R", "[murenta] falha ao carregar modelo:"],
    ["setLanguage", ["en"], "set_language", { language: "en" }, { language: "en" }, "C+R", "[murenta] falha ao definir idioma:"],
    ["setMicGain", [2.5], "set_mic_gain", { gain: 2.5 }, { micGain: 2.5, appSettings: { ...settings, micGain: 2.5 } }, "C+R", "[murenta] falha ao definir ganho:"],
    ["setTheme", ["light"], "set_theme", { theme: "light" }, { appSettings: { ...settings, theme: "light" } }, "R"],
    ["setRecordMode", ["toggle"], "set_record_mode", { mode: "toggle" }, { appSettings: { ...settings, recordMode: "toggle" } }, "R"],
    ["setVadSensitivity", [0.3], "set_vad_sensitivity", { sensitivity: 0.3 }, { appSettings: { ...settings, vadSensitivity: 0.3 } }, "R"],
    ["setSoundFeedback", [false], "set_sound_feedback", { enabled: false }, { appSettings: { ...settings, soundFeedback: false } }, "R"],
    ["setOnboardingDone", [false], "set_onboarding_done", { done: false }, { appSettings: { ...settings, onboardingDone: false } }, "R"],
    ["toggleFavorite", [7], "toggle_favorite", { id: 7 }, {}, "R"],
    ["deleteEntry", [7], "delete_history_entry", { id: 7 }, {}, "R"],
    ["updateEntryText", [7, "novo"], "update_history_text", { id: 7, text: "novo" }, {}, "R"],
    ["copyText", ["olá"], "copy_to_clipboard", { text: "olá" }, {}, "C", "[murenta] falha ao copiar:"],
    ["exportHistory", ["json"], "export_history", { format: "json" }, {}, "R"],
    ["addDictionaryWord", ["Murenta"], "add_dictionary_word", { word: "Murenta" }, {}, "R"],
    ["removeDictionaryWord", ["Murenta"], "remove_dictionary_word", { word: "Murenta" }, {}, "R"],
    ["addSubstitution", ["vírgula", ","], "add_substitution", { from: "vírgula", to: "," }, {}, "R"],
    ["removeSubstitution", ["vírgula"], "remove_substitution", { from: "vírgula" }, {}, "R"],
    ["toggleRecording", [], "toggle_recording", {}, { recordingActive: true }, "R"],
    ["setCloudEnabled", [true], "set_cloud_stt_enabled", { enabled: true }, { cloudStt: { ...cloud, enabled: true } }, "R"],
    ["addCloudKey", [{ label: "Minha", provider: "openai", apiKey: "sk-1", baseUrl: "https://api.openai.com/v1", model: "whisper-1", extra: 1 }], "add_cloud_key", { label: "Minha", provider: "openai", apiKey: "sk-1", baseUrl: "https://api.openai.com/v1", model: "whisper-1" }, {}, "R"],
    ["removeCloudKey", ["k1"], "remove_cloud_key", { id: "k1" }, {}, "R"],
    ["setActiveKey", ["k1"], "set_active_cloud_key", { id: "k1" }, {}, "R"],
    ["setBackupKey", [null], "set_backup_cloud_key", { id: null }, {}, "R"],
  ];

  // What each action starts (or waits for) after its command.
  const reloads: Partial<Record<keyof UiState, string[]>> = {
    // No history page is open: only the statistics are read again.
    deleteEntry: ["get_stats"],
    addDictionaryWord: ["get_dictionary"],
    removeDictionaryWord: ["get_dictionary"],
    addSubstitution: ["get_substitutions"],
    removeSubstitution: ["get_substitutions"],
    addCloudKey: ["get_cloud_stt"],
    removeCloudKey: ["get_cloud_stt"],
    setActiveKey: ["get_cloud_stt"],
    setBackupKey: ["get_cloud_stt"],
  };

  it.each(actions)("%s sends its command and applies its patch", async (action, args, cmd, sent, fields) => {
    bridge.answer(cmd, cmd === "toggle_recording" ? true : cmd === "export_history" ? "/tmp/x.json" : null);
    const before = state();
    await expect((state()[action] as (...a: unknown[]) => Promise<void>)(...args)).resolves.toBeUndefined();
    await flushPromises();
    expect(bridge.calls[0]).toEqual({ cmd, args: sent });
    expect(bridge.calls.slice(1).map((c) => c.cmd)).toEqual(reloads[action] ?? []);
    const untouched = Object.fromEntries(
      (["appSettings", "cloudStt", "micGain", "language", "micTesting", "error"] as const)
        .filter((k) => !(k in fields) && !(reloads[action] ?? []).includes("get_cloud_stt"))
        .map((k) => [k, before[k]]),
    );
    expect(state()).toMatchObject({ ...untouched, ...fields });
  });

  it.each(actions)("%s on a failure", async (action, args, cmd, _sent, _fields, kind, line) => {
    const before = state();
    bridge.fail(cmd, "recusado");
    // Copy and export hand the failure's text back to the page that asked.
    const told = action === "copyText" || action === "exportHistory" ? "recusado" : undefined;
    await expect((state()[action] as (...a: unknown[]) => Promise<unknown>)(...args)).resolves.toBe(told);
    await flushPromises();
    expect(bridge.calls.map((c) => c.cmd)).toEqual([cmd]);
    expect(state().error).toBe(kind === "C" ? "antes" : "recusado");
    if (kind === "R") expect(errors).not.toHaveBeenCalled();
    else expect(errors).toHaveBeenCalledExactlyOnceWith(line, "recusado");
    const { error: _e, ...rest } = state();
    const { error: _b, ...restBefore } = before;
    expect(rest).toEqual(restBefore);
  });

  it("setShortcut stores the object sent and the label returned", async () => {
    const shortcut = { ctrl: true, alt: false, shift: true, win: false, key: "KeyK" };
    bridge.answer("set_shortcut", "Ctrl+Shift+K");
    await state().setShortcut(shortcut);
    expect(bridge.calls).toEqual([{ cmd: "set_shortcut", args: { shortcut } }]);
    expect(state().defaultShortcut).toBe("Ctrl+Shift+K");
    expect(state().appSettings?.shortcut).toEqual(shortcut);
  });

  it("the warning of a shortcut that could not be registered: read at load, again after each change", async () => {
    const warning = "atalho global Ctrl+Alt+Space já está em uso (ocupado). O app abrirá sem o atalho — troque em Configurações.";
    bridge.answer("get_shortcut_warning", warning);
    await state().load();
    expect(state().shortcutWarning).toBe(warning);

    // Refused, and the old one could not come back either: the new sentence.
    const lost = "atalho global Ctrl+Alt+Space não foi registrado de novo (ocupado). O app fica sem o atalho — troque em Configurações.";
    bridge.fail("set_shortcut", "atalho em uso por outro aplicativo: ocupado").answer("get_shortcut_warning", lost);
    await expect(state().setShortcut({ ctrl: true, alt: true, shift: false, win: false, key: "KeyQ" })).rejects.toBeDefined();
    await flushPromises();
    expect(state().shortcutWarning).toBe(lost);

    bridge.answer("set_shortcut", "Ctrl+Alt+K");
    await state().setShortcut({ ctrl: true, alt: true, shift: false, win: false, key: "KeyK" });
    expect(state().shortcutWarning).toBeNull();
  });

  it("setShortcut records a refusal and hands it on", async () => {
    const refusal = "atalho em uso por outro aplicativo: ocupado";
    bridge.fail("set_shortcut", refusal);
    await expect(state().setShortcut({ ctrl: true, alt: false, shift: false, win: false, key: "KeyK" })).rejects.toBe(refusal);
    expect(state().error).toBe(refusal);
    expect(state().defaultShortcut).toBe("Ctrl+Alt+Space");
    expect(state().appSettings?.shortcut).toEqual(settings.shortcut);
  });

  it("setters before the settings arrived send their command and leave the copy null", async () => {
    store.setState({ appSettings: null, cloudStt: null });
    for (const cmd of ["set_theme", "set_mic_gain", "set_cloud_stt_enabled", "set_shortcut"]) bridge.answer(cmd, null);
    await state().setTheme("light");
    await state().setMicGain(2);
    await state().setCloudEnabled(true);
    await state().setShortcut({ ctrl: true, alt: true, shift: false, win: false, key: "Space" });
    expect(state().appSettings).toBeNull();
    expect(state().cloudStt).toBeNull();
    expect(state().micGain).toBe(2);
  });

  it("startMicTest sends a null device when none is chosen", async () => {
    store.setState({ selectedDevice: null });
    bridge.answer("start_mic_test", null);
    await state().startMicTest();
    expect(bridge.calls[0].args).toEqual({ deviceName: null });
  });

  it("the cloud key actions resolve only after the key list is reloaded", async () => {
    bridge.answer("set_active_cloud_key", null).hold("get_cloud_stt");
    let resolved = false;
    const done = state().setActiveKey("k2").then(() => (resolved = true));
    await flushPromises();
    expect(resolved).toBe(false);
    bridge.heldFor("get_cloud_stt")[0].resolve({ ...cloud, activeKeyId: "k2" });
    await done;
    expect(state().cloudStt?.activeKeyId).toBe("k2");
  });

  it("two overlapping gain changes end with the one whose reply came last", async () => {
    bridge.hold("set_mic_gain");
    const a = state().setMicGain(2);
    const b = state().setMicGain(3);
    const [first, second] = bridge.heldFor("set_mic_gain");
    second.resolve(null);
    await b;
    first.resolve(null);
    await a;
    expect(state().micGain).toBe(2);
    expect(state().appSettings?.micGain).toBe(2);
  });

  it("a progress report that beats the download reply is not set back to 0", async () => {
    await state().load();
    bridge.hold("download_model");
    const done = state().downloadModel("small-q5_1");
    bridge.emit("model-download-progress", { modelId: "small-q5_1", percent: 12, downloadedBytes: 12, totalBytes: 100 });
    bridge.heldFor("download_model")[0].resolve(null);
    await done;
    expect(state().downloadProgress["small-q5_1"]).toBe(12);
    expect(state().error).toBeNull();
  });

  it("downloadModel starts a second download of a model from 0", async () => {
    store.setState({ downloadProgress: { "small-q5_1": 100, "base-q5_1": 55 } });
    bridge.answer("download_model", null);
    await state().downloadModel("small-q5_1");
    expect(state().downloadProgress).toEqual({ "small-q5_1": 0, "base-q5_1": 55 });
  });
});

describe("set", () => {
  it("a function that returns the state itself changes nothing and calls nobody", () => {
    const listener = vi.fn();
    store.subscribe(listener);
    store.setState((s) => s);
    expect(listener).not.toHaveBeenCalled();
    store.setState({ micLevel: 0.5 });
    expect(listener).toHaveBeenCalledOnce();
  });
});
