import { PageFrame } from "./PageFrame";

export function SettingsPage() {
  return <PageFrame title="Configurações" />;
}
