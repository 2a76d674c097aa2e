import { useUiStore } from "../useUiStore";
import { TriangleAlert } from "../icons";

/**
 * Why the global shortcut does nothing now (another program holds it, or an
 * old one could not come back after a refused change), in the backend's
 * words; nothing while a shortcut is registered.
 */
export function ShortcutWarning({ className = "" }: { className?: string }) {
  const warning = useUiStore((s) => s.shortcutWarning);
  if (!warning) return null;
  return (
    <div
      role="alert"
      data-testid="shortcut-warning"
      className={`flex shrink-0 items-start gap-2 rounded-md border border-amber-500/30 bg-amber-500/10 px-2.5 py-1.5 text-[11px] break-words text-amber-300 ${className}`}
    >
      <TriangleAlert className="mt-px size-3.5 shrink-0" />
      <span className="min-w-0">{warning}</span>
    </div>
  );
}
