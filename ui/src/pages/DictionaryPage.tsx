import { useState, type FormEvent } from "react";
import { useUiStore } from "../useUiStore";
import { ArrowRight, BookOpen, Plus, Sparkles, X } from "../icons";
import { fieldClass } from "./derived";
import { Card, RemoveButton } from "./parts";

const addButton =
  "flex h-8 shrink-0 items-center gap-1 rounded-md bg-indigo-500 px-3 text-xs font-medium text-white transition-colors hover:bg-indigo-400";

/**
 * An add form's fields: it submits them trimmed, only when none is blank,
 * and then clears them.
 */
function useEntryForm(count: number, add: (values: string[]) => void) {
  const [values, setValues] = useState<string[]>(() => Array(count).fill(""));
  const set = (index: number) => (value: string) => setValues((v) => v.map((old, i) => (i === index ? value : old)));
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const trimmed = values.map((v) => v.trim());
    if (trimmed.some((v) => v === "")) return;
    add(trimmed);
    setValues(Array(count).fill(""));
  };
  return { values, set, submit };
}

function EntryField({
  label,
  placeholder,
  value,
  onChange,
}: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <input
      aria-label={label}
      className={`h-8 min-w-0 flex-1 ${fieldClass}`}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

export function DictionaryPage() {
  const dictionary = useUiStore((s) => s.dictionary);
  const substitutions = useUiStore((s) => s.substitutions);
  const addDictionaryWord = useUiStore((s) => s.addDictionaryWord);
  const removeDictionaryWord = useUiStore((s) => s.removeDictionaryWord);
  const addSubstitution = useUiStore((s) => s.addSubstitution);
  const removeSubstitution = useUiStore((s) => s.removeSubstitution);
  const word = useEntryForm(1, ([w]) => void addDictionaryWord(w));
  const pair = useEntryForm(2, ([from, to]) => void addSubstitution(from, to));

  return (
    <div className="flex flex-col gap-3 p-4">
      <div>
        <h1 className="text-base font-semibold text-zinc-100">Dicionário</h1>
        <p className="mt-1 text-xs text-zinc-500">
          Termos personalizados melhoram a transcrição; substituições corrigem o texto automaticamente após a fala.
        </p>
      </div>
      <Card
        icon={BookOpen}
        title="Palavras"
        aside={
          <span className="ml-auto flex items-center gap-1 text-[10px] text-zinc-500">
            <Sparkles className="size-3 text-amber-400" />
            viram "dica" para o Whisper transcrever melhor
          </span>
        }
      >
        <form className="flex gap-2" onSubmit={word.submit}>
          <EntryField
            label="Nova palavra"
            placeholder="Ex: Murenta, OpenCode, ChatGPT..."
            value={word.values[0]}
            onChange={word.set(0)}
          />
          <button type="submit" className={addButton}>
            <Plus className="size-3.5" />
            Adicionar
          </button>
        </form>
        {dictionary.length > 0 && (
          <div className="mt-2.5 flex flex-wrap gap-1.5">
            {dictionary.map((w) => (
              <span
                key={w}
                data-testid="dictionary-word"
                className="flex max-w-full items-center gap-1.5 rounded-full bg-zinc-800 px-2.5 py-1 text-[11px] text-zinc-200"
              >
                <span className="min-w-0 break-words whitespace-pre-wrap">{w}</span>
                <RemoveButton label="Remover palavra" className="shrink-0" onClick={() => void removeDictionaryWord(w)}>
                  <X className="size-3" />
                </RemoveButton>
              </span>
            ))}
          </div>
        )}
      </Card>
      <Card icon={ArrowRight} title="Substituições">
        <form className="flex items-center gap-2" onSubmit={pair.submit}>
          <EntryField
            label="Texto a substituir"
            placeholder="ex: mu renta"
            value={pair.values[0]}
            onChange={pair.set(0)}
          />
          <ArrowRight className="size-3.5 shrink-0 text-zinc-500" />
          <EntryField label="Substituir por" placeholder="ex: Murenta" value={pair.values[1]} onChange={pair.set(1)} />
          <button type="submit" aria-label="Adicionar substituição" className={addButton}>
            <Plus className="size-3.5" />
          </button>
        </form>
        {substitutions.length > 0 && (
          <div className="mt-2.5 flex flex-col gap-1.5">
            {substitutions.map((s) => (
              // Both texts wrap between words; a word breaks only where it is
              // wider than its column. The source keeps its longest word whole
              // up to two fifths of the row, and the replacement takes the
              // rest. Lined up on the first line, however long either grows.
              <div
                key={s.from}
                data-testid="substitution"
                className="flex items-start gap-2 rounded-md bg-zinc-800/70 px-2.5 py-1.5"
              >
                <span className="max-w-[40%] font-mono text-[11px] leading-4 break-words whitespace-pre-wrap text-zinc-300">
                  {s.from}
                </span>
                <ArrowRight className="mt-0.5 size-3 shrink-0 text-zinc-500" />
                <span className="min-w-0 flex-1 font-mono text-[11px] leading-4 break-words whitespace-pre-wrap text-zinc-200">
                  {s.to}
                </span>
                <RemoveButton
                  label="Remover substituição"
                  className="mt-px ml-auto shrink-0"
                  onClick={() => void removeSubstitution(s.from)}
                >
                  <X className="size-3.5" />
                </RemoveButton>
              </div>
            ))}
          </div>
        )}
        <p className="mt-2 text-[10px] text-zinc-500">
          Aplicadas automaticamente em toda transcrição (ignora maiúsculas).
        </p>
      </Card>
    </div>
  );
}
