import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete globalThis.__MURENTA__;
  document.documentElement.className = "";
});
