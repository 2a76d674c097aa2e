import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { flushPromises, type FakeBridge } from "../test/fakeBridge";
import { DictionaryPage } from "./DictionaryPage";
import { INJECTION, setUp } from "./testing";

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

describe("DictionaryPage", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = setUp({
      answers: { add_dictionary_word: null, remove_dictionary_word: null, add_substitution: null, remove_substitution: null },
      state: { dictionary: ["Murenta", "whisper"], substitutions: [{ from: "vírgula", to: "," }] },
    });
    render(<DictionaryPage />);
  });

  it.each<[string, string, unknown[]]>([
    ["a word between blanks is sent trimmed", "  OpenCode \t", [{ word: "OpenCode" }]],
    ["a word with a blank inside stays one word", "Open Code", [{ word: "Open Code" }]],
    ["only white space sends nothing", " \t\u00a0\u2003 ", []],
  ])("%s", async (_name, typed, sent) => {
    fireEvent.change(field("Nova palavra"), { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "Adicionar" }));
    await act(flushPromises);
    expect(bridge.callsOf("add_dictionary_word").map((c) => c.args)).toEqual(sent);
    expect(field("Nova palavra").value).toBe(sent.length ? "" : typed);
    if (sent.length) expect(bridge.callsOf("get_dictionary")).toHaveLength(1);
  });

  it("Enter in the word field adds too", async () => {
    fireEvent.change(field("Nova palavra"), { target: { value: "ChatGPT" } });
    fireEvent.submit(field("Nova palavra").form!);
    await act(flushPromises);
    expect(bridge.callsOf("add_dictionary_word")[0].args).toEqual({ word: "ChatGPT" });
  });

  it.each<[string, string, string, unknown[]]>([
    ["a pair is sent trimmed", " mu renta ", " Murenta ", [{ from: "mu renta", to: "Murenta" }]],
    ["an empty to sends nothing", "mu renta", "   ", []],
    ["an empty from sends nothing", "", "Murenta", []],
  ])("%s", async (_name, from, to, sent) => {
    fireEvent.change(field("Texto a substituir"), { target: { value: from } });
    fireEvent.change(field("Substituir por"), { target: { value: to } });
    fireEvent.click(screen.getByRole("button", { name: "Adicionar substituição" }));
    await act(flushPromises);
    expect(bridge.callsOf("add_substitution").map((c) => c.args)).toEqual(sent);
    expect([field("Texto a substituir").value, field("Substituir por").value]).toEqual(sent.length ? ["", ""] : [from, to]);
  });

  it("removes a word and a pair at the first click, exactly as listed", async () => {
    fireEvent.click(screen.getAllByRole("button", { name: "Remover palavra" })[1]);
    fireEvent.click(screen.getByRole("button", { name: "Remover substituição" }));
    await act(flushPromises);
    expect(bridge.callsOf("remove_dictionary_word")[0].args).toEqual({ word: "whisper" });
    expect(bridge.callsOf("remove_substitution")[0].args).toEqual({ from: "vírgula" });
  });

  it("lists follow the store; the note stays with no substitution", async () => {
    expect(screen.getAllByTestId("dictionary-word").map((w) => w.textContent)).toEqual(["Murenta", "whisper"]);
    bridge.answer("get_substitutions", []);
    fireEvent.click(screen.getByRole("button", { name: "Remover substituição" }));
    await act(flushPromises);
    expect(screen.queryAllByTestId("substitution")).toHaveLength(0);
    expect(screen.getByText("Aplicadas automaticamente em toda transcrição (ignora maiúsculas).")).toBeTruthy();
  });

  it("a refused addition still empties the field and lists nothing new", async () => {
    bridge.fail("add_dictionary_word", "database is locked");
    fireEvent.change(field("Nova palavra"), { target: { value: "nova" } });
    fireEvent.click(screen.getByRole("button", { name: "Adicionar" }));
    await act(flushPromises);
    expect(field("Nova palavra").value).toBe("");
    expect(screen.getAllByTestId("dictionary-word")).toHaveLength(2);
  });
});

describe("DictionaryPage outside texts", () => {
  it("shows words and pairs as text", () => {
    setUp({ state: { dictionary: [INJECTION], substitutions: [{ from: INJECTION, to: INJECTION }] } });
    const { container } = render(<DictionaryPage />);
    expect(container.querySelector("img, b")).toBeNull();
    expect(screen.getAllByText(INJECTION)).toHaveLength(3);
  });
});
