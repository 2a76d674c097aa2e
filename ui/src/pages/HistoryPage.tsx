import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useReducer,
  useRef,
  useState,
  type FocusEvent as ReactFocusEvent,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import {
  defaultRangeExtractor,
  measureElement,
  observeElementOffset,
  useVirtualizer,
  type Range,
} from "@tanstack/react-virtual";
import { HISTORY_PAGE, historyEntryAt } from "../store";
import { useUiStore } from "../useUiStore";
import type { HistoryEntry } from "../types";
import { Check, Copy, Download, Pencil, Search, Star, Trash2, X } from "../icons";
import { oneDecimal } from "./derived";
import { AlertBox } from "./parts";
import { SqueezedScroll, squeezedBox } from "./squeezedScroll";
import { controlBefore, controlsOf, indexOfRow, reachesView, revealBy, rowInView } from "./historyFocus";

const SEARCH_DEBOUNCE_MS = 200;
const COPY_MARK_MS = 1500;
const EXPORT_MARK_MS = 2000;
// Only the cards near the view are in the document. A card is about this
// tall before it is measured.
const CARD_ESTIMATE_PX = 64;
const CARD_GAP_PX = 8;
const OVERSCAN = 8;
// Keyboard scrolling, in the list's own pixels: a line for an arrow, most of
// the view for a page.
const KEY_LINE_PX = 40;
const KEY_PAGE_SHARE = 0.875;
// A move of a squeezed box up to this many views is read in the list's own pixels.
const SHORT_MOVE_VIEWS = 4;

// A slot is as tall as the estimate. Left unmeasured, its entry's card is
// the place's first measure, which the list makes up for above the view.
const leaveUnmeasured = () => {};
// Beyond this many remembered card sizes, those of entries no longer held are forgotten.
const ENTRY_SIZES_KEPT = 4096;

