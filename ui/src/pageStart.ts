// The order in which a page starts (./main.tsx): the store's `load` at once,
// the drawing only once that has asked for the settings.

import { settingsAsked, uiStore } from "./store";

/** Starts this page's store and calls `draw` once it has asked for the settings. */
export function startPage(draw: () => void | Promise<void>): Promise<void> {
  void uiStore.getState().load();
  return settingsAsked.then(draw);
}
