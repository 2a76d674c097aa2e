// The components' way into the page's store (zustand's React binding): kept
// apart from the store so that the page's start needs no React.

import { useStore } from "zustand";
import { uiStore, type UiState } from "./store";

/** Reads this page's store through a selector; redraws when the selected value changes. */
export function useUiStore(): UiState;
export function useUiStore<T>(selector: (state: UiState) => T): T;
export function useUiStore<T>(selector?: (state: UiState) => T) {
  return useStore(uiStore, selector ?? ((s: UiState) => s as unknown as T));
}