// The card's buttons show where the keys have put the focus. WebKit draws no
// ring of its own for a focus that the page moved after a click on the list.
const keyFocusRing =
  "[&[data-keys]_button:focus]:rounded-md [&[data-keys]_button:focus]:outline-2 [&[data-keys]_button:focus]:outline-solid [&[data-keys]_button:focus]:outline-offset-1 [&[data-keys]_button:focus]:outline-indigo-500";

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
  // The buttons that open and close the editor go with it: the editor's
  // text box, then the card's "Editar" again, take the focus they held.
  const editor = useRef<HTMLTextAreaElement>(null);
  const editButton = useRef<HTMLButtonElement>(null);
  const handOff = useRef(false);
  useLayoutEffect(() => {
    if (!handOff.current) return;
    handOff.current = false;
    if (editing && editor.current) {
      editor.current.focus({ preventScroll: true });
      editor.current.setSelectionRange(editor.current.value.length, editor.current.value.length);
    } else if (!editing) editButton.current?.focus({ preventScroll: true });
  }, [editing]);
  const handingOff = (then: () => void) => () => {
    handOff.current = true;
    then();
  };
  return (
    <div
      data-testid="history-entry"
      className="rounded-xl border border-zinc-800 bg-zinc-900/50 px-3 py-2.5"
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
              ref={editor}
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
                onClick={handingOff(actions.save)}
              >
                <Check className="size-3" />
                Salvar
              </button>
              <button
                type="button"
                className="flex items-center gap-1 rounded-md bg-zinc-800 px-2.5 py-1 text-[11px] text-zinc-400 transition-colors hover:bg-zinc-700"
                onClick={handingOff(actions.cancel)}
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
              <button
                ref={editButton}
                type="button"
                title="Editar"
                className={iconButton}
                onClick={handingOff(() => actions.edit(entry))}
              >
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

// The cards in view must not all redraw for one keystroke or one copy mark.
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

/**
 * Whether the entry `id` has left the list, as far as the pages held can
 * tell: a page spans the ids from its last entry to its first (the first
 * page up from its first entry, the list's last page down from its last).
 */
function leftTheList(pages: Record<number, HistoryEntry[]>, total: number | null, id: number): boolean {
  if (total === 0) return true;
  const lastPage = total === null ? -1 : Math.floor((total - 1) / HISTORY_PAGE);
  return Object.entries(pages).some(([number, entries]) => {
    if (entries.length === 0 || entries.some((e) => e.id === id)) return false;
    const top = Number(number) === 0 ? Infinity : entries[0].id;
    const bottom = Number(number) === lastPage ? -Infinity : entries[entries.length - 1].id;
    return id <= top && id >= bottom;
  });
}

interface HistoryRowProps {
  index: number;
  entryId: number | undefined;
  top: number;
  measure: (node: HTMLDivElement | null) => void;
  /** Takes the focus from a row that leaves the document. */
  keepFocus: () => void;
  children: ReactNode;
}

/**
 * One place of the list. A row is kept by its entry, so that a reload that
 * moves a card keeps its element, and an open editor its focus; the list
 * keeps sizes by place (keys by entry would have it rebuild the offsets of
 * every entry for each page read), so a row that moves takes its entry's
 * size, remembered by id, and is measured again.
 */
function HistoryRow({ index, entryId, top, measure, keepFocus, children }: HistoryRowProps) {
  const node = useRef<HTMLDivElement | null>(null);
  const ref = useCallback(
    (element: HTMLDivElement | null) => {
      if (element) node.current = element;
      measure(element);
    },
    [index, measure],
  );
  // A focused button of a card that scrolls out of the window would leave
  // the focus on the body, where no key scrolls the list any more.
  useLayoutEffect(
    () => () => {
      if (node.current?.contains(document.activeElement)) keepFocus();
    },
    [keepFocus],
  );
  return (
    <div ref={ref} data-index={index} data-entry={entryId} className="absolute top-0 left-0 w-full" style={{ transform: `translateY(${top}px)` }}>
      {children}
    </div>
  );
}

type KeyScroll = { by: number } | { to: "start" | "end" };

/**
 * What a key does to the list: a move in its own pixels, or to one end; or
 * nothing, when the key belongs to the focused control (a field's caret, a
 * button's Space) or to a shortcut. A button the list has moved out of
 * view (it keeps the focus) leaves Space to the list: a key presses nothing
 * the reader cannot see.
 */
function keyScroll(event: KeyboardEvent, view: number, targetSeen: boolean): KeyScroll | null {
  if (event.ctrlKey || event.altKey || event.metaKey) return null;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest("input, textarea, select, [contenteditable]")) return null;
  const page = view * KEY_PAGE_SHARE;
  switch (event.key) {
    case "ArrowDown":
      return { by: KEY_LINE_PX };
    case "ArrowUp":
      return { by: -KEY_LINE_PX };
    case "PageDown":
      return { by: page };
    case "PageUp":
      return { by: -page };
    case " ":
      return target?.closest("button") && targetSeen ? null : { by: event.shiftKey ? -page : page };
    case "Home":
      return { to: "start" };
    case "End":
      return { to: "end" };
  }
  return null;
}

/** The place of entry `id` in the pages held, if any holds it. */
function indexOfEntry(pages: Record<number, HistoryEntry[]>, id: number): number | null {
  for (const [page, entries] of Object.entries(pages)) {
    const at = entries.findIndex((e) => e.id === id);
    if (at >= 0) return Number(page) * HISTORY_PAGE + at;
  }
  return null;
}

/** The places [from, to) that the pages held span. */
function heldSpan(pages: Record<number, HistoryEntry[]>): [number, number] {
  const numbers = Object.keys(pages).map(Number);
  if (numbers.length === 0) return [0, 0];
  return [Math.min(...numbers) * HISTORY_PAGE, (Math.max(...numbers) + 1) * HISTORY_PAGE];
}

