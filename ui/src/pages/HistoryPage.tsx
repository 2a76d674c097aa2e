import { memo, useCallback, useEffect, useRef, useState } from "react";
import { useUiStore } from "../store";
import type { HistoryEntry } from "../types";
import { Check, Copy, Download, Pencil, Search, Star, Trash2, X } from "../icons";
import { oneDecimal } from "./derived";
import { AlertBox } from "./parts";

const SEARCH_DEBOUNCE_MS = 200;
const COPY_MARK_MS = 1500;
const EXPORT_MARK_MS = 2000;
// A long history is drawn in slices, so the first cards show at once and
// the page stays responsive while the rest follow.
const FIRST_SLICE = 60;
const NEXT_SLICE = 500;

const iconButton =
  "rounded-md p-1.5 text-zinc-500 transition-colors hover:bg-zinc-800 hover:text-zinc-200";

interface EntryActions {
  toggleFavorite: (id: number) => void;
  copy: (entry: HistoryEntry) => void;
  edit: (entry: HistoryEntry) => void;
  remove: (id: number) => void;
  setEditText: (text: string) => void;
  save: () => void;
  cancel: () => void;
}

interface EntryCardProps {
  entry: HistoryEntry;
  copied: boolean;
  editing: boolean;
  editText: string;
  actions: EntryActions;
}

function EntryCardView({ entry, copied, editing, editText, actions }: EntryCardProps) {
  return (
    <div
      data-testid="history-entry"
      className="rounded-xl border border-zinc-800 bg-zinc-900/50 px-3 py-2.5 [contain-intrinsic-size:auto_64px] [content-visibility:auto]"
    >
      <div className="flex items-start gap-2">
        <button
          type="button"
          title={entry.favorite ? "Remover dos favoritos" : "Favoritar"}
          className={`mt-0.5 shrink-0 transition-colors ${
            entry.favorite ? "text-amber-400" : "text-zinc-600 hover:text-amber-400"
          }`}
          onClick={() => actions.toggleFavorite(entry.id)}
        >
          <Star className="size-4" fill={entry.favorite ? "currentColor" : "none"} />
        </button>
        {editing ? (
          <div className="min-w-0 flex-1">
            <textarea
              aria-label="Texto da transcrição"
              rows={3}
              className="w-full resize-y rounded-md border border-zinc-700/60 bg-zinc-800/50 px-2 py-1.5 text-xs leading-relaxed text-zinc-200 outline-none focus:border-indigo-500"
              value={editText}
              onChange={(e) => actions.setEditText(e.target.value)}
            />
            <div className="mt-1.5 flex gap-2">
              <button
                type="button"
                className="flex items-center gap-1 rounded-md bg-emerald-500/10 px-2.5 py-1 text-[11px] font-medium text-emerald-400 transition-colors hover:bg-emerald-500/20"
                onClick={actions.save}
              >
                <Check className="size-3" />
                Salvar
              </button>
              <button
                type="button"
                className="flex items-center gap-1 rounded-md bg-zinc-800 px-2.5 py-1 text-[11px] text-zinc-400 transition-colors hover:bg-zinc-700"
                onClick={actions.cancel}
              >
                <X className="size-3" />
                Cancelar
              </button>
            </div>
          </div>
        ) : (
          <>
            <p className="min-w-0 flex-1 text-xs leading-relaxed break-words whitespace-pre-wrap text-zinc-200">
              {entry.text}
            </p>
            <div className="flex shrink-0 gap-1">
              <button type="button" title="Copiar" className={iconButton} onClick={() => actions.copy(entry)}>
                {copied ? <Check className="size-3.5 text-emerald-400" /> : <Copy className="size-3.5" />}
              </button>
              <button type="button" title="Editar" className={iconButton} onClick={() => actions.edit(entry)}>
                <Pencil className="size-3.5" />
              </button>
              <button
                type="button"
                title="Excluir"
                className="rounded-md p-1.5 text-zinc-500 transition-colors hover:bg-red-500/10 hover:text-red-400"
                onClick={() => actions.remove(entry.id)}
              >
                <Trash2 className="size-3.5" />
              </button>
            </div>
          </>
        )}
      </div>
      <div className="mt-1.5 flex items-center gap-3 pl-6 text-[10px] text-zinc-600">
        <span>{entry.createdAt}</span>
        <span>{`${oneDecimal(entry.durationSecs)}s`}</span>
        {entry.model && <span>{entry.model}</span>}
      </div>
    </div>
  );
}

// Ten thousand cards must not all redraw for one keystroke or one copy mark.
const EntryCard = memo(
  EntryCardView,
  (a, b) =>
    a.actions === b.actions &&
    a.copied === b.copied &&
    a.editing === b.editing &&
    (!b.editing || a.editText === b.editText) &&
    a.entry.id === b.entry.id &&
    a.entry.text === b.entry.text &&
    a.entry.favorite === b.entry.favorite &&
    a.entry.durationSecs === b.entry.durationSecs &&
    a.entry.model === b.entry.model &&
    a.entry.createdAt === b.entry.createdAt,
);

/** A mark that a timer clears; a new mark restarts the timer. */
function useTimedMark<T>(ms: number): [T | null, (value: T) => void] {
  const [mark, setMark] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = useCallback(
    (value: T) => {
      clearTimeout(timer.current);
      setMark(value);
      timer.current = setTimeout(() => setMark(null), ms);
    },
    [ms],
  );
  return [mark, show];
}

