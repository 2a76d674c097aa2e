import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { iconClassList, icons, roundTripName, Star, Trash2 } from "./icons";
import lucideSvgAttributes from "./test/lucideSvgAttributes.json";

const names = [
  "arrow-left", "arrow-right", "audio-lines", "book-open", "bot", "check", "circle-check",
  "circle-question-mark", "cloud", "copy", "download", "external-link", "file-text", "house",
  "info", "keyboard", "life-buoy", "loader-circle", "mic", "palette", "pencil", "plus",
  "rotate-ccw-clock", "search", "settings", "sparkles", "square", "star", "trash-2",
  "triangle-alert", "volume-2", "x",
];

describe("icon set", () => {
  it("holds the 32 icons by their Lucide names, each with a shape", () => {
    expect(Object.keys(icons).sort()).toEqual([...names].sort());
    for (const name of names) {
      const { container, unmount } = render(icons[name as keyof typeof icons]({}));
      expect(container.querySelector("svg")!.children.length).toBeGreaterThan(0);
      unmount();
    }
  });

  it.each([
    ["trash-2", "trash2"],
    ["volume-2", "volume2"],
    ["circle-question-mark", "circle-question-mark"],
    ["rotate-ccw-clock", "rotate-ccw-clock"],
    ["x", "x"],
  ])("%s goes through camel case as %s", (name, back) => expect(roundTripName(name)).toBe(back));

  it("lists the fixed classes first and each class once", () => {
    expect(iconClassList("house", "h-4 w-4 lucide-house h-4")).toBe("lucide lucide-house h-4 w-4");
    expect(iconClassList("trash-2", "h-3.5 w-3.5")).toBe("lucide lucide-trash2 lucide-trash-2 h-3.5 w-3.5");
  });

  it("renders Lucide's attributes", () => {
    const { container } = render(<Trash2 className="h-3.5 w-3.5 text-zinc-400" />);
    const svg = container.querySelector("svg")!;
    expect(Object.fromEntries([...svg.attributes].map((a) => [a.name, a.value]))).toEqual({
      ...lucideSvgAttributes,
      class: "lucide lucide-trash2 lucide-trash-2 h-3.5 w-3.5 text-zinc-400",
    });
  });

  it("fills the star only when asked", () => {
    const { container } = render(
      <>
        <Star className="h-3.5 w-3.5" />
        <Star className="h-3.5 w-3.5" fill="currentColor" />
      </>,
    );
    expect([...container.querySelectorAll("svg")].map((s) => s.getAttribute("fill"))).toEqual(["none", "currentColor"]);
  });
});