function forgetSizesNotHeld(sizes: Map<number, number>, pages: Record<number, HistoryEntry[]>): void {
  const held = new Set(Object.values(pages).flatMap((entries) => entries.map((e) => e.id)));
  for (const id of sizes.keys()) if (!held.has(id)) sizes.delete(id);
}

function readLength(pages: Record<number, HistoryEntry[]>): number {
  return Math.max(0, ...Object.entries(pages).map(([page, entries]) => Number(page) * HISTORY_PAGE + entries.length));
}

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
  const total = useUiStore((s) => s.historyTotal);
  const historyError = useUiStore((s) => s.historyError);
  const pages = useUiStore((s) => s.historyPages);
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

  // Shown, the page reads its list at once; a search waits for the typing
  // to pause.
  const releaseHistory = useUiStore((s) => s.releaseHistory);
  const showHistoryRange = useUiStore((s) => s.showHistoryRange);
  const listRef = useRef<HTMLDivElement>(null);
  const shownOnce = useRef<boolean | null>(null);
  useEffect(() => {
    if (shownOnce.current === null) {
      shownOnce.current = true;
      void loadHistory(search, favoritesOnly);
      return;
    }
    const timer = setTimeout(() => {
      if (listRef.current) listRef.current.scrollTop = 0;
      void loadHistory(search, favoritesOnly);
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [search, favoritesOnly, loadHistory]);
  useEffect(
    () => () => {
      shownOnce.current = null;
      releaseHistory();
    },
    [releaseHistory],
  );

  // Until the list is counted, it is as long as the entries read.
  const count = total ?? readLength(pages);
  const [box] = useState(() => new SqueezedScroll());
  // Hands the virtualizer the list's offset after the page itself scrolled
  // the box, or after the scale changed under a box that did not move.
  const reportOffset = useRef<(() => void) | null>(null);
  // Each entry's card height as last measured, by id. The list keeps sizes by
  // place; when entries come in above, a place's size is that of the entry
  // that was there until its new card is measured, a frame later, and the
  // corrections then made above the view move what the reader sees.
  const [entrySizes] = useState(() => new Map<number, number>());
  const heldPages = useRef({ pages, span: heldSpan(pages) });
  if (heldPages.current.pages !== pages) heldPages.current = { pages, span: heldSpan(pages) };
  // Asked of every place at each new count: the places outside the pages
  // held are answered without a look.
  const estimateCardSize = useCallback(
    (index: number) => {
      const { pages, span } = heldPages.current;
      const entry = index >= span[0] && index < span[1] ? historyEntryAt(pages, index) : undefined;
      return (entry && entrySizes.get(entry.id)) ?? CARD_ESTIMATE_PX;
    },
    [entrySizes],
  );
  // The card that holds the focus stays in the document however far the
  // list moves from it: taken out, it would drop the focus to the list, and
  // the next Tab would start again from whatever is drawn. Its entry as last
  // read stands in should its page be let go.
  const [focused, setFocused] = useState<{ index: number; entry: HistoryEntry } | null>(null);
  const focusedIndex = focused ? (indexOfEntry(pages, focused.entry.id) ?? focused.index) : null;
  // The focused card's place while it lies outside the places drawn around the view.
  const keptApart = useRef<number | null>(null);
  const drawAround = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      keptApart.current = null;
      if (focusedIndex === null || focusedIndex >= range.count || indexes.includes(focusedIndex)) return indexes;
      keptApart.current = focusedIndex;
      return [...indexes, focusedIndex].sort((a, b) => a - b);
    },
    [focusedIndex],
  );
  const virtualizer = useVirtualizer({
    count,
    rangeExtractor: drawAround,
    getScrollElement: () => listRef.current,
    estimateSize: estimateCardSize,
    // Only a resize observation measures: without one the library answers
    // the size it holds for the place, which may be another entry's.
    measureElement: (element, observed, instance) => {
      const size = measureElement(element, observed, instance);
      const id = element.getAttribute("data-entry");
      if (observed && id !== null) entrySizes.set(Number(id), size);
      if (entrySizes.size > ENTRY_SIZES_KEPT) forgetSizesNotHeld(entrySizes, heldPages.current.pages);
      return size;
    },
    gap: CARD_GAP_PX,
    overscan: OVERSCAN,
    observeElementOffset: (instance, report) => {
      reportOffset.current = () => {
        if (listRef.current) report(box.offset(listRef.current.scrollTop), false);
      };
      return observeElementOffset(instance, (offset, scrolling) => report(box.offset(offset), scrolling));
    },
    scrollToFn: (offset, { adjustments = 0, behavior }) => {
      if (listRef.current) box.place(listRef.current, offset + adjustments, behavior);
    },
  });
  const items = virtualizer.getVirtualItems();
  const fullHeight = virtualizer.getTotalSize();
  const squeezed = squeezedBox(fullHeight, listRef.current?.clientHeight ?? 0);
  // Rows are placed from the box's own scroll, which the virtualizer may
  // hear of only later; a squeezed box redraws on each of its scrolls.
  const boxTop = listRef.current?.scrollTop ?? 0;
  const shift = box.offset(boxTop) - boxTop;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const atEnd = useRef(false);
  // The box's scroll as its last scroll event told it.
  const heardTop = useRef(0);

  // Scrolls the list to `to` of its own pixels, or to its very end.
  const scrollList = (to: number | "end") => {
    const list = listRef.current;
    if (!list) return;
    atEnd.current = to === "end";
    box.place(list, to === "end" ? Math.max(0, virtualizer.getTotalSize() - list.clientHeight) : to);
    reportOffset.current?.();
    redraw();
  };

  // A list read down to its very end stays there while the cards that came
  // into view are measured taller than their estimate, and after its last
  // entry is deleted: in a squeezed box neither moves the box itself.
  const noteScroll = () => {
    const list = listRef.current;
    if (!list) return;
    const was = heardTop.current;
    heardTop.current = list.scrollTop;
    if (!box.isOwn(list.scrollTop)) {
      unreached.current = null;
      stopFollowing();
      // A short move of a squeezed box (the browser scrolling a drawn card
      // into view, a wheel's step) stands for as many of the list's pixels:
      // scaled, the card it brought in would be a hundred cards away. The
      // scroll bar's thumb moves the box by far more than the cards drawn
      // around the view, and the box's very ends stay the list's ends.
      const by = list.scrollTop - was;
      const most = list.scrollHeight - list.clientHeight;
      if (box.scale !== 1 && by !== 0 && Math.abs(by) <= SHORT_MOVE_VIEWS * list.clientHeight && list.scrollTop > 0 && list.scrollTop < most - 1) {
        const full = Math.max(0, virtualizer.getTotalSize() - list.clientHeight);
        box.place(list, Math.min(full, Math.max(0, box.offset(was) + by)));
        heardTop.current = list.scrollTop;
        reportOffset.current?.();
      }
    }
    atEnd.current = list.scrollTop > 0 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
    holdAnchor(list);
    if (box.scale !== 1) redraw();
  };
  // Elsewhere a new scale would move every card under a box that stays put:
  // the box moves instead, so that the reader's place stays where it was.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    if (atEnd.current) {
      box.scale = squeezed.scale;
      scrollList("end");
    } else if (box.scale !== squeezed.scale) {
      box.rescale(list, squeezed.scale);
      reportOffset.current?.();
      redraw();
    }
  }, [squeezed.height, squeezed.scale]);

  // What the reader sees stays where it is when entries come in above it (a
  // new dictation) and push every place down: the first card in view is
  // followed to its new place. At the top the new entries show instead.
  // Its place in the view is kept as drawn: by the time the new entries are
  // in, the cards that changed places may already have been measured again,
  // and the place's start no longer says where the reader saw it.
  const anchor = useRef<{ id: number; index: number; viewTop: number } | null>(null);
  // Where the anchor's card belongs in the view, while the box cannot take
  // it there yet: near the end, the entries come in above before the count
  // that makes the list longer (the store reads the pages first). Followed
  // until reached, or until the reader moves the list.
  const unreached = useRef<{ id: number; viewTop: number } | null>(null);
  const holdAnchor = (list: HTMLElement) => {
    const viewTop = list.getBoundingClientRect().top;
    for (const row of list.querySelectorAll<HTMLElement>("[data-entry]")) {
      const drawn = row.getBoundingClientRect();
      if (drawn.bottom <= viewTop || row.dataset.index === String(keptApart.current)) continue;
      anchor.current = { id: Number(row.dataset.entry), index: Number(row.dataset.index), viewTop: drawn.top - viewTop };
      return;
    }
    anchor.current = null;
  };
  const startOf = (index: number) => {
    virtualizer.getTotalSize();
    return virtualizer.measurementsCache[index]?.start;
  };
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const held = anchor.current;
    const moved = held ? indexOfEntry(pages, held.id) : null;
    let target = unreached.current;
    if (held && moved !== null && moved !== held.index) {
      if (!target && list.scrollTop > 0) target = { id: held.id, viewTop: held.viewTop };
      // The places take their entries' own sizes, all at once.
      virtualizer.measure();
      redraw();
    }
    const at = target ? indexOfEntry(pages, target.id) : null;
    const start = at === null ? undefined : startOf(at);
    unreached.current = null;
    if (target && start !== undefined) {
      const wanted = start - target.viewTop;
      const most = Math.max(0, virtualizer.getTotalSize() - list.clientHeight);
      const was = box.offset(list.scrollTop);
      atEnd.current = false;
      box.place(list, Math.max(0, Math.min(wanted, most)));
      reportOffset.current?.();
      if (box.offset(list.scrollTop) !== was) redraw();
      // Too short a list for it yet, or a box not yet grown to the list.
      if (wanted > 0 && Math.abs(box.offset(list.scrollTop) - wanted) > 1) unreached.current = target;
    }
    holdAnchor(list);
  });

  // The list's own keys, for as long as they are held: the web view's
  // scrolling would move the squeezed box a page of its pixels (many of the
  // list's) and keep moving for as long as it believes the key down. Each
  // key event is a step; repeats, at most one a frame, so that those queued
  // behind a busy page move it once when they come in. (Their time stamps
  // cannot tell: WebKitGTK's stray by up to a second either way.)
  const stepped = useRef(false);
  const onListKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    event.currentTarget.dataset.keys = "";
    if (event.key === "Tab") {
      onTab(event);
      return;
    }
    tabTarget.current = null;
    revealed.current = null;
    const list = listRef.current;
    const row = event.target instanceof Element ? event.target.closest("[data-index]") : null;
    const move = list ? keyScroll(event.nativeEvent, list.clientHeight, !row || reachesView(list, row)) : null;
    if (!list || !move) return;
    event.preventDefault();
    unreached.current = null;
    if (event.repeat && stepped.current) return;
    if (!stepped.current) {
      stepped.current = true;
      requestAnimationFrame(() => {
        stepped.current = false;
      });
    }
    if ("to" in move) {
      scrollList(move.to === "end" ? "end" : 0);
      return;
    }
    const most = Math.max(0, fullHeight - list.clientHeight);
    scrollList(Math.min(most, Math.max(0, box.offset(list.scrollTop) + move.by)));
  };
  const keepFocus = useCallback(() => listRef.current?.focus({ preventScroll: true }), []);

  // Tab goes through the cards in view, not in the document's order, which
  // starts with those drawn above the view: the browser would scroll the box
  // to one of them (in a squeezed box, a hundred cards away) and the window
  // would then take it out. From the list, Tab goes to the first card in
  // view and Shift+Tab to the last; within a card through its controls, then
  // to the card beside it, scrolled in whole.
  const tabTarget = useRef<{ index: number; last: boolean } | null>(null);
  // The card that Tab reached, kept whole in view while late measures move
  // it, until the reader moves the list.
  const revealed = useRef<number | null>(null);
  const reveal = (row: Element) => {
    const list = listRef.current;
    if (!list) return;
    const by = revealBy(list, row);
    if (Math.abs(by) < 1) return;
    const most = Math.max(0, virtualizer.getTotalSize() - list.clientHeight);
    scrollList(Math.min(most, Math.max(0, box.offset(list.scrollTop) + by)));
  };
  const focusTabTarget = () => {
    const list = listRef.current;
    const target = tabTarget.current;
    if (!list || !target) return;
    if (target.index >= count) {
      tabTarget.current = null;
      return;
    }
    const row = list.querySelector(`[data-index="${target.index}"]`);
    const controls = row?.hasAttribute("data-entry") ? controlsOf(row) : [];
    if (row && controls.length > 0) {
      tabTarget.current = null;
      controls[target.last ? controls.length - 1 : 0].focus({ preventScroll: true });
      revealed.current = target.index;
      reveal(row);
    } else if (row) {
      // A card still being read: focused once its page comes in.
      reveal(row);
    } else {
      virtualizer.getTotalSize();
      const item = virtualizer.measurementsCache[target.index];
      if (!item) return;
      const most = Math.max(0, virtualizer.getTotalSize() - list.clientHeight);
      scrollList(Math.min(most, Math.max(0, target.last ? item.start : item.end - list.clientHeight)));
    }
  };
  const onTab = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const list = listRef.current;
    if (!list || event.ctrlKey || event.altKey || event.metaKey) return;
    const back = event.shiftKey;
    const from = event.target as Element;
    const row = from === list ? null : from.closest("[data-index]");
    let goal: { index: number; last: boolean };
    if (row && reachesView(list, row)) {
      const controls = controlsOf(row);
      const at = controls.indexOf(from as HTMLElement);
      const next = controls[at + (back ? -1 : 1)];
      if (at >= 0 && next) {
        event.preventDefault();
        tabTarget.current = null;
        next.focus({ preventScroll: true });
        revealed.current = indexOfRow(row);
        reveal(row);
        return;
      }
      const index = indexOfRow(row) + (back ? -1 : 1);
      // Past the very last card the browser's own order leaves the list.
      if (index >= count) return;
      if (index < 0) {
        // Above the first card, past the list itself, which would send the
        // next Shift+Tab back to the cards.
        const before = controlBefore(list);
        if (before) {
          event.preventDefault();
          before.focus();
        }
        return;
      }
      goal = { index, last: back };
    } else {
      // From the list, or from a card the reader has scrolled away from.
      const index = rowInView(list, back);
      if (index === null) return;
      goal = { index, last: back };
    }
    event.preventDefault();
    tabTarget.current = goal;
    focusTabTarget();
  };
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    if (tabTarget.current) focusTabTarget();
    else if (revealed.current !== null) {
      const row = list.querySelector(`[data-index="${revealed.current}"]`);
      if (row?.contains(document.activeElement)) reveal(row);
      else revealed.current = null;
    }
  });
  const noteFocus = (event: ReactFocusEvent<HTMLDivElement>) => {
    const list = listRef.current;
    const outer = event.target.closest("[data-index]");
    const from = event.relatedTarget;
    if (list && outer && !(from instanceof Node && list.contains(from))) {
      // Come in from outside: Shift+Tab from the page's top wraps round to
      // the last card drawn, below the view, which the browser has already
      // scrolled to (in a squeezed box, a hundred cards away). The box goes
      // back, and the focus to the card in view.
      if (list.scrollTop !== heardTop.current) list.scrollTop = heardTop.current;
      const below = outer.getBoundingClientRect().top > list.getBoundingClientRect().top;
      const index = reachesView(list, outer) ? null : rowInView(list, below);
      if (index !== null) {
        tabTarget.current = { index, last: below };
        focusTabTarget();
        return;
      }
    }
    const row = event.target.closest("[data-entry]");
    if (!row) {
      setFocused(null);
      return;
    }
    const index = indexOfRow(row);
    const kept = focused?.entry.id === Number(row.getAttribute("data-entry")) ? focused.entry : undefined;
    const entry = historyEntryAt(pages, index) ?? kept;
    setFocused(entry ? { index, entry } : null);
  };
  const noteBlur = (event: ReactFocusEvent<HTMLDivElement>) => {
    // The window itself losing the focus leaves it where it was.
    const next = event.relatedTarget;
    if (next instanceof Element && !next.closest("[data-testid=history-list]")) setFocused(null);
  };
  const stopFollowing = () => {
    tabTarget.current = null;
    revealed.current = null;
  };

  const drawn = keptApart.current === null ? items : items.filter((item) => item.index !== keptApart.current);
  const first = drawn.length > 0 ? drawn[0].index : 0;
  const last = drawn.length > 0 ? drawn[drawn.length - 1].index : 0;
  useEffect(() => showHistoryRange(first, last), [first, last, showHistoryRange]);

  // The editor belongs to an entry of the list: once the entry leaves it (its
  // star removed in the favourites view, a search, a deletion) the editor
  // closes, so that it does not open again with the old text when the entry
  // comes back. Only the pages read again can tell: an entry within their
  // span that they no longer hold has left.
  const [editorPages, setEditorPages] = useState(pages);
  if (editorPages !== pages) {
    setEditorPages(pages);
    if (editingId !== null && leftTheList(pages, total, editingId)) setEditingId(null);
    if (focused && leftTheList(pages, total, focused.entry.id)) setFocused(null);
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
        {total !== null && (
          <span data-testid="history-count" className="rounded-full bg-zinc-800 px-2 py-0.5 text-[11px] text-zinc-400">
            {total}
          </span>
        )}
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
      {total === 0 ? (
        // A list that could not be read says why, never what an earlier query found.
        <div className="flex flex-1 items-center justify-center text-center text-sm text-zinc-500">
          {historyError ? <AlertBox text={historyError} /> : emptyText}
        </div>
      ) : (
        <div
          ref={listRef}
          data-testid="history-list"
          tabIndex={0}
          onScroll={noteScroll}
          onKeyDown={onListKey}
          onFocus={noteFocus}
          onBlur={noteBlur}
          onPointerDown={(event) => {
            stopFollowing();
            delete event.currentTarget.dataset.keys;
          }}
          className={`min-h-0 flex-1 overflow-y-auto rounded-xl pr-1 outline-none [overflow-anchor:none] focus:outline-2 focus:outline-solid focus:outline-offset-2 focus:outline-indigo-500/70 ${keyFocusRing}`}
        >
          <div className="relative w-full" style={{ height: squeezed.height }}>
            {items.map((item) => {
              const apart = item.index === keptApart.current;
              const entry =
                historyEntryAt(pages, item.index) ?? (apart && focused ? focused.entry : undefined);
              // Far from the view, a squeezed box would not hold it: it waits above the box's top.
              let top = item.start - shift;
              if (apart && (top < 0 || top + item.size > squeezed.height)) top = -item.size - CARD_GAP_PX;
              return (
                <HistoryRow
                  key={entry?.id ?? `slot-${item.index}`}
                  index={item.index}
                  entryId={entry?.id}
                  top={top}
                  measure={entry ? virtualizer.measureElement : leaveUnmeasured}
                  keepFocus={keepFocus}
                >
                  {entry ? (
                    <EntryCard
                      entry={entry}
                      copied={copiedId === entry.id}
                      editing={editingId === entry.id}
                      editText={editingId === entry.id ? editText : ""}
                      actions={actions.current}
                    />
                  ) : (
                    <div
                      data-testid="history-slot"
                      className="rounded-xl border border-zinc-800 bg-zinc-900/50"
                      style={{ height: CARD_ESTIMATE_PX }}
                    />
                  )}
                </HistoryRow>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
