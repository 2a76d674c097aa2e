// The backend's JSON values as the commands and events carry them. The store
// keeps them unchanged, so these types describe the wire, not a view model.

export interface AppInfo {
  name: string;
  version: string;
  os: string;
  arch: string;
}

export interface ShortcutSetting {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  win: boolean;
  key: string;
}

export interface CloudKey {
  id: string;
  label: string;
  provider: string;
  baseUrl: string;
  model: string;
  lastError: string;
  apiKey?: string;
  healthy: boolean;
}

export interface CloudSttSettings {
  enabled: boolean;
  keys: CloudKey[];
  activeKeyId: string | null;
  backupKeyId: string | null;
}

export interface Settings {
  language: string;
  micGain: number;
  theme: string;
  recordMode: string;
  vadSensitivity: number;
  soundFeedback: boolean;
  shortcut: ShortcutSetting;
  onboardingDone: boolean;
  cloudStt: CloudSttSettings;
}

export interface AudioDevice {
  name: string;
  isDefault: boolean;
}

export interface RecordingInfo {
  samples: number;
  durationSecs: number;
}

export interface ModelInfo {
  id: string;
  name: string;
  sizeLabel: string;
  installed: boolean;
  loaded: boolean;
}

export interface SttStatus {
  loadedModel: string | null;
  models: ModelInfo[];
}

export interface TranscriptionResult {
  text: string;
  durationSecs: number;
  inserted: boolean;
  /** Present when the dictation could not be saved in the history: the sentence that says so. */
  historyError?: string;
  /** Present when the text was not inserted: why, and where the text is. */
  insertError?: string;
}

export interface HistoryEntry {
  id: number;
  text: string;
  durationSecs: number;
  language: string;
  model: string;
  favorite: boolean;
  createdAt: string;
}

export interface DayStats {
  todayCount: number;
  todayWords: number;
  todaySeconds: number;
  /** Present while the history cannot be written: the sentence that says why. */
  historyError?: string;
}

export interface Substitution {
  from: string;
  to: string;
}

export interface OverlayState {
  visible: boolean;
  state: string;
}

export interface DownloadProgress {
  modelId: string;
  percent: number;
  downloadedBytes: number;
  totalBytes: number;
}

export interface ReasonPayload {
  reason: string;
}

export interface ModelIdPayload {
  modelId: string;
}

export interface AudioLevel {
  level: number;
}

/** The fields of a new cloud key as the settings page collects them. */
export interface NewCloudKey {
  label: string;
  provider: string;
  apiKey: string;
  baseUrl: string;
  model: string;
}
