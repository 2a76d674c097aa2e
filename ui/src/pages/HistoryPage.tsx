import { PageFrame } from "./PageFrame";

export function HistoryPage({ favoritesOnly }: { favoritesOnly: boolean }) {
  return <PageFrame title={favoritesOnly ? "Favoritos" : "Histórico"} />;
}
