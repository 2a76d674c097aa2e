// Tab through a windowed list: the browser's own order would go to the cards
// drawn beyond the view (or to none at all), scroll the box to them and lose
// them as the window moves. These read the rows (`[data-index]`) and their
// controls from the document, in the list's own terms.

const CONTROL = "button, textarea, input, select, a[href], [tabindex]";

/** The controls of a row that Tab visits, in document order. */
export function controlsOf(row: Element): HTMLElement[] {
  return [...row.querySelectorAll<HTMLElement>(CONTROL)].filter(
    (el) => el.tabIndex >= 0 && !el.matches(":disabled"),
  );
}

/** The part of `list` that shows its content, in the window's coordinates. */
function viewOf(list: HTMLElement): { top: number; bottom: number } {
  const top = list.getBoundingClientRect().top + list.clientTop;
  return { top, bottom: top + list.clientHeight };
}

export function indexOfRow(row: Element): number {
  return Number(row.getAttribute("data-index"));
}

/** Whether any of `row` shows in the list's view. */
export function reachesView(list: HTMLElement, row: Element): boolean {
  const view = viewOf(list);
  const box = row.getBoundingClientRect();
  return box.bottom > view.top && box.top < view.bottom;
}

/**
 * The place of the first (or last) row in view: a row shown whole before
 * one cut by the view's edge, which Tab would scroll away.
 */
export function rowInView(list: HTMLElement, last: boolean): number | null {
  const view = viewOf(list);
  const rows = [...list.querySelectorAll("[data-index]")]
    .map((row) => ({ index: indexOfRow(row), box: row.getBoundingClientRect() }))
    .filter(({ box }) => box.bottom > view.top && box.top < view.bottom)
    .sort((a, b) => a.index - b.index);
  if (last) rows.reverse();
  const whole = rows.find(({ box }) => box.top >= view.top - 1 && box.bottom <= view.bottom + 1);
  return (whole ?? rows[0])?.index ?? null;
}

/**
 * How far the list must move, in pixels (up when negative), to show `row`
 * whole; a row taller than the view is shown from its top.
 */
export function revealBy(list: HTMLElement, row: Element): number {
  const view = viewOf(list);
  const box = row.getBoundingClientRect();
  if (box.top < view.top || box.height > view.bottom - view.top) return box.top - view.top;
  if (box.bottom > view.bottom) return box.bottom - view.bottom;
  return 0;
}

/** The last control before `list` in the page's Tab order, where Shift+Tab leaves it. */
export function controlBefore(list: HTMLElement): HTMLElement | null {
  const before = [...document.querySelectorAll<HTMLElement>(CONTROL)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.matches(":disabled") &&
      el.getClientRects().length > 0 &&
      (list.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING) !== 0 &&
      !el.contains(list),
  );
  return before.at(-1) ?? null;
}
