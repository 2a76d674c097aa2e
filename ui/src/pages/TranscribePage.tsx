import { PageFrame } from "./PageFrame";

export function TranscribePage() {
  return <PageFrame title="Transcrever" />;
}
