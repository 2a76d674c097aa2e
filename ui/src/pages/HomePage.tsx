import { PageFrame } from "./PageFrame";

export function HomePage() {
  return <PageFrame title="Início" />;
}
