import { useState, type FormEvent } from "react";
import { useUiStore } from "../store";
import { ArrowRight, BookOpen, Plus, Sparkles, X } from "../icons";
import { fieldClass } from "./derived";

const addButton =
  "flex h-8 shrink-0 items-center gap-1 rounded-md bg-indigo-500 px-3 text-xs font-medium text-white transition-colors hover:bg-indigo-400";

export function DictionaryPage() {
  const dictionary = useUiStore((s) => s.dictionary);
  const substitutions = useUiStore((s) => s.substitutions);
  const addDictionaryWord = useUiStore((s) => s.addDictionaryWord);
  const removeDictionaryWord = useUiStore((s) => s.removeDictionaryWord);
  const addSubstitution = useUiStore((s) => s.addSubstitution);
  const removeSubstitution = useUiStore((s) => s.removeSubstitution);
  const [word, setWord] = useState("");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");

  const submitWord = (event: FormEvent) => {
    event.preventDefault();
    const trimmed = word.trim();
    if (trimmed === "") return;
    void addDictionaryWord(trimmed);
    setWord("");
  };

  const submitPair = (event: FormEvent) => {
    event.preventDefault();
    const f = from.trim();
    const t = to.trim();
    if (f === "" || t === "") return;
    void addSubstitution(f, t);
    setFrom("");
    setTo("");
  };

  return (
    <div className="flex flex-col gap-3 p-4">
      <div>
        <h1 className="text-base font-semibold text-zinc-100">Dicionário</h1>
        <p className="mt-1 text-xs text-zinc-500">
          Termos personalizados melhoram a transcrição; substituições corrigem o texto automaticamente após a fala.
        </p>
      </div>
      <section className="rounded-xl border border-zinc-800 bg-zinc-900/50 p-3">
        <div className="mb-2 flex items-center gap-1.5">
          <BookOpen className="size-3.5 text-zinc-400" />
          <span className="text-xs font-medium text-zinc-200">Palavras</span>
          <span className="ml-auto flex items-center gap-1 text-[10px] text-zinc-500">
            <Sparkles className="size-3 text-amber-400" />
            viram "dica" para o Whisper transcrever melhor
          </span>
        </div>
        <form className="flex gap-2" onSubmit={submitWord}>
          <input
            aria-label="Nova palavra"
            className={`h-8 min-w-0 flex-1 ${fieldClass}`}
            placeholder="Ex: Murenta, OpenCode, ChatGPT..."
            value={word}
            onChange={(e) => setWord(e.target.value)}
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
                className="flex items-center gap-1.5 rounded-full bg-zinc-800 px-2.5 py-1 text-[11px] break-all whitespace-pre-wrap text-zinc-200"
              >
                {w}
                <button
                  type="button"
                  aria-label="Remover palavra"
                  className="shrink-0 text-zinc-500 transition-colors hover:text-red-400"
                  onClick={() => void removeDictionaryWord(w)}
                >
                  <X className="size-3" />
                </button>
              </span>
            ))}
          </div>
        )}
      </section>
      <section className="rounded-xl border border-zinc-800 bg-zinc-900/50 p-3">
        <div className="mb-2 flex items-center gap-1.5">
          <ArrowRight className="size-3.5 text-zinc-400" />
          <span className="text-xs font-medium text-zinc-200">Substituições</span>
        </div>
        <form className="flex items-center gap-2" onSubmit={submitPair}>
          <input
            aria-label="Texto a substituir"
            className={`h-8 min-w-0 flex-1 ${fieldClass}`}
            placeholder="ex: mu renta"
            value={from}
            onChange={(e) => setFrom(e.target.value)}
          />
          <ArrowRight className="size-3.5 shrink-0 text-zinc-500" />
          <input
            aria-label="Substituir por"
            className={`h-8 min-w-0 flex-1 ${fieldClass}`}
            placeholder="ex: Murenta"
            value={to}
            onChange={(e) => setTo(e.target.value)}
          />
          <button type="submit" aria-label="Adicionar substituição" className={addButton}>
            <Plus className="size-3.5" />
          </button>
        </form>
        {substitutions.length > 0 && (
          <div className="mt-2.5 flex flex-col gap-1.5">
            {substitutions.map((s) => (
              <div
                key={s.from}
                data-testid="substitution"
                className="flex items-center gap-2 rounded-md bg-zinc-800/70 px-2.5 py-1.5"
              >
                <span className="font-mono text-[11px] break-all whitespace-pre-wrap text-zinc-300">{s.from}</span>
                <ArrowRight className="size-3 shrink-0 text-zinc-500" />
                <span className="font-mono text-[11px] break-all whitespace-pre-wrap text-zinc-200">{s.to}</span>
                <button
                  type="button"
                  aria-label="Remover substituição"
                  className="ml-auto shrink-0 text-zinc-500 transition-colors hover:text-red-400"
                  onClick={() => void removeSubstitution(s.from)}
                >
                  <X className="size-3.5" />
                </button>
              </div>
            ))}
          </div>
        )}
        <p className="mt-2 text-[10px] text-zinc-500">
          Aplicadas automaticamente em toda transcrição (ignora maiúsculas).
        </p>
      </section>
    </div>
  );
}
