import type { CloudSttSettings, SttStatus } from "../types";

/** A transcription engine can run: an installed or loaded model, or a cloud key in use. */
export function isEngineAvailable(
  sttStatus: SttStatus | null,
  cloudStt: CloudSttSettings | null,
): boolean {
  const local = !!sttStatus?.models?.some((m) => m.installed || m.loaded);
  const cloud = !!cloudStt?.enabled && cloudStt.activeKeyId != null;
  return local || cloud;
}

/** A live level (normally 0 to 1) as a whole percentage, capped at 100. */
export function levelPercent(level: number): number {
  return Math.min(100, Math.round(level * 100));
}

/** One decimal with a full stop: 3.4, 12.0. */
export function oneDecimal(value: number): string {
  return Number(value).toFixed(1);
}

/** A download runs while its progress entry exists and is below 100. */
export function downloadRunning(progress: Record<string, number>, modelId: string): boolean {
  const value = progress[modelId];
  return value !== undefined && value < 100;
}

/** The product's one-line tagline (welcome step, "Sobre"). */
export const productTagline = "Da voz ao texto, em qualquer aplicativo.";

/** The shared look of text fields and choice lists, 32 px high unless told. */
export const fieldClass =
  "rounded-md border border-zinc-700/60 bg-zinc-800/50 px-2 text-xs text-zinc-200 outline-none focus:border-indigo-500";
