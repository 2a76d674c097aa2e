import { useRef, useState, type FormEvent } from "react";
import { useUiStore } from "../useUiStore";
import { Cloud, Plus, Trash2 } from "../icons";
import { fieldClass } from "./derived";
import { Card, RemoveButton } from "./parts";

export interface CloudProviderPreset {
  label: string;
  baseUrl: string;
  model: string;
  models: string[];
}

/** The providers the key form offers, in the order of its list. */
export const cloudProviderPresets: Record<string, CloudProviderPreset> = {
  openai: {
    label: "OpenAI (GPT)",
    baseUrl: "https://api.openai.com/v1",
    model: "whisper-1",
    models: ["whisper-1", "gpt-4o-mini-transcribe", "gpt-4o-transcribe"],
  },
  groq: {
    label: "Groq",
    baseUrl: "https://api.groq.com/openai/v1",
    model: "whisper-large-v3-turbo",
    models: ["whisper-large-v3-turbo", "whisper-large-v3"],
  },
  grok: {
    label: "Grok (xAI)",
    baseUrl: "https://api.x.ai/v1",
    model: "whisper-large-v3",
    models: ["whisper-large-v3", "whisper-large-v3-turbo"],
  },
  openrouter: {
    label: "OpenRouter",
    baseUrl: "https://openrouter.ai/api/v1",
    model: "openai/whisper-1",
    models: ["openai/whisper-1", "openai/whisper-large-v3-turbo", "x-ai/whisper-large-v3-turbo"],
  },
  google: {
    label: "Google (Gemini)",
    baseUrl: "https://generativelanguage.googleapis.com/v1beta",
    model: "gemini-2.0-flash",
    models: ["gemini-2.0-flash", "gemini-1.5-flash", "gemini-2.5-flash"],
  },
  custom: { label: "Personalizado", baseUrl: "", model: "", models: [] },
};

const INITIAL_PROVIDER = "groq";

/**
 * The add-key form's fields but the secret. The settings page owns it, so that
 * switching cloud transcription off and on keeps what the form held. The API
 * key itself lives only in its masked field, never in React state or a DOM
 * attribute.
 */
export interface CloudKeyForm {
  provider: string;
  label: string;
  baseUrl: string;
  model: string;
}

export function useCloudKeyForm() {
  return useState<CloudKeyForm>(() => ({
    provider: INITIAL_PROVIDER,
    label: "",
    baseUrl: cloudProviderPresets[INITIAL_PROVIDER].baseUrl,
    model: cloudProviderPresets[INITIAL_PROVIDER].model,
  }));
}

function providerLabel(provider: string): string {
  return Object.hasOwn(cloudProviderPresets, provider) ? cloudProviderPresets[provider].label : provider;
}

