// Browsers lay out no box much taller than 2^25 px: a longer list scrolls
// through a box of at most `SQUEEZED_BOX_PX`, each of its pixels standing for
// `scale` of the list's. The box scrolls by whole pixels, so the list's offset
// also keeps what a box pixel cannot hold, for as long as the box stays where
// the page put it.

export const SQUEEZED_BOX_PX = 8_000_000;

/** The box's height and scale for a list of `full` pixels seen through `view` of them. */
export function squeezedBox(full: number, view: number): { height: number; scale: number } {
  if (full <= SQUEEZED_BOX_PX || SQUEEZED_BOX_PX <= view) return { height: full, scale: 1 };
  return { height: SQUEEZED_BOX_PX, scale: (full - view) / (SQUEEZED_BOX_PX - view) };
}

/** Maps a squeezed box's scroll to the list's own offset and back. */
export class SqueezedScroll {
  scale = 1;
  // List pixels past `written * scale`, while the box is at `written`.
  private fine = 0;
  private written: number | null = null;

  /** The list's offset while the box is scrolled to `boxTop`. */
  offset(boxTop: number): number {
    return boxTop * this.scale + (boxTop === this.written ? this.fine : 0);
  }

  /** Scrolls `box` so that the list shows from `offset` of its own pixels. */
  place(box: HTMLElement, offset: number, behavior?: ScrollBehavior): void {
    if (behavior === "smooth") {
      this.written = null;
      box.scrollTo({ top: offset / this.scale, behavior });
      return;
    }
    box.scrollTop = offset / this.scale;
    this.written = box.scrollTop;
    this.fine = offset - this.written * this.scale;
  }

  /** Whether the box stands where the page last put it. */
  isOwn(boxTop: number): boolean {
    return boxTop === this.written;
  }

  /** Takes a new scale and moves the box so that the list's offset stays. */
  rescale(box: HTMLElement, scale: number): void {
    const offset = this.offset(box.scrollTop);
    this.scale = scale;
    this.place(box, offset);
  }
}
