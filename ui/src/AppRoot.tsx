// The root of both windows (drawn once the page's start has asked for its
// settings, ./pageStart.ts): applies the theme and decides what the window shows: the overlay card, the loading screen, the first-run
// wizard or the main layout with its sidebar.

import { createElement, useEffect, useLayoutEffect, useRef, useState } from "react";
import { focusFell, keepTabInPage } from "./focus";
import { Mic, type IconComponent } from "./icons";
import { footerNavItems, navItems, openProductPage, type ViewId } from "./navigation";
import { OverlayView } from "./OverlayView";
import { OnboardingWizard, pages } from "./pages";
import { currentWindowLabel } from "./shell";
import { useUiStore } from "./useUiStore";

function windowLabel(): string {
  try {
    return currentWindowLabel();
  } catch {
    // Outside the program: the store's first command reports the missing bridge.
    return "main";
  }
}

/** Whether a theme setting shows the page inverted, judged at this moment. */
export function themeInverts(theme: string): boolean {
  if (theme === "light") return true;
  if (theme !== "system") return false;
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: light)").matches;
}

export function AppRoot() {
  const [label] = useState(windowLabel);
  const settings = useUiStore((s) => s.appSettings);
  const theme = settings?.theme ?? "dark";

  useLayoutEffect(() => {
    document.documentElement.classList.toggle("theme-invert", themeInverts(theme));
  }, [theme]);

  useEffect(() => (label === "overlay" ? undefined : keepTabInPage(window)), [label]);

  // The layout that replaces the wizard takes the focus that its last button held.
  const [afterWizard, setAfterWizard] = useState(false);
  const inWizard = !!settings && !settings.onboardingDone;
  if (inWizard && !afterWizard) setAfterWizard(true);

  if (label === "overlay") return <OverlayView />;
  if (!settings) return <LoadingScreen />;
  if (inWizard) return <OnboardingWizard />;
  return <MainLayout takeFocus={afterWizard} />;
}

function LoadingScreen() {
  const error = useUiStore((s) => s.error);
  const loadFinished = useUiStore((s) => s.loadFinished);
  const load = useUiStore((s) => s.load);
  return (
    <div className="flex h-full flex-col items-center justify-center bg-zinc-950 text-center text-sm text-zinc-400">
      <p>Carregando...</p>
      <p className="mt-2 max-w-sm text-xs text-zinc-600">{error ?? "aguardando configurações"}</p>
      {(error !== null || loadFinished) && (
        <button
          type="button"
          className="mt-3 rounded-lg bg-indigo-500 px-4 py-1.5 text-xs font-medium text-white hover:bg-indigo-400"
          onClick={() => void load()}
        >
          Tentar novamente
        </button>
      )}
    </div>
  );
}

function MainLayout({ takeFocus }: { takeFocus: boolean }) {
  const [view, setView] = useState<ViewId>("home");
  const root = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (takeFocus && focusFell()) root.current?.querySelector<HTMLElement>('aside [aria-current="page"]')?.focus();
  }, []);
  return (
    <div ref={root} className="flex h-full flex-col bg-zinc-950 text-zinc-100">
      <div className="flex min-h-0 flex-1">
        <Sidebar active={view} onNavigate={setView} />
        <main className="min-w-0 flex-1 overflow-y-auto">
          {createElement(pages[view], { key: view })}
        </main>
      </div>
    </div>
  );
}

export function Sidebar({
  active,
  onNavigate,
}: {
  active: ViewId;
  onNavigate: (view: ViewId) => void;
}) {
  const [settingsItem, helpItem] = footerNavItems;
  return (
    <aside className="flex h-full w-56 shrink-0 flex-col border-r border-zinc-800 bg-zinc-950">
      <div className="flex items-center gap-2.5 px-5 pt-6 pb-5">
        <div className="flex h-8 w-8 items-center justify-center rounded-lg bg-indigo-500">
          <Mic className="h-4 w-4 text-white" />
        </div>
        <span className="text-[15px] font-semibold tracking-tight text-zinc-100">Murenta</span>
      </div>
      <nav className="flex flex-1 flex-col gap-1 px-3">
        {navItems.map((item) => (
          <NavButton
            key={item.id}
            label={item.label}
            icon={item.icon}
            active={active === item.id}
            onClick={() => onNavigate(item.id)}
          />
        ))}
      </nav>
      <div className="flex flex-col gap-1 border-t border-zinc-800/70 p-3">
        <NavButton
          label={settingsItem.label}
          icon={settingsItem.icon}
          active={active === "settings"}
          onClick={() => onNavigate("settings")}
        />
        <NavButton
          label={helpItem.label}
          icon={helpItem.icon}
          active={false}
          onClick={openProductPage}
        />
      </div>
    </aside>
  );
}

export function NavButton({
  label,
  icon: Icon,
  active,
  onClick,
}: {
  label: string;
  icon: IconComponent;
  active: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? "page" : undefined}
      className={`flex w-full items-center gap-3 rounded-lg px-3 py-2 text-sm transition-colors ${
        active
          ? "bg-zinc-800/80 text-zinc-100"
          : "text-zinc-400 hover:bg-zinc-800/40 hover:text-zinc-200"
      }`}
    >
      <Icon className="h-4 w-4" />
      {label}
    </button>
  );
}
