import { useLayoutEffect, useRef, type RefObject } from "react";
import { focusFell, focusFirstControl } from "../focus";
import { useUiStore } from "../useUiStore";
import type { ModelInfo } from "../types";
import { Bot, Download, LoaderCircle } from "../icons";
import { downloadRunning, fieldClass } from "./derived";
import { Card, cardClass, FillBar } from "./parts";

export const languageChoices: ReadonlyArray<readonly [string, string]> = [
  ["auto", "Automático (mais lento)"],
  ["pt", "Português (Brasil) — recomendado"],
  ["en", "English"],
  ["es", "Español"],
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["it", "Italiano"],
  ["ja", "日本語"],
  ["ko", "한국어"],
  ["zh", "中文"],
];

type Slot = { element: RefObject<HTMLDivElement | null>; held: RefObject<boolean> };

function StateControl({ model, slot }: { model: ModelInfo; slot: Slot }) {
  // After each change of the control: a focus that the one before held goes
  // to the control in its place, or to the row's state itself.
  useLayoutEffect(() => {
    const root = slot.element.current;
    if (!root || !slot.held.current) return;
    // Held by the row itself while no control stood there: the next one takes it.
    if (document.activeElement === root) {
      focusFirstControl(root);
      return;
    }
    if (root.contains(document.activeElement)) return;
    if (!focusFell()) {
      slot.held.current = false;
      return;
    }
    if (!focusFirstControl(root)) root.focus({ preventScroll: true });
  });
  const progress = useUiStore((s) => s.downloadProgress);
  const modelLoading = useUiStore((s) => s.modelLoading);
  const downloadModel = useUiStore((s) => s.downloadModel);
  const loadModel = useUiStore((s) => s.loadModel);

  if (model.installed && model.loaded)
    return (
      <span className="rounded-full bg-indigo-500/10 px-2.5 py-1 text-[10px] font-medium text-indigo-400">em uso</span>
    );
  if (model.installed && modelLoading === model.id)
    return (
      <span className="flex items-center gap-1 text-[10px] text-zinc-400">
        <LoaderCircle className="size-3 animate-spin" />
        Carregando...
      </span>
    );
  if (model.installed)
    return (
      <button
        type="button"
        className="rounded-md border border-zinc-700 px-2.5 py-1 text-[10px] font-medium text-zinc-200 transition-colors hover:bg-zinc-800"
        onClick={() => void loadModel(model.id)}
      >
        Usar
      </button>
    );
  if (downloadRunning(progress, model.id)) {
    const value = progress[model.id];
    return (
      <span className="flex items-center gap-1.5">
        <FillBar
          as="span"
          testId="download-fill"
          trackClass="h-1 w-14 overflow-hidden rounded-full bg-zinc-800"
          fillClass="block h-full rounded-full bg-indigo-400 transition-[width] duration-200"
          percent={value}
        />
        <span className="text-[10px] text-zinc-400 tabular-nums">{`${value}%`}</span>
      </span>
    );
  }
  return (
    <button
      type="button"
      className="flex items-center gap-1 rounded-md bg-indigo-500 px-2.5 py-1 text-[10px] font-medium text-white transition-colors hover:bg-indigo-400"
      onClick={() => void downloadModel(model.id)}
    >
      <Download className="size-3" />
      Baixar
    </button>
  );
}

// A row's control changes as its model goes from download to use (Baixar,
// its progress, Usar, "em uso"): a focus that the control held stays in the
// row.
function StateSlot({ model }: { model: ModelInfo }) {
  const element = useRef<HTMLDivElement>(null);
  const held = useRef(false);
  return (
    <div
      ref={element}
      tabIndex={-1}
      className="shrink-0 rounded-md outline-none focus:outline-2 focus:outline-solid focus:outline-offset-2 focus:outline-indigo-400"
      onFocus={() => {
        held.current = true;
      }}
      onBlur={(event) => {
        const next = event.relatedTarget;
        if (next instanceof Node && !event.currentTarget.contains(next)) held.current = false;
      }}
    >
      <StateControl model={model} slot={{ element, held }} />
    </div>
  );
}

export function ModelsPage() {
  const sttStatus = useUiStore((s) => s.sttStatus);
  const language = useUiStore((s) => s.language);
  const setLanguage = useUiStore((s) => s.setLanguage);
  return (
    <div className="flex h-full flex-col gap-3 p-4">
      <h1 className="text-base font-semibold text-zinc-100">Modelos</h1>
      <p className="text-xs text-zinc-500">
        Modelos de transcrição 100% locais. Menores são mais rápidos; maiores são mais precisos. O download é real
        (HuggingFace) e acontece uma única vez.
      </p>
      <Card icon={Bot} title="Instalados e disponíveis">
        {sttStatus?.models.map((model) => (
          <div
            key={model.id}
            data-testid={`model-${model.id}`}
            className="mb-2 flex items-center gap-3 rounded-md border border-zinc-800 bg-zinc-900 px-3 py-2 last:mb-0"
          >
            <div className="min-w-0 flex-1">
              <div className="truncate text-xs font-medium text-zinc-200">{model.name}</div>
              <div className="text-[10px] text-zinc-500">{model.sizeLabel}</div>
            </div>
            <StateSlot model={model} />
          </div>
        ))}
      </Card>
      <section className={cardClass}>
        <div className="mb-2 text-xs font-medium text-zinc-200">Idioma da transcrição</div>
        <select
          aria-label="Idioma da transcrição"
          className={`pr-7 h-8 w-full ${fieldClass}`}
          value={language}
          onChange={(e) => void setLanguage(e.target.value)}
        >
          {languageChoices.map(([value, text]) => (
            <option key={value} value={value}>
              {text}
            </option>
          ))}
        </select>
        <p className="mt-1.5 text-[10px] text-zinc-500">
          Fixar o idioma elimina o passo de detecção automática — transcrição mais rápida e precisa.
        </p>
      </section>
    </div>
  );
}
