import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, type FakeBridge } from "../test/fakeBridge";
import { uiStore } from "../store";
import type { HistoryEntry } from "../types";
import { HistoryPage } from "./HistoryPage";
import { INJECTION, setUp } from "./testing";

const entry = (id: number, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  text: `texto ${id}`,
  durationSecs: 3.24,
  language: "pt",
  model: "base-q5_1",
  favorite: false,
  createdAt: "2025-03-04 14:05:09",
  ...over,
});
const cards = () => screen.queryAllByTestId("history-entry").map((c) => within(c));
const searchBox = () => screen.getByLabelText("Pesquisar") as HTMLInputElement;
const settle = () => act(flushPromises);

// jsdom lays nothing out: the list gets a view 640 px high and each card 64 px,
// so that the windowed list has something to window.
const VIEW_PX = 640;
const CARD_PX = 64;
const layout: Array<() => void> = [];
beforeAll(() => {
  const height = (name: "clientHeight" | "offsetHeight", px: (el: HTMLElement) => number | undefined) => {
    const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, name);
    const inherited = Object.getOwnPropertyDescriptor(Element.prototype, name) ?? own;
    Object.defineProperty(HTMLElement.prototype, name, {
      configurable: true,
      get(this: HTMLElement) {
        return px(this) ?? inherited?.get?.call(this) ?? 0;
      },
    });
    layout.push(() => {
      if (own) Object.defineProperty(HTMLElement.prototype, name, own);
      else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
    });
  };
  height("clientHeight", (el) => (el.dataset.testid === "history-list" ? VIEW_PX : undefined));
  height("offsetHeight", (el) => (el.dataset.index !== undefined ? CARD_PX : undefined));
});
afterAll(() => layout.forEach((undo) => undo()));

