// The window's one state store: what the page knows about the backend, the
// loaders that fetch it, the reactions to the backend's events and the
// actions that change something. Every command goes through ./shell.

import { createStore, type StoreApi } from "zustand/vanilla";
import { currentWindowLabel, invoke, listen } from "./shell";
import type {
  AppInfo,
  AudioDevice,
  AudioLevel,
  CloudSttSettings,
  DayStats,
  DownloadProgress,
  HistoryEntry,
  ModelIdPayload,
  NewCloudKey,
  OverlayState,
  ReasonPayload,
  RecordingInfo,
  Settings,
  ShortcutSetting,
  SttStatus,
  Substitution,
  TranscriptionResult,
} from "./types";

export interface UiData {
  appInfo: AppInfo | null;
  defaultShortcut: string;
  shortcutPressedAt: number | null;
  /** Why no global shortcut works now (the backend's sentence), or null while one is registered. */
  shortcutWarning: string | null;
  initialized: boolean;
  error: string | null;
  devices: AudioDevice[];
  selectedDevice: string | null;
  micLevel: number;
  micTesting: boolean;
  recordingActive: boolean;
  lastRecording: RecordingInfo | null;
  sttStatus: SttStatus | null;
  downloadProgress: Record<string, number>;
  lastTranscription: TranscriptionResult | null;
  transcriptionError: string | null;
  transcriptionSkipped: string | null;
  language: string;
  micGain: number;
  appSettings: Settings | null;
  modelLoading: string | null;
  /** How many entries the history page's list holds; null while no page has counted them. */
  historyTotal: number | null;
  /**
   * The entries of that list near the page's view, by page number (page n
   * holds the entries from n * HISTORY_PAGE on, newest first). Only the pages
   * around what the page shows are kept: a long history is never all here.
   */
  historyPages: Record<number, HistoryEntry[]>;
  /** Why the list asked for last could not be read; its entries are gone with it. */
  historyError: string | null;
  stats: DayStats | null;
  dictionary: string[];
  substitutions: Substitution[];
  cloudStt: CloudSttSettings | null;
  /** A run of `load` has ended (the loading screen offers a retry from then on). */
  loadFinished: boolean;
}

export interface UiActions {
  load(): Promise<void>;
  loadSettings(): Promise<void>;
  loadLanguage(): Promise<void>;
  loadMicGain(): Promise<void>;
  loadDevices(): Promise<void>;
  loadSttStatus(): Promise<void>;
  loadStats(): Promise<void>;
  /** Counts the list for this filter and reads the pages in view; the page calls it when shown and per search. */
  loadHistory(search?: string | null, favoritesOnly?: boolean | null): Promise<void>;
  /** The history page shows the entries `first` to `last` (indices of its list): reads what is missing, drops what is far. */
  showHistoryRange(first: number, last: number): void;
  /** The history page went away: its list is dropped and no longer reloaded. */
  releaseHistory(): void;
  loadDictionary(): Promise<void>;
  loadSubstitutions(): Promise<void>;
  loadCloudStt(): Promise<void>;
  loadShortcutWarning(): Promise<void>;

  startMicTest(): Promise<void>;
  stopMicTest(): Promise<void>;
  downloadModel(modelId: string): Promise<void>;
  loadModel(modelId: string): Promise<void>;
  setLanguage(language: string): Promise<void>;
  setMicGain(gain: number): Promise<void>;
  setTheme(theme: string): Promise<void>;
  setRecordMode(mode: string): Promise<void>;
  setVadSensitivity(sensitivity: number): Promise<void>;
  setSoundFeedback(enabled: boolean): Promise<void>;
  /** The one action that hands its failure on: rejects with the backend's sentence. */
  setShortcut(shortcut: ShortcutSetting): Promise<void>;
  setOnboardingDone(done: boolean): Promise<void>;
  toggleFavorite(id: number): Promise<void>;
  deleteEntry(id: number): Promise<void>;
  updateEntryText(id: number, text: string): Promise<void>;
  /** Resolves with nothing once copied, or with the failure's text (logged too). */
  copyText(text: string): Promise<string | undefined>;
  /** Resolves with nothing once written, or with the failure's text (recorded too). */
  exportHistory(format: string): Promise<string | undefined>;
  addDictionaryWord(word: string): Promise<void>;
  removeDictionaryWord(word: string): Promise<void>;
  addSubstitution(from: string, to: string): Promise<void>;
  removeSubstitution(from: string): Promise<void>;
  toggleRecording(): Promise<void>;
  setCloudEnabled(enabled: boolean): Promise<void>;
  addCloudKey(key: NewCloudKey): Promise<void>;
  removeCloudKey(id: string): Promise<void>;
  setActiveKey(id: string): Promise<void>;
  setBackupKey(id: string | null): Promise<void>;
}

