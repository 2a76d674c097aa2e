// Where the keyboard focus goes when the control that held it goes away, and
// how the Tab key stays inside the page.

const CANDIDATES = "button, input, select, textarea, a[href], [tabindex]";

function shown(element: HTMLElement): boolean {
  if (getComputedStyle(element).visibility === "hidden") return false;
  // A document without layout (the unit tests' one) draws every element.
  const laidOut = element.ownerDocument.documentElement.getClientRects().length > 0;
  return !laidOut || element.getClientRects().length > 0;
}

/** Of a group of radio buttons, Tab stops at the ticked one, or at the first when none is. */
function radioStops(element: HTMLElement, all: HTMLElement[]): boolean {
  if (!(element instanceof HTMLInputElement) || element.type !== "radio" || element.name === "") return true;
  const group = all.filter((e) => e instanceof HTMLInputElement && e.type === "radio" && e.name === element.name && e.form === element.form) as HTMLInputElement[];
  const ticked = group.find((e) => e.checked);
  return ticked ? ticked === element : group[0] === element;
}

/** The controls under `root` that the Tab key stops at, in their order (the page sets no positive tabindex). */
export function tabStops(root: ParentNode): HTMLElement[] {
  const all = [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (e) => e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled && !e.closest("[inert]") && shown(e),
  );
  return all.filter((e) => radioStops(e, all));
}

/** Whether the focus rests on nothing: its control was removed or disabled. */
export function focusFell(doc: Document = document): boolean {
  const active = doc.activeElement;
  return active === null || active === doc.body || !active.isConnected;
}

/** Focuses the first control under `root`, without scrolling; false when there is none. */
export function focusFirstControl(root: ParentNode | null | undefined): boolean {
  const first = root ? tabStops(root)[0] : undefined;
  first?.focus({ preventScroll: true });
  return first !== undefined;
}

/**
 * Tab past the page's last control goes round to its first, and Shift+Tab
 * before the first to the last. Left to the web view, the focus would leave
 * the page for the window around it for one press, with nothing shown as
 * focused. A handler that took the key before (defaultPrevented) keeps it.
 */
export function keepTabInPage(win: Window): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    // WebKitGTK names Shift+Tab (X11's ISO_Left_Tab) no key; its code is Tab.
    const tab = event.key === "Tab" || (event.key === "Unidentified" && event.code === "Tab");
    if (!tab || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
    const doc = win.document;
    const active = doc.activeElement;
    // With nothing focused the web view starts from where the focus was lost.
    if (focusFell(doc) || !active) return;
    const stops = tabStops(doc);
    if (stops.length === 0) return;
    const backwards = event.shiftKey;
    const onward = stops.some((stop) => {
      if (stop === active) return false;
      const at = active.compareDocumentPosition(stop);
      return backwards ? (at & Node.DOCUMENT_POSITION_PRECEDING) !== 0 : (at & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    });
    if (onward) return;
    event.preventDefault();
    (backwards ? stops[stops.length - 1] : stops[0]).focus();
  };
  win.addEventListener("keydown", onKeyDown);
  return () => win.removeEventListener("keydown", onKeyDown);
}
