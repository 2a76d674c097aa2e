import type { ShortcutSetting } from "../types";

/**
 * The label of a shortcut, as the native side forms it: the set modifiers in
 * the fixed order Ctrl, Alt, Shift, Win, then the key code without one leading
 * "Key" or, failing that, one leading "Digit"; joined by "+" with no blanks.
 */
export function formatShortcut(shortcut: ShortcutSetting): string {
  const parts: string[] = [];
  if (shortcut.ctrl) parts.push("Ctrl");
  if (shortcut.alt) parts.push("Alt");
  if (shortcut.shift) parts.push("Shift");
  if (shortcut.win) parts.push("Win");
  // A hand-edited settings file can leave the key out; show it as empty.
  let key = typeof shortcut.key === "string" ? shortcut.key : "";
  if (key.startsWith("Key")) key = key.slice(3);
  else if (key.startsWith("Digit")) key = key.slice(5);
  parts.push(key);
  return parts.join("+");
}