export type UiState = UiData & UiActions;
export type UiStore = StoreApi<UiState>;

export const initialData: UiData = {
  appInfo: null,
  defaultShortcut: "Ctrl+Alt+Space",
  shortcutPressedAt: null,
  shortcutWarning: null,
  initialized: false,
  error: null,
  devices: [],
  selectedDevice: null,
  micLevel: 0,
  micTesting: false,
  recordingActive: false,
  lastRecording: null,
  sttStatus: null,
  downloadProgress: {},
  lastTranscription: null,
  transcriptionError: null,
  transcriptionSkipped: null,
  language: "pt",
  micGain: 1,
  appSettings: null,
  modelLoading: null,
  historyTotal: null,
  historyPages: {},
  historyError: null,
  stats: null,
  dictionary: [],
  substitutions: [],
  cloudStt: null,
  loadFinished: false,
};

/** A failure as the user reads it: the backend's sentence unchanged, else the error's own text. */
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

const SETTINGS_RETRY_MS = 600;

/** Entries per read of the history list. */
export const HISTORY_PAGE = 50;
// Pages kept beyond those in view, on each side.
const HISTORY_PAGES_AROUND = 2;

/** The entry at `index` of the history list, when its page is here. */
export function historyEntryAt(pages: Record<number, HistoryEntry[]>, index: number): HistoryEntry | undefined {
  return pages[Math.floor(index / HISTORY_PAGE)]?.[index % HISTORY_PAGE];
}

function pagesBetween(first: number, last: number): number[] {
  const pages: number[] = [];
  for (let p = Math.floor(Math.max(0, first) / HISTORY_PAGE); p <= Math.floor(Math.max(0, last) / HISTORY_PAGE); p++)
    pages.push(p);
  return pages;
}

