import { PageFrame } from "./PageFrame";

export function ModelsPage() {
  return <PageFrame title="Modelos" />;
}
