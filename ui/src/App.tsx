import { useEffect, useState } from "react";
import { currentWindowLabel, invoke } from "./shell";

function readLabel(): { label: string; problem: string | null } {
  try {
    return { label: currentWindowLabel(), problem: null };
  } catch (e) {
    return { label: "", problem: e instanceof Error ? e.message : String(e) };
  }
}

// Placeholder until the real interface lands: proves the page script runs
// from the app scheme, knows its window and can reach the backend.
export function App() {
  const [{ label, problem }] = useState(readLabel);
  const [appInfo, setAppInfo] = useState("…");

  useEffect(() => {
    let live = true;
    invoke("get_app_info").then(
      (info) => live && setAppInfo(JSON.stringify(info)),
      (failure: unknown) => live && setAppInfo(String(failure)),
    );
    invoke("get_settings").catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const overlay = label === "overlay";
  return (
    <main
      className={
        overlay
          ? "m-2 rounded-2xl bg-zinc-900/90 p-3 text-sm text-zinc-100"
          : "min-h-screen bg-zinc-950 p-8 text-zinc-100"
      }
    >
      <h1 className="text-lg font-semibold text-teal-400">Murenta</h1>
      <p className="mt-2">
        Janela: <span id="window-label">{label}</span>
      </p>
      <p className="mt-2 break-all font-mono text-xs text-zinc-400">
        <span id="app-info">{appInfo}</span>
      </p>
      {problem && (
        <p id="shell-error" className="mt-2 text-amber-400">
          {problem}
        </p>
      )}
    </main>
  );
}