// The overlay window shows the dictation card alone: its store neither keeps
// the history and the statistics nor starts the load of a downloaded model,
// which the main window's store does once for both.
function inOverlayWindow(): boolean {
  try {
    return currentWindowLabel() === "overlay";
  } catch {
    return false;
  }
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** What a store tells its page as `load` goes. */
export interface LoadHooks {
  /** `load` has sent its settings request (its first two stages are done). */
  settingsAsked?: () => void;
}

/** Creates a store with its initial state; each page (window) holds one. */
export function createUiStore(hooks: LoadHooks = {}): UiStore {
  return createStore<UiState>()((set, get) => {
    const record = (failure: unknown) => set({ error: failureText(failure) });
    const logged = (line: string, failure: unknown) => console.error(line, failure);

    // Failure kinds of the actions: console line and `error` (C+R), `error`
    // only (R), console only (C).
    const cr = (line: string) => (failure: unknown) => {
      logged(line, failure);
      record(failure);
    };
    const r = record;
    const c = (line: string) => (failure: unknown) => logged(line, failure);

    const patchSettings = <K extends keyof Settings>(key: K, value: Settings[K]) =>
      set((s) => (s.appSettings ? { appSettings: { ...s.appSettings, [key]: value } } : s));

    // The history filter of the page that asked last; the store's own reloads
    // reuse it so that a favourites view is not refilled with every entry.
    let historyFilter = { search: "", favoritesOnly: false };
    // What the history page shows, while it is open.
    let historyOpen = false;
    let historyRange: [number, number] = [0, 0];
    // Each count-and-read bumps the generation; a reply of an older one is
    // dropped, so the list is always that of the last filter asked for.
    let historyGeneration = 0;
    const pagesAsked = new Set<number>();
    // A list that could not be read is shown as no list at all, with the
    // failure's text: the entries of another query must not stand under it.
    const historyFailed = (generation: number, failure: unknown) => {
      logged("[murenta] falha ao carregar histórico:", failure);
      if (generation !== historyGeneration) return;
      pagesAsked.clear();
      shownFilter = null;
      set({ historyPages: {}, historyTotal: 0, historyError: failureText(failure) });
    };
    const readPage = (filter: typeof historyFilter, page: number) =>
      invoke<HistoryEntry[]>("get_history", { ...filter, offset: page * HISTORY_PAGE, limit: HISTORY_PAGE });

    // Reads the pages in view that are neither here nor on their way.
    const fillHistoryRange = () => {
      if (!historyOpen || get().historyTotal === null) return;
      const generation = historyGeneration;
      const filter = historyFilter;
      for (const page of pagesBetween(...historyRange)) {
        if (get().historyPages[page] || pagesAsked.has(page)) continue;
        pagesAsked.add(page);
        readPage(filter, page).then((entries) => {
          if (generation !== historyGeneration) return;
          pagesAsked.delete(page);
          set((s) => ({ historyPages: { ...s.historyPages, [page]: entries } }));
        }, (failure) => historyFailed(generation, failure));
      }
    };

    // Reads the pages in view and shows them, then counts the list: counting
    // a long list takes longer than reading its first page. A reload of the
    // list shown keeps its count meanwhile; another filter's has none.
    let shownFilter: typeof historyFilter | null = null;
    const countAndRead = async () => {
      const generation = ++historyGeneration;
      const filter = historyFilter;
      const sameList =
        shownFilter?.search === filter.search && shownFilter?.favoritesOnly === filter.favoritesOnly;
      const pages = pagesBetween(...historyRange);
      pagesAsked.clear();
      for (const page of pages) pagesAsked.add(page);
      const reading = Promise.all(pages.map((page) => readPage(filter, page)));
      const counting = invoke<number>("count_history", filter);
      counting.catch(() => undefined);
      try {
        const read = await reading;
        if (generation !== historyGeneration) return;
        pagesAsked.clear();
        const historyPages: Record<number, HistoryEntry[]> = {};
        pages.forEach((page, i) => {
          if (read[i].length > 0) historyPages[page] = read[i];
        });
        set(sameList ? { historyPages, historyError: null } : { historyPages, historyTotal: null, historyError: null });
        shownFilter = filter;
        const total = await counting;
        if (generation !== historyGeneration) return;
        set({ historyTotal: total });
        fillHistoryRange();
      } catch (failure) {
        historyFailed(generation, failure);
      }
    };
    // The store's own reloads only concern an open history page.
    const reloadHistory = () => {
      if (historyOpen) void countAndRead();
    };

    // Progress reports seen per model: a `download_model` reply that comes
    // after the first report must not set the bar back to 0.
    const progressEvents: Record<string, number> = {};
    let loadsRunning = 0;

    const reactions: Array<[string, (payload: unknown) => void]> = [
      [
        "record-shortcut",
        () => {
          console.log("[murenta] evento record-shortcut recebido no frontend");
          set({ shortcutPressedAt: Date.now() });
        },
      ],
      ["audio-level", (p) => set({ micLevel: (p as AudioLevel).level })],
      [
        "recording-stopped",
        (p) => set({ lastRecording: p as RecordingInfo, recordingActive: false }),
      ],
      ["overlay-state", (p) => set({ recordingActive: (p as OverlayState).visible })],
      [
        "model-download-progress",
        (p) => {
          const { modelId, percent } = p as DownloadProgress;
          progressEvents[modelId] = (progressEvents[modelId] ?? 0) + 1;
          set((s) => ({ downloadProgress: { ...s.downloadProgress, [modelId]: percent } }));
          if (percent >= 100) {
            void get().loadSttStatus();
            if (!inOverlayWindow()) void get().loadModel(modelId);
          }
        },
      ],
      [
        "model-download-error",
        (p) => {
          // The payload names no model: every download still below 100 has
          // ended, or its bar would stay stuck with no way to start it again.
          set((s) => {
            const running = Object.entries(s.downloadProgress).filter(([, v]) => v < 100);
            const next: Partial<UiData> = { transcriptionError: (p as ReasonPayload).reason };
            if (running.length > 0) {
              const progress = { ...s.downloadProgress };
              for (const [id] of running) delete progress[id];
              next.downloadProgress = progress;
            }
            return next;
          });
          void get().loadSttStatus();
        },
      ],
      [
        "transcription-result",
        (p) =>
          set({
            lastTranscription: p as TranscriptionResult,
            transcriptionError: null,
            transcriptionSkipped: null,
          }),
      ],
      ["transcription-failed", (p) => set({ transcriptionError: (p as ReasonPayload).reason })],
      [
        "transcription-skipped",
        (p) => set({ transcriptionSkipped: (p as ReasonPayload).reason }),
      ],
      [
        "stt-status-changed",
        () => {
          set({ modelLoading: null });
          void get().loadSttStatus();
        },
      ],
      ["model-loading", (p) => set({ modelLoading: (p as ModelIdPayload).modelId })],
      [
        "model-loading-error",
        () => {
          set({ modelLoading: null });
          void get().loadSttStatus();
        },
      ],
      [
        "history-updated",
        () => {
          if (inOverlayWindow()) return;
          reloadHistory();
          void get().loadStats();
        },
      ],
      // Also sent when the saved shortcut could not be registered.
      [
        "shortcut-changed",
        () => {
          if (!inOverlayWindow()) void get().loadShortcutWarning();
        },
      ],
    ];

    // Each event is listened to once per page: a repeated `load` (the retry
    // button, strict mode's double mount) only registers what an earlier run
    // did not reach, so no reaction ever runs twice for one event.
    let registered = 0;
    let registering: Promise<void> | null = null;
    const registerListeners = (): Promise<void> => {
      if (registering) return registering;
      registering = (async () => {
        try {
          while (registered < reactions.length) {
            const [event, reaction] = reactions[registered];
            await listen(event, (e) => reaction(e.payload));
            registered += 1;
          }
        } catch (failure) {
          logged("[murenta] falha ao registrar listeners:", failure);
          record(failure);
        } finally {
          registering = null;
        }
      })();
      return registering;
    };

    const loadIdentity = async () => {
      try {
        const [appInfo, defaultShortcut] = await Promise.all([
          invoke<AppInfo>("get_app_info"),
          invoke<string>("get_default_shortcut"),
        ]);
        set({ appInfo, defaultShortcut, initialized: true, error: null });
      } catch (failure) {
        logged("[murenta] falha ao carregar dados iniciais:", failure);
        record(failure);
      }
    };

    // A loader that replaces one field and leaves `error` alone on failure.
    const fetchInto =
      <K extends keyof UiData>(cmd: string, field: K, line: string) =>
      async () => {
        try {
          const value = await invoke<UiData[K]>(cmd);
          set({ [field]: value } as unknown as Partial<UiData>);
        } catch (failure) {
          logged(line, failure);
        }
      };

    return {
      ...initialData,

      load: async () => {
        loadsRunning += 1;
        set({ loadFinished: false });
        await loadIdentity();
        await registerListeners();
        const s = get();
        const settings = s.loadSettings();
        hooks.settingsAsked?.();
        await settings;
        await s.loadLanguage();
        await s.loadMicGain();
        await s.loadDevices();
        await s.loadSttStatus();
        // The history is read by its page when shown, never whole.
        if (!inOverlayWindow()) await s.loadStats();
        await s.loadDictionary();
        await s.loadSubstitutions();
        await s.loadCloudStt();
        // The start-up's refusal was told before this page listened.
        if (!inOverlayWindow()) await s.loadShortcutWarning();
        loadsRunning -= 1;
        if (loadsRunning === 0) set({ loadFinished: true });
      },

      // One retry after a pause before the failure is shown.
      loadSettings: async () => {
        const fetchSettings = async () =>
          set({ appSettings: await invoke<Settings>("get_settings"), error: null });
        try {
          return await fetchSettings();
        } catch (failure) {
          logged("[murenta] falha ao obter configurações (retry):", failure);
        }
        await delay(SETTINGS_RETRY_MS);
        await fetchSettings().catch(cr("[murenta] falha ao obter configurações:"));
      },

      loadLanguage: fetchInto("get_language", "language", "[murenta] falha ao obter idioma:"),
      loadMicGain: fetchInto("get_mic_gain", "micGain", "[murenta] falha ao obter ganho:"),

      loadDevices: async () => {
        try {
          const devices = await invoke<AudioDevice[]>("list_audio_devices");
          set((s) => ({
            devices,
            selectedDevice:
              s.selectedDevice ??
              devices.find((d) => d.isDefault)?.name ??
              devices[0]?.name ??
              null,
            error: null,
          }));
        } catch (failure) {
          cr("[murenta] falha ao listar dispositivos:")(failure);
        }
      },

      loadSttStatus: async () => {
        try {
          set({ sttStatus: await invoke<SttStatus>("get_stt_status"), error: null });
        } catch (failure) {
          cr("[murenta] falha ao obter status STT:")(failure);
        }
      },

      loadStats: fetchInto("get_stats", "stats", "[murenta] falha ao carregar stats:"),

      loadHistory: (search, favoritesOnly) => {
        historyFilter = { search: search ?? "", favoritesOnly: favoritesOnly ?? false };
        historyOpen = true;
        return countAndRead();
      },

      showHistoryRange: (first, last) => {
        if (first === historyRange[0] && last === historyRange[1]) return;
        historyRange = [first, last];
        const pages = pagesBetween(first, last);
        const low = pages[0] - HISTORY_PAGES_AROUND;
        const high = pages[pages.length - 1] + HISTORY_PAGES_AROUND;
        set((s) => {
          const far = Object.keys(s.historyPages).filter((p) => Number(p) < low || Number(p) > high);
          if (far.length === 0) return s;
          const historyPages = { ...s.historyPages };
          for (const p of far) delete historyPages[Number(p)];
          return { historyPages };
        });
        fillHistoryRange();
      },

      releaseHistory: () => {
        historyOpen = false;
        shownFilter = null;
        historyRange = [0, 0];
        historyGeneration += 1;
        pagesAsked.clear();
        set({ historyTotal: null, historyPages: {}, historyError: null });
      },

      loadDictionary: fetchInto(
        "get_dictionary",
        "dictionary",
        "[murenta] falha ao carregar dicionário:",
      ),
      loadSubstitutions: fetchInto(
        "get_substitutions",
        "substitutions",
        "[murenta] falha ao carregar substituições:",
      ),
      loadCloudStt: fetchInto(
        "get_cloud_stt",
        "cloudStt",
        "[murenta] falha ao obter configurações de nuvem:",
      ),
      loadShortcutWarning: fetchInto(
        "get_shortcut_warning",
        "shortcutWarning",
        "[murenta] falha ao obter o estado do atalho:",
      ),

      startMicTest: () =>
        invoke("start_mic_test", { deviceName: get().selectedDevice ?? null }).then(
          () => set({ micTesting: true, error: null }),
          cr("[murenta] falha ao testar microfone:"),
        ),

      stopMicTest: () =>
        invoke("stop_mic_test", {}).then(
          () => set({ micTesting: false, micLevel: 0 }),
          cr("[murenta] falha ao parar teste:"),
        ),

      downloadModel: (modelId) => {
        const seen = progressEvents[modelId] ?? 0;
        return invoke("download_model", { modelId }).then(
          () =>
            set((s) =>
              (progressEvents[modelId] ?? 0) === seen
                ? { downloadProgress: { ...s.downloadProgress, [modelId]: 0 }, error: null }
                : { error: null },
            ),
          cr("[murenta] falha ao baixar modelo:"),
        );
      },

      loadModel: (modelId) =>
        invoke("load_model", { modelId }).then(
          () => undefined,
          cr("[murenta] falha ao carregar modelo:"),
        ),

      setLanguage: (language) =>
        invoke("set_language", { language }).then(
          () => set({ language }),
          cr("[murenta] falha ao definir idioma:"),
        ),

      setMicGain: (gain) =>
        invoke("set_mic_gain", { gain }).then(
          () =>
            set((s) => ({
              micGain: gain,
              appSettings: s.appSettings ? { ...s.appSettings, micGain: gain } : s.appSettings,
            })),
          cr("[murenta] falha ao definir ganho:"),
        ),

      setTheme: (theme) =>
        invoke("set_theme", { theme }).then(() => patchSettings("theme", theme), r),
      setRecordMode: (mode) =>
        invoke("set_record_mode", { mode }).then(() => patchSettings("recordMode", mode), r),
      setVadSensitivity: (sensitivity) =>
        invoke("set_vad_sensitivity", { sensitivity }).then(
          () => patchSettings("vadSensitivity", sensitivity),
          r,
        ),
      setSoundFeedback: (enabled) =>
        invoke("set_sound_feedback", { enabled }).then(
          () => patchSettings("soundFeedback", enabled),
          r,
        ),

      setShortcut: async (shortcut) => {
        let label: string;
        try {
          label = await invoke<string>("set_shortcut", { shortcut });
        } catch (failure) {
          record(failure);
          // A refusal may also have lost the old shortcut.
          void get().loadShortcutWarning();
          throw failure;
        }
        set((s) => ({
          appSettings: s.appSettings ? { ...s.appSettings, shortcut } : s.appSettings,
          defaultShortcut: label,
          shortcutWarning: null,
        }));
      },

      setOnboardingDone: (done) =>
        invoke("set_onboarding_done", { done }).then(
          () => patchSettings("onboardingDone", done),
          r,
        ),

      toggleFavorite: (id) => invoke("toggle_favorite", { id }).then(reloadHistory, r),
      deleteEntry: (id) =>
        invoke("delete_history_entry", { id }).then(() => {
          reloadHistory();
          void get().loadStats();
        }, r),
      updateEntryText: (id, text) =>
        invoke("update_history_text", { id, text }).then(reloadHistory, r),
      // These two tell their caller how it went, so that a page confirms
      // only what really happened.
      copyText: (text) =>
        invoke("copy_to_clipboard", { text }).then(
          () => undefined,
          (failure: unknown) => {
            c("[murenta] falha ao copiar:")(failure);
            return failureText(failure);
          },
        ),
      exportHistory: (format) =>
        invoke("export_history", { format }).then(
          () => undefined,
          (failure: unknown) => {
            r(failure);
            return failureText(failure);
          },
        ),

      addDictionaryWord: (word) =>
        invoke("add_dictionary_word", { word }).then(() => void get().loadDictionary(), r),
      removeDictionaryWord: (word) =>
        invoke("remove_dictionary_word", { word }).then(() => void get().loadDictionary(), r),
      addSubstitution: (from, to) =>
        invoke("add_substitution", { from, to }).then(() => void get().loadSubstitutions(), r),
      removeSubstitution: (from) =>
        invoke("remove_substitution", { from }).then(() => void get().loadSubstitutions(), r),

      toggleRecording: () =>
        invoke<boolean>("toggle_recording", {}).then(
          (running) => set({ recordingActive: running }),
          r,
        ),

      setCloudEnabled: (enabled) =>
        invoke("set_cloud_stt_enabled", { enabled }).then(
          () => set((s) => (s.cloudStt ? { cloudStt: { ...s.cloudStt, enabled } } : s)),
          r,
        ),
      addCloudKey: (key) =>
        invoke("add_cloud_key", {
          label: key.label,
          provider: key.provider,
          apiKey: key.apiKey,
          baseUrl: key.baseUrl,
          model: key.model,
        }).then(() => get().loadCloudStt(), r),
      removeCloudKey: (id) =>
        invoke("remove_cloud_key", { id }).then(() => get().loadCloudStt(), r),
      setActiveKey: (id) =>
        invoke("set_active_cloud_key", { id }).then(() => get().loadCloudStt(), r),
      setBackupKey: (id) =>
        invoke("set_backup_cloud_key", { id }).then(() => get().loadCloudStt(), r),
    };
  });
}

let firstSettingsAsk: () => void = () => {};
/** Resolves once this page's store has first asked for the settings. */
export const settingsAsked = new Promise<void>((resolve) => (firstSettingsAsk = resolve));

/** This page's store. */
export const uiStore: UiStore = createUiStore({ settingsAsked: () => firstSettingsAsk() });

