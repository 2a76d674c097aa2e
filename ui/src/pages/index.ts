// The main window's page for each view. "history" and "favorites" are two
// distinct components over the same page, so switching between them starts
// the page afresh.

import { createElement, type ComponentType } from "react";
import type { ViewId } from "../navigation";
import { DictionaryPage } from "./DictionaryPage";
import { HistoryPage } from "./HistoryPage";
import { HomePage } from "./HomePage";
import { ModelsPage } from "./ModelsPage";
import { SettingsPage } from "./SettingsPage";
import { TranscribePage } from "./TranscribePage";

export { OnboardingWizard } from "./OnboardingWizard";

const AllHistory = () => createElement(HistoryPage, { favoritesOnly: false });
const Favorites = () => createElement(HistoryPage, { favoritesOnly: true });

export const pages: Record<ViewId, ComponentType> = {
  home: HomePage,
  transcribe: TranscribePage,
  history: AllHistory,
  favorites: Favorites,
  models: ModelsPage,
  dictionary: DictionaryPage,
  settings: SettingsPage,
};
