import { PageFrame } from "./PageFrame";

export function DictionaryPage() {
  return <PageFrame title="Dicionário" />;
}
