import { PageFrame } from "./PageFrame";

export function OnboardingWizard() {
  return <PageFrame title="Bem-vindo ao Murenta" />;
}
