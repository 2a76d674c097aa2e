import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, flushPromises, sampleAnswers } from "./test/fakeBridge";

// A fresh page for every test: the store and the root are module singletons.
// It starts as the page does: the store's load, then the root once the settings are asked for.
async function page(
  label: string,
  answers: Record<string, unknown> = {},
  prepare: (bridge: FakeBridge) => void = () => {},
) {
  vi.resetModules();
  const bridge = new FakeBridge({ label, answers: { ...sampleAnswers(), ...answers } }).install();
  prepare(bridge);
  const { AppRoot } = await import("./AppRoot");
  const { uiStore } = await import("./store");
  const { startPage } = await import("./pageStart");
  await startPage(() => {
    render(
      <StrictMode>
        <AppRoot />
      </StrictMode>,
    );
  });
  return { bridge, store: uiStore };
}

const settings = sampleAnswers().get_settings as Record<string, unknown>;
const htmlClass = () => document.documentElement.classList;

function preferLight(light: boolean) {
  const query = { matches: light };
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: q === "(prefers-color-scheme: light)" && query.matches }));
  return query;
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("routing by window label", () => {
  it("the overlay window shows the overlay even before its settings arrive", async () => {
    const { bridge } = await page("overlay", {}, (b) => b.hold("get_settings"));
    await act(flushPromises);
    expect(screen.queryByText("Carregando...")).toBeNull();
    await act(async () => {
      bridge.emit("overlay-state", { visible: true, state: "transcribing" });
    });
    expect(screen.getByText("Transcrevendo...")).toBeTruthy();
    // The overlay's store loads too: its meter reads the level that the store follows.
    expect(bridge.callsOf("get_settings")).toHaveLength(1);
    expect(bridge.listenerCount("audio-level")).toBe(1);
  });

  it("the overlay window ignores an unfinished onboarding", async () => {
    const { bridge } = await page("overlay", { get_settings: { ...settings, onboardingDone: false } });
    await act(flushPromises);
    await act(async () => {
      bridge.emit("overlay-state", { visible: true, state: "done" });
    });
    expect(screen.getByText("Concluído")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Início" })).toBeNull();
  });

  it("the main window goes from the loading screen to the main layout", async () => {
    const { bridge } = await page("main", {}, (b) => b.hold("get_settings"));
    await act(flushPromises);
    expect(screen.getByText("Carregando...")).toBeTruthy();
    expect(screen.getByText("aguardando configurações")).toBeTruthy();
    expect(screen.queryByText("Tentar novamente")).toBeNull();
    await act(async () => {
      bridge.heldFor("get_settings")[0].resolve(settings);
      await flushPromises();
    });
    expect(screen.getByRole("button", { name: "Início" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByText("Pronto para ouvir")).toBeTruthy();
  });

  it("a first run shows the wizard alone, and finishing it the home page", async () => {
    const { store } = await page("main", { get_settings: { ...settings, onboardingDone: false }, set_onboarding_done: null });
    await act(flushPromises);
    expect(screen.queryByRole("button", { name: "Início" })).toBeNull();
    expect(screen.getByRole("heading", { name: "Bem-vindo ao Murenta" })).toBeTruthy();
    await act(() => store.getState().setOnboardingDone(true));
    expect(screen.getByText("Pronto para ouvir")).toBeTruthy();
  });

  it("registers every listener once under strict mode's double mount", async () => {
    const { bridge } = await page("main");
    await act(flushPromises);
    expect(bridge.registrations).toHaveLength(14);
    expect(bridge.callsOf("get_app_info")).toHaveLength(1);
  });
});

describe("loading screen", () => {
  it("shows the failure and a retry that runs the whole load again", async () => {
    vi.useFakeTimers();
    const { bridge } = await page("main", { list_audio_devices: undefined, get_stt_status: undefined }, (b) =>
      b.fail("get_settings", "configurações ilegíveis").fail("list_audio_devices", "sem áudio").fail("get_stt_status", "sem status"),
    );
    await act(() => vi.advanceTimersByTimeAsync(700));
    expect(screen.getByText("sem status")).toBeTruthy();
    const retry = screen.getByRole("button", { name: "Tentar novamente" });

    bridge.answer("get_settings", settings);
    await act(async () => {
      fireEvent.click(retry);
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(screen.getByText("Pronto para ouvir")).toBeTruthy();
    expect(bridge.callsOf("get_app_info")).toHaveLength(2);
    expect(bridge.registrations).toHaveLength(14);
  });

  it("offers the retry once the load has ended even when a later loader cleared the failure", async () => {
    vi.useFakeTimers();
    await page("main", {}, (b) => b.fail("get_settings", "ocupado"));
    await act(() => vi.advanceTimersByTimeAsync(700));
    // The device list's success cleared `error`; the screen must not be a dead end.
    expect(screen.getByText("aguardando configurações")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Tentar novamente" })).toBeTruthy();
  });
});

describe("theme", () => {
  it.each([
    ["light", false, true],
    ["system", true, true],
    ["system", false, false],
    ["dark", true, false],
    ["sépia", true, false],
  ])("%s with a light system %s inverts: %s", async (theme, light, inverted) => {
    preferLight(light);
    await page("main", { get_settings: { ...settings, theme } });
    await act(flushPromises);
    expect(htmlClass().contains("theme-invert")).toBe(inverted);
  });

  it("is dark before the settings arrive, whatever the saved theme", async () => {
    await page("main", { get_settings: { ...settings, theme: "light" } }, (b) => b.hold("get_settings"));
    await act(flushPromises);
    expect(htmlClass().contains("theme-invert")).toBe(false);
  });

  it("reads the system preference only when the theme changes", async () => {
    const system = preferLight(true);
    const { store } = await page("main", { get_settings: { ...settings, theme: "system" }, set_theme: null });
    await act(flushPromises);
    expect(htmlClass().contains("theme-invert")).toBe(true);
    system.matches = false;
    await act(() => store.getState().setMicGain(1).catch(() => {}));
    expect(htmlClass().contains("theme-invert")).toBe(true);
    await act(() => store.getState().setTheme("dark"));
    expect(htmlClass().contains("theme-invert")).toBe(false);
    await act(() => store.getState().setTheme("system"));
    expect(htmlClass().contains("theme-invert")).toBe(false);
  });

  it("inverts the overlay window too", async () => {
    preferLight(false);
    await page("overlay", { get_settings: { ...settings, theme: "light" } });
    await act(flushPromises);
    expect(htmlClass().contains("theme-invert")).toBe(true);
  });
});

describe("sidebar", () => {
  it("switches pages, and the history and favourites views are separate pages", async () => {
    await page("main");
    await act(flushPromises);
    fireEvent.click(screen.getByRole("button", { name: "Favoritos" }));
    expect(screen.getByRole("heading", { name: "Favoritos" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Favoritos" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(screen.getByRole("button", { name: "Histórico" }));
    expect(screen.getByRole("heading", { name: "Histórico" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Configurações" }));
    expect(screen.getByRole("heading", { name: "Configurações" })).toBeTruthy();
  });

  it("the help entry opens the product page and never becomes the current view", async () => {
    const { bridge } = await page("main");
    await act(flushPromises);
    fireEvent.click(screen.getByRole("button", { name: "Modelos" }));
    fireEvent.click(screen.getByRole("button", { name: "Ajuda" }));
    await act(flushPromises);
    expect(bridge.callsOf("plugin:opener|open_url")).toEqual([
      { cmd: "plugin:opener|open_url", args: { url: "https://murenta.app/" } },
    ]);
    expect(screen.getByRole("button", { name: "Ajuda" }).getAttribute("aria-current")).toBeNull();
    expect(screen.getByRole("heading", { name: "Modelos" })).toBeTruthy();
  });

  it("a failing opener only writes its console line", async () => {
    const { bridge } = await page("main");
    bridge.fail("plugin:opener|open_url", "sem navegador");
    await act(flushPromises);
    fireEvent.click(screen.getByRole("button", { name: "Ajuda" }));
    await act(flushPromises);
    expect(console.error).toHaveBeenCalledWith("[murenta] falha ao abrir o site:", "sem navegador");
  });
});
