// Page-wide error reporting: every uncaught error and unhandled rejection goes
// to the console and to the program's interface log. A failing report is
// swallowed, so a broken log can never start a loop of reports.

import { invoke } from "./shell";

function report(message: string): void {
  console.error(message);
  if (!globalThis.__MURENTA__) return;
  try {
    invoke("log_frontend_error", { message }).catch(() => {});
  } catch {
    // A bridge that throws instead of rejecting is as good as absent here.
  }
}

export function uncaughtMessage(e: Pick<ErrorEvent, "message" | "filename" | "lineno">): string {
  return `[uncaught] ${e.message ?? ""} @ ${e.filename ?? ""}:${e.lineno ?? ""}`;
}

export function rejectionMessage(e: PromiseRejectionEvent): string {
  const reason: unknown = e.reason;
  return `[unhandledrejection] ${reason === null || reason === undefined ? String(e) : String(reason)}`;
}

/** Installs both listeners; call once per page, before anything is mounted. */
export function installErrorReporting(target: Window = window): void {
  target.addEventListener("error", (e) => report(uncaughtMessage(e)));
  target.addEventListener("unhandledrejection", (e) => report(rejectionMessage(e)));
}
