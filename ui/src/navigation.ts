// The main window's pages, the sidebar's entries and the one way to open the
// product's web page.

import { invoke } from "./shell";
import {
  BookOpen,
  Bot,
  CircleQuestionMark,
  House,
  Mic,
  RotateCcwClock,
  Settings,
  Star,
  type IconComponent,
} from "./icons";

export type ViewId =
  | "home"
  | "transcribe"
  | "history"
  | "favorites"
  | "models"
  | "dictionary"
  | "settings";

export interface NavItem<Id extends string = ViewId> {
  id: Id;
  label: string;
  icon: IconComponent;
}

export const navItems: readonly NavItem[] = [
  { id: "home", label: "Início", icon: House },
  { id: "transcribe", label: "Transcrever", icon: Mic },
  { id: "history", label: "Histórico", icon: RotateCcwClock },
  { id: "favorites", label: "Favoritos", icon: Star },
  { id: "models", label: "Modelos", icon: Bot },
  { id: "dictionary", label: "Dicionário", icon: BookOpen },
];

export const footerNavItems: readonly NavItem<"settings" | "help">[] = [
  { id: "settings", label: "Configurações", icon: Settings },
  { id: "help", label: "Ajuda", icon: CircleQuestionMark },
];

export const productPageUrl = "https://murenta.app/";

/** Opens the product's page in the default browser; a failure only reaches the console. */
export function openProductPage(): void {
  invoke("plugin:opener|open_url", { url: productPageUrl }).catch((failure: unknown) =>
    console.error("[murenta] falha ao abrir o site:", failure),
  );
}
