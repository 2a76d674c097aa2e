// The renderer half of the page: fetched once the store has asked for the
// settings (./main.tsx).

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";

/** Mounts the window's root into the element "root". */
export function drawPage(): void {
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