export function HistoryPage({ favoritesOnly = false }: { favoritesOnly?: boolean }) {
  const history = useUiStore((s) => s.history);
  const loadHistory = useUiStore((s) => s.loadHistory);
  const toggleFavorite = useUiStore((s) => s.toggleFavorite);
  const deleteEntry = useUiStore((s) => s.deleteEntry);
  const updateEntryText = useUiStore((s) => s.updateEntryText);
  const copyText = useUiStore((s) => s.copyText);
  const exportHistory = useUiStore((s) => s.exportHistory);

  const [search, setSearch] = useState("");
  const [editingId, setEditingId] = useState<number | null>(null);
  const [editText, setEditText] = useState("");
  const [copiedId, showCopied] = useTimedMark<number>(COPY_MARK_MS);
  const [exported, showExported] = useTimedMark<true>(EXPORT_MARK_MS);
  // Copy and export failures, in the backend's words; the store's own error
  // box lives on other pages.
  const [failure, setFailure] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // A copy or an export answers nothing on success, else the failure's text.
  const settle = (outcome: Promise<string | undefined>, succeeded: () => void) => {
    void outcome.then((result) => {
      if (!mounted.current) return;
      setFailure(result ?? null);
      if (result == null) succeeded();
    });
  };

  useEffect(() => {
    const timer = setTimeout(() => void loadHistory(search, favoritesOnly), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [search, favoritesOnly, loadHistory]);

  // How many cards are drawn. A new list keeps as many as were really on
  // screen (a reload after a dictation redraws nothing), so that a list
  // coming back after a narrow search is sliced again instead of drawn whole.
  const [slices, setSlices] = useState({ list: history, drawn: FIRST_SLICE });
  if (slices.list !== history)
    setSlices({ list: history, drawn: Math.max(FIRST_SLICE, Math.min(slices.drawn, slices.list.length)) });
  const drawn = slices.drawn;
  useEffect(() => {
    if (drawn >= history.length) return;
    const timer = setTimeout(() => setSlices((s) => ({ ...s, drawn: s.drawn + NEXT_SLICE })), 0);
    return () => clearTimeout(timer);
  }, [drawn, history.length]);
  const shown = drawn >= history.length ? history : history.slice(0, drawn);

  // The editor belongs to an entry of the list: once the entry leaves it (its
  // star removed in the favourites view, a search, a deletion) the editor
  // closes, so that it does not open again with the old text when the entry
  // comes back.
  const [editorList, setEditorList] = useState(history);
  if (editorList !== history) {
    setEditorList(history);
    if (editingId !== null && !history.some((e) => e.id === editingId)) setEditingId(null);
  }

  // The save reads the editor's latest state without making every card's
  // callbacks change with each keystroke.
  const editing = useRef<{ id: number | null; text: string }>({ id: null, text: "" });
  editing.current = { id: editingId, text: editText };

  const actions = useRef<EntryActions>(null as unknown as EntryActions);
  if (actions.current === null) {
    actions.current = {
      toggleFavorite: (id) => void toggleFavorite(id),
      remove: (id) => void deleteEntry(id),
      copy: (entry) => settle(copyText(entry.text), () => showCopied(entry.id)),
      edit: (entry) => {
        setEditingId(entry.id);
        setEditText(entry.text);
      },
      setEditText,
      save: () => {
        const { id, text } = editing.current;
        if (id === null) return;
        void updateEntryText(id, text);
        setEditingId(null);
      },
      cancel: () => setEditingId(null),
    };
  }

  const doExport = () => settle(exportHistory("json"), () => showExported(true));

  const emptyText =
    search !== ""
      ? "Nenhum resultado para esta busca."
      : favoritesOnly
        ? "Nenhum favorito ainda. Toque na estrela em um item do histórico."
        : "Nenhuma transcrição ainda. Grave com o atalho global!";

  return (
    <div className="flex h-full flex-col gap-3 p-4">
      <header className="flex shrink-0 items-center gap-2">
        <h1 className="text-base font-semibold text-zinc-100">{favoritesOnly ? "Favoritos" : "Histórico"}</h1>
        <span data-testid="history-count" className="rounded-full bg-zinc-800 px-2 py-0.5 text-[11px] text-zinc-400">
          {history.length}
        </span>
        <div className="relative ml-auto">
          <Search className="pointer-events-none absolute top-1/2 left-2.5 size-3.5 -translate-y-1/2 text-zinc-500" />
          <input
            type="text"
            aria-label="Pesquisar"
            placeholder="Pesquisar..."
            className="h-8 w-44 rounded-md border border-zinc-700/60 bg-zinc-800/50 pr-2 pl-8 text-xs text-zinc-200 outline-none focus:border-indigo-500"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        {!favoritesOnly && (
          <button
            type="button"
            title="Exportar histórico (JSON)"
            className="flex h-8 shrink-0 items-center gap-1 rounded-md border border-zinc-700/60 bg-zinc-800/40 px-2.5 text-[11px] text-zinc-400 transition-colors hover:bg-zinc-800 hover:text-zinc-200"
            onClick={doExport}
          >
            <Download className="size-3.5" />
            {exported ? "Exportado!" : "Exportar"}
          </button>
        )}
      </header>
      <AlertBox text={failure} noShrink />
      {history.length === 0 ? (
        <div className="flex flex-1 items-center justify-center text-center text-sm text-zinc-500">{emptyText}</div>
      ) : (
        <div data-testid="history-list" className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto pr-1">
          {shown.map((entry) => (
            <EntryCard
              key={entry.id}
              entry={entry}
              copied={copiedId === entry.id}
              editing={editingId === entry.id}
              editText={editingId === entry.id ? editText : ""}
              actions={actions.current}
            />
          ))}
        </div>
      )}
    </div>
  );
}