export function CloudKeysSection({
  form,
  setForm,
}: {
  form: CloudKeyForm;
  setForm: (update: (f: CloudKeyForm) => CloudKeyForm) => void;
}) {
  const cloudStt = useUiStore((s) => s.cloudStt);
  const setCloudEnabled = useUiStore((s) => s.setCloudEnabled);
  const addCloudKey = useUiStore((s) => s.addCloudKey);
  const removeCloudKey = useUiStore((s) => s.removeCloudKey);
  const setActiveKey = useUiStore((s) => s.setActiveKey);
  const setBackupKey = useUiStore((s) => s.setBackupKey);
  const apiKeyField = useRef<HTMLInputElement>(null);
  const enabled = cloudStt?.enabled === true;
  const keys = cloudStt?.keys ?? [];
  const preset = cloudProviderPresets[form.provider] ?? cloudProviderPresets.custom;

  const chooseProvider = (provider: string) => {
    const chosen = cloudProviderPresets[provider] ?? cloudProviderPresets.custom;
    setForm((f) => ({ ...f, provider, baseUrl: chosen.baseUrl, model: chosen.model }));
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const field = apiKeyField.current;
    const apiKey = field?.value ?? "";
    const { label, provider, baseUrl, model } = form;
    try {
      await addCloudKey({ label, provider, apiKey, baseUrl, model });
    } finally {
      if (field) field.value = "";
      setForm((f) => ({ ...f, label: "" }));
    }
  };

  return (
    <Card
      icon={Cloud}
      title="Transcrição via API (opcional)"
      aside={
        <label className="ml-auto flex items-center gap-1.5 text-[11px] text-zinc-400">
          <input
            type="checkbox"
            className="size-3.5 accent-indigo-500"
            checked={enabled}
            onChange={(e) => void setCloudEnabled(e.target.checked)}
          />
          Ativada
        </label>
      }
    >
      <p className="mb-3 text-[10px] leading-relaxed text-zinc-500">
        Use chaves de API <b>suas</b> (OpenAI, Groq, Grok, OpenRouter ou Google) para transcrição rápida na nuvem.
        Desativada por padrão — 100% local. Ao ativar, o áudio será enviado ao provedor escolhido.
      </p>
      {/* Hidden rather than unmounted while off: the typed API key lives only
          in its field, and switching off and on again must keep it. */}
      <div hidden={!enabled}>
        <form className="flex flex-col gap-2" onSubmit={(e) => void submit(e)}>
          <div className="grid grid-cols-2 gap-2">
            <select
              aria-label="Provedor"
              className={`pr-7 h-8 min-w-0 ${fieldClass}`}
              value={form.provider}
              onChange={(e) => chooseProvider(e.target.value)}
            >
              {Object.entries(cloudProviderPresets).map(([id, p]) => (
                <option key={id} value={id}>
                  {p.label}
                </option>
              ))}
            </select>
            <input
              aria-label="Nome"
              className={`h-8 min-w-0 ${fieldClass}`}
              placeholder="Nome (ex: Minha chave Groq)"
              value={form.label}
              onChange={(e) => {
                const label = e.target.value;
                setForm((f) => ({ ...f, label }));
              }}
            />
          </div>
          <input
            ref={apiKeyField}
            type="password"
            aria-label="Chave de API"
            required
            autoComplete="off"
            spellCheck={false}
            className={`h-8 font-mono ${fieldClass}`}
            placeholder="Cole sua chave de API"
          />
          {form.provider === "custom" && (
            <input
              aria-label="Base URL"
              className={`h-8 ${fieldClass}`}
              placeholder="Base URL (ex: https://api.exemplo.com/v1)"
              value={form.baseUrl}
              onChange={(e) => {
                const baseUrl = e.target.value;
                setForm((f) => ({ ...f, baseUrl }));
              }}
            />
          )}
          <input
            aria-label="Modelo"
            list="model-suggestions"
            className={`h-8 font-mono ${fieldClass}`}
            placeholder="Modelo (ex: whisper-large-v3-turbo)"
            value={form.model}
            onChange={(e) => {
              const model = e.target.value;
              setForm((f) => ({ ...f, model }));
            }}
          />
          <datalist id="model-suggestions">
            {preset.models.map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
          <button
            type="submit"
            className="flex h-8 items-center justify-center gap-1.5 rounded-md bg-indigo-500 text-xs font-medium text-white transition-colors hover:bg-indigo-400"
          >
            <Plus className="size-3.5" />
            Adicionar chave
          </button>
        </form>
        {keys.length > 0 && (
          <div className="mt-3 flex flex-col gap-2">
            {keys.map((key) => {
              const inUse = key.id === cloudStt?.activeKeyId;
              return (
                <div
                  key={key.id}
                  data-testid="cloud-key"
                  className="rounded-md border border-zinc-800 bg-zinc-900 px-2.5 py-2"
                >
                  <div className="flex items-center gap-2">
                    <span className="min-w-0 truncate text-xs font-medium text-zinc-200">{key.label}</span>
                    <span className="shrink-0 rounded-full bg-zinc-800 px-2 py-0.5 text-[10px] text-zinc-400">
                      {providerLabel(key.provider)}
                    </span>
                    {!key.healthy && key.lastError !== "" && key.lastError != null && (
                      <span className="min-w-0 truncate text-[10px] text-red-400" title={key.lastError}>
                        falha
                      </span>
                    )}
                    <RemoveButton
                      label="Remover chave"
                      className="ml-auto shrink-0"
                      onClick={() => void removeCloudKey(key.id)}
                    >
                      <Trash2 className="size-3.5" />
                    </RemoveButton>
                  </div>
                  <div className="mt-1.5 flex items-center gap-3 text-[10px] text-zinc-400">
                    <label className="flex items-center gap-1.5">
                      <input
                        type="radio"
                        name="active-key"
                        className="size-3 accent-indigo-500"
                        checked={inUse}
                        onChange={() => void setActiveKey(key.id)}
                      />
                      Em uso
                    </label>
                    <label className={`flex items-center gap-1.5 ${inUse ? "opacity-40" : ""}`}>
                      <input
                        type="checkbox"
                        className="size-3 accent-indigo-500"
                        checked={key.id === cloudStt?.backupKeyId}
                        disabled={inUse}
                        onChange={(e) => void setBackupKey(e.target.checked ? key.id : null)}
                      />
                      Backup
                    </label>
                  </div>
                </div>
              );
            })}
            <p className="text-[10px] text-zinc-500">
              Backup: se a chave "em uso" falhar, o Murenta tenta a de backup automaticamente. Se todas falharem, usa
              o Whisper local.
            </p>
          </div>
        )}
      </div>
    </Card>
  );
}