describe("HistoryPage", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = setUp({ answers: { get_history: [entry(2), entry(1)] } });
  });
  afterEach(() => vi.useRealTimers());

  const wait = (ms: number) => act(async () => {
    vi.advanceTimersByTime(ms);
    await flushPromises();
  });

  it.each<[string, boolean, string, string]>([
    ["history view, no dictation", false, "", "Nenhuma transcrição ainda. Grave com o atalho global!"],
    ["favourites view, none", true, "", "Nenhum favorito ainda. Toque na estrela em um item do histórico."],
    ["history view, a search without matches", false, "zzz", "Nenhum resultado para esta busca."],
    ["favourites view, a search without matches", true, "zzz", "Nenhum resultado para esta busca."],
    ["a search of blanks", false, "  ", "Nenhum resultado para esta busca."],
  ])("empty list: %s", async (_name, favoritesOnly, search, text) => {
    bridge.answer("get_history", []);
    render(<HistoryPage favoritesOnly={favoritesOnly} />);
    if (search) fireEvent.change(searchBox(), { target: { value: search } });
    await wait(200);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByTestId("history-count").textContent).toBe("0");
    expect(screen.getByText(favoritesOnly ? "Favoritos" : "Histórico")).toBeTruthy();
    expect(!!screen.queryByTitle("Exportar histórico (JSON)")).toBe(!favoritesOnly);
  });

  it("loads at once when shown, with its filter: the first page only, then the count", async () => {
    render(<HistoryPage favoritesOnly />);
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["get_history", { search: "", favoritesOnly: true, offset: 0, limit: 50 }],
      ["count_history", { search: "", favoritesOnly: true }],
    ]);
  });

  it("the first cards show before the list is counted; the badge once it is", async () => {
    bridge.hold("count_history");
    render(<HistoryPage />);
    await settle();
    expect(cards().map((c) => c.getByText(/^texto/).textContent)).toEqual(["texto 2", "texto 1"]);
    expect(screen.queryByTestId("history-count")).toBeNull();
    await act(async () => {
      bridge.heldFor("count_history")[0].resolve(2);
      await flushPromises();
    });
    expect(screen.getByTestId("history-count").textContent).toBe("2");
  });

  it("typing re then reu within 200 ms sends one query; clearing loads the whole view", async () => {
    render(<HistoryPage />);
    await settle();
    fireEvent.change(searchBox(), { target: { value: "re" } });
    await wait(150);
    fireEvent.change(searchBox(), { target: { value: "reu" } });
    await wait(199);
    expect(bridge.callsOf("get_history").map((c) => c.args?.search)).toEqual([""]);
    await wait(1);
    expect(bridge.callsOf("get_history").map((c) => c.args?.search)).toEqual(["", "reu"]);
    fireEvent.change(searchBox(), { target: { value: "" } });
    await wait(200);
    expect(bridge.callsOf("get_history").at(-1)?.args).toEqual({ search: "", favoritesOnly: false, offset: 0, limit: 50 });
    expect(bridge.callsOf("count_history").at(-1)?.args).toEqual({ search: "", favoritesOnly: false });
  });

  it("the search text is sent untrimmed", async () => {
    render(<HistoryPage />);
    fireEvent.change(searchBox(), { target: { value: " pão " } });
    await wait(200);
    expect(bridge.callsOf("get_history").at(-1)?.args).toEqual({ search: " pão ", favoritesOnly: false, offset: 0, limit: 50 });
    expect(bridge.callsOf("count_history").at(-1)?.args).toEqual({ search: " pão ", favoritesOnly: false });
  });

  it("out-of-order replies: the list is the reply to the last search", async () => {
    bridge.hold("get_history");
    render(<HistoryPage />);
    await wait(200);
    fireEvent.change(searchBox(), { target: { value: "a" } });
    await wait(200);
    fireEvent.change(searchBox(), { target: { value: "ab" } });
    await wait(200);
    const [whole, a, ab] = bridge.heldFor("get_history");
    await act(async () => {
      ab.resolve([entry(9, { text: "ab" })]);
      await flushPromises();
      a.resolve([entry(8, { text: "a" }), entry(9, { text: "ab" })]);
      whole.resolve([entry(7), entry(8), entry(9)]);
      await flushPromises();
    });
    expect(cards().map((c) => c.getByText(/^a/).textContent)).toEqual(["ab"]);
  });

  it("a card shows the text with its line breaks and blanks, the time, duration and model", async () => {
    bridge.answer("get_history", [
      entry(3, { text: "linha um\nlinha   dois", durationSecs: 7 }),
      entry(2, { durationSecs: 12, model: "" }),
      entry(1),
    ]);
    render(<HistoryPage />);
    await wait(200);
    const [first, second, third] = cards();
    const text = first.getByText((_, el) => el?.tagName === "P" && el.textContent === "linha um\nlinha   dois");
    expect(text.className).toContain("whitespace-pre-wrap");
    expect(first.getByText("7.0s")).toBeTruthy();
    expect(second.getByText("12.0s")).toBeTruthy();
    expect(second.queryByText("base-q5_1")).toBeNull();
    expect(third.getByText("3.2s")).toBeTruthy();
    expect(third.getByText("2025-03-04 14:05:09")).toBeTruthy();
    expect(third.getByText("base-q5_1")).toBeTruthy();
    expect(screen.getByTestId("history-count").textContent).toBe("3");
  });

  it.each<[string, (c: ReturnType<typeof cards>) => void, string, Record<string, unknown>, string[]]>([
    ["the star", (c) => fireEvent.click(c[1].getByTitle("Favoritar")), "toggle_favorite", { id: 1 }, ["get_history", "count_history"]],
    ["Excluir", (c) => fireEvent.click(c[0].getByTitle("Excluir")), "delete_history_entry", { id: 2 }, ["get_history", "count_history", "get_stats"]],
  ])("%s acts at the first click and reloads", async (_name, click, cmd, args, reloads) => {
    render(<HistoryPage />);
    await wait(200);
    bridge.answer(cmd, null);
    bridge.calls.length = 0;
    click(cards());
    await settle();
    expect(bridge.calls.map((c) => c.cmd)).toEqual([cmd, ...reloads]);
    expect(bridge.calls[0].args).toEqual(args);
  });

  it("a favourite's star is filled and amber; another's outlined", async () => {
    bridge.answer("get_history", [entry(2, { favorite: true }), entry(1)]);
    render(<HistoryPage />);
    await wait(200);
    const filled = cards()[0].getByTitle("Remover dos favoritos").querySelector("svg")!;
    const outlined = cards()[1].getByTitle("Favoritar").querySelector("svg")!;
    expect([filled.getAttribute("fill"), outlined.getAttribute("fill")]).toEqual(["currentColor", "none"]);
  });

  it("editing: Salvar sends the text as typed, even unchanged or empty, and closes at once", async () => {
    render(<HistoryPage />);
    await wait(200);
    bridge.answer("update_history_text", null);
    fireEvent.click(cards()[0].getByTitle("Editar"));
    const editor = screen.getByLabelText("Texto da transcrição") as HTMLTextAreaElement;
    expect(editor.value).toBe("texto 2");
    // The focus passes from "Editar" to the editor, caret at the end, and back after the save.
    expect(document.activeElement).toBe(editor);
    expect([editor.selectionStart, editor.selectionEnd]).toEqual([7, 7]);
    fireEvent.click(screen.getByRole("button", { name: "Salvar" }));
    expect(screen.queryByLabelText("Texto da transcrição")).toBeNull();
    expect(document.activeElement).toBe(cards()[0].getByTitle("Editar"));
    fireEvent.click(cards()[0].getByTitle("Editar"));
    fireEvent.change(screen.getByLabelText("Texto da transcrição"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Salvar" }));
    await settle();
    expect(bridge.callsOf("update_history_text").map((c) => c.args)).toEqual([
      { id: 2, text: "texto 2" },
      { id: 2, text: "" },
    ]);
  });

  it("Editar on another entry closes the first without saving; Cancelar sends nothing", async () => {
    render(<HistoryPage />);
    await wait(200);
    fireEvent.click(cards()[0].getByTitle("Editar"));
    fireEvent.change(screen.getByLabelText("Texto da transcrição"), { target: { value: "mudado" } });
    fireEvent.click(cards()[1].getByTitle("Editar"));
    expect((screen.getByLabelText("Texto da transcrição") as HTMLTextAreaElement).value).toBe("texto 1");
    expect(cards()[0].getByText("texto 2")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancelar" }));
    expect(screen.queryByLabelText("Texto da transcrição")).toBeNull();
    expect(document.activeElement).toBe(cards()[1].getByTitle("Editar"));
    expect(bridge.callsOf("update_history_text")).toEqual([]);
  });

  it("the editor stays open with its text across a reload", async () => {
    render(<HistoryPage />);
    await wait(200);
    fireEvent.click(cards()[1].getByTitle("Editar"));
    fireEvent.change(screen.getByLabelText("Texto da transcrição"), { target: { value: "meio editado" } });
    bridge.answer("get_history", [entry(3), entry(2), entry(1)]);
    await act(() => uiStore.getState().loadHistory("", false));
    expect(cards()).toHaveLength(3);
    expect((cards()[2].getByLabelText("Texto da transcrição") as HTMLTextAreaElement).value).toBe("meio editado");
  });

  it.each<[string, boolean, (b: FakeBridge) => Promise<void>]>([
    [
      "its star removed in the favourites view",
      true,
      async (b) => {
        b.answer("toggle_favorite", null).answer("get_history", [entry(1, { favorite: true })]);
        fireEvent.click(cards()[0].getByTitle("Remover dos favoritos"));
        await settle();
      },
    ],
    [
      "a search that no longer finds it",
      false,
      async (b) => {
        b.answer("get_history", [entry(1)]);
        fireEvent.change(searchBox(), { target: { value: "texto 1" } });
        await wait(200);
      },
    ],
    [
      "a reload after it was deleted elsewhere",
      false,
      async (b) => {
        b.answer("get_history", [entry(1)]);
        await act(() => uiStore.getState().loadHistory("", false));
      },
    ],
  ])("the editor closes when its entry leaves the list: %s", async (_name, favoritesOnly, leave) => {
    const listed = [entry(2, { favorite: favoritesOnly }), entry(1, { favorite: favoritesOnly })];
    bridge.answer("get_history", listed);
    render(<HistoryPage favoritesOnly={favoritesOnly} />);
    await wait(200);
    fireEvent.click(cards()[0].getByTitle("Editar"));
    fireEvent.change(screen.getByLabelText("Texto da transcrição"), { target: { value: "meio editado" } });
    await leave(bridge);
    expect(cards()).toHaveLength(1);
    expect(screen.queryByLabelText("Texto da transcrição")).toBeNull();

    // When it comes back, it shows its stored text, with no editor.
    bridge.answer("get_history", listed);
    await act(() => uiStore.getState().loadHistory("", favoritesOnly));
    expect(cards()).toHaveLength(2);
    expect(screen.queryByLabelText("Texto da transcrição")).toBeNull();
    expect(cards()[0].getByText("texto 2")).toBeTruthy();
    expect(bridge.callsOf("update_history_text")).toEqual([]);
  });

  it("the copy check shows for 1500 ms after a successful copy and moves to another entry", async () => {
    render(<HistoryPage />);
    await wait(200);
    bridge.answer("copy_to_clipboard", null);
    fireEvent.click(cards()[0].getByTitle("Copiar"));
    await settle();
    expect(bridge.callsOf("copy_to_clipboard")[0].args).toEqual({ text: "texto 2" });
    expect(cards()[0].getByTitle("Copiar").querySelector(".lucide-check")).toBeTruthy();
    await wait(1000);
    fireEvent.click(cards()[1].getByTitle("Copiar"));
    await settle();
    expect(cards()[0].getByTitle("Copiar").querySelector(".lucide-copy")).toBeTruthy();
    expect(cards()[1].getByTitle("Copiar").querySelector(".lucide-check")).toBeTruthy();
    await wait(1499);
    expect(cards()[1].getByTitle("Copiar").querySelector(".lucide-check")).toBeTruthy();
    await wait(1);
    expect(cards()[1].getByTitle("Copiar").querySelector(".lucide-copy")).toBeTruthy();
  });

  it("a failed copy shows no check mark but the clipboard's sentence", async () => {
    render(<HistoryPage />);
    await wait(200);
    bridge.fail("copy_to_clipboard", "área de transferência indisponível");
    fireEvent.click(cards()[0].getByTitle("Copiar"));
    await settle();
    expect(cards()[0].getByTitle("Copiar").querySelector(".lucide-check")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("área de transferência indisponível");
  });

  it("Exportado! shows for 2000 ms after a successful JSON export", async () => {
    render(<HistoryPage />);
    await wait(200);
    bridge.answer("export_history", "/tmp/murenta-20250304-140509.json");
    fireEvent.click(screen.getByTitle("Exportar histórico (JSON)"));
    await settle();
    expect(bridge.callsOf("export_history")[0].args).toEqual({ format: "json" });
    expect(screen.getByText("Exportado!")).toBeTruthy();
    await wait(1999);
    expect(screen.getByText("Exportado!")).toBeTruthy();
    await wait(1);
    expect(screen.getByText("Exportar")).toBeTruthy();
  });

  it("a failed export shows no Exportado! but the backend's sentence", async () => {
    render(<HistoryPage />);
    await wait(200);
    bridge.fail("export_history", "Permission denied");
    fireEvent.click(screen.getByTitle("Exportar histórico (JSON)"));
    await settle();
    expect(screen.queryByText("Exportado!")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("Permission denied");
    expect(uiStore.getState().error).toBe("Permission denied");
  });

  it("a star in the favourites view reloads with the favourites filter", async () => {
    bridge.answer("get_history", [entry(2, { favorite: true })]);
    render(<HistoryPage favoritesOnly />);
    await wait(200);
    bridge.answer("toggle_favorite", null);
    fireEvent.click(cards()[0].getByTitle("Remover dos favoritos"));
    await settle();
    expect(bridge.callsOf("get_history").at(-1)?.args).toEqual({ search: "", favoritesOnly: true, offset: 0, limit: 50 });
  });

  it("a long history: the count is whole, the document holds only the cards near the view", async () => {
    const long = Array.from({ length: 100_000 }, (_, i) => entry(100_000 - i));
    bridge.answer("get_history", long);
    const { container } = render(<HistoryPage />);
    await settle();
    expect(screen.getByTestId("history-count").textContent).toBe("100000");
    const drawn = cards().length;
    expect(drawn).toBeGreaterThanOrEqual(VIEW_PX / CARD_PX);
    expect(drawn).toBeLessThan(40);
    expect(cards()[0].getByText("texto 100000")).toBeTruthy();
    expect(bridge.callsOf("get_history").map((c) => c.args?.offset)).toEqual([0]);

    // Far down the list: that part is read and drawn, the top is dropped.
    const list = screen.getByTestId("history-list");
    await act(async () => {
      list.scrollTop = 50_000 * (CARD_PX + 8);
      list.dispatchEvent(new Event("scroll"));
      await flushPromises();
    });
    const texts = cards().map((c) => c.getAllByText(/^texto /)[0].textContent);
    expect(texts).toContain("texto 50000");
    expect(cards().length).toBeLessThan(40);
    expect(container.querySelectorAll("[data-index]").length).toBeLessThan(40);
    const read = bridge.callsOf("get_history").map((c) => c.args?.offset as number);
    expect(read.slice(1).every((offset) => Math.abs(offset - 49_975) <= 100)).toBe(true);
    expect(Object.keys(uiStore.getState().historyPages).map(Number).every((page) => page > 900)).toBe(true);
  });

  it("a dictation while the page is shown reads the pages in view and the count again, not the whole list", async () => {
    const long = Array.from({ length: 1000 }, (_, i) => entry(1000 - i));
    bridge.answer("get_history", long);
    await act(() => uiStore.getState().load());
    render(<HistoryPage />);
    await settle();
    bridge.calls.length = 0;
    bridge.answer("get_history", [entry(1001), ...long]);
    await act(async () => {
      bridge.emit("history-updated", null);
      await flushPromises();
    });
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["get_history", { search: "", favoritesOnly: false, offset: 0, limit: 50 }],
      ["count_history", { search: "", favoritesOnly: false }],
      ["get_stats", undefined],
    ]);
    expect(screen.getByTestId("history-count").textContent).toBe("1001");
    expect(cards()[0].getByText("texto 1001")).toBeTruthy();
  });

  it("leaving the page drops its list; the store's reloads stop until it is shown again", async () => {
    await act(() => uiStore.getState().load());
    const { unmount } = render(<HistoryPage />);
    await settle();
    unmount();
    expect(uiStore.getState().historyPages).toEqual({});
    expect(uiStore.getState().historyTotal).toBeNull();
    bridge.calls.length = 0;
    bridge.emit("history-updated", null);
    await settle();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["get_stats"]);
  });

  it("leaving the page cancels a pending search", async () => {
    const { unmount } = render(<HistoryPage />);
    fireEvent.change(searchBox(), { target: { value: "x" } });
    unmount();
    await wait(500);
    expect(bridge.callsOf("get_history").map((c) => c.args?.search)).toEqual([""]);
  });

  it("shows outside texts as text", async () => {
    bridge.answer("get_history", [entry(1, { text: INJECTION, model: INJECTION, createdAt: INJECTION })]);
    const { container } = render(<HistoryPage />);
    await wait(200);
    expect(container.querySelector("img, b")).toBeNull();
    expect(screen.getAllByText(INJECTION)).toHaveLength(3);
  });
});
