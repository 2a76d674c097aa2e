import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { focusFell, focusFirstControl } from "../focus";
import { useUiStore } from "../useUiStore";
import { ArrowLeft, ArrowRight, CircleCheck, Download, Keyboard, Mic } from "../icons";
import { formatShortcut } from "../shortcut/formatShortcut";
import { useShortcutCapture, type ShortcutCapture } from "../shortcut/useShortcutCapture";
import { downloadRunning, isEngineAvailable, productTagline } from "./derived";
import { DeviceOptions, FillBar, LevelMeter, useMicrophoneTest } from "./parts";

const BASE_MODEL = "base-q5_1";
const STEPS = 4;

const buttonBase = "flex h-9 items-center gap-1.5 rounded-lg px-4 text-sm font-medium transition-colors";
const primary = `${buttonBase} bg-indigo-500 text-white hover:bg-indigo-400`;
const secondary = `${buttonBase} bg-zinc-800 text-zinc-300 hover:bg-zinc-700`;

/** The shortcut as the steps print it; the usual one until the settings arrive. */
function useShortcutLabel(): string {
  return useUiStore((s) => (s.appSettings?.shortcut ? formatShortcut(s.appSettings.shortcut) : "Ctrl+Alt+Space"));
}

function Continue({ onClick, wide }: { onClick: () => void; wide?: boolean }) {
  return (
    <button type="button" className={`${primary} ${wide ? "flex-1 justify-center" : ""}`} onClick={onClick}>
      Continuar
      <ArrowRight className="size-4" />
    </button>
  );
}

function Back({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" className={secondary} onClick={onClick}>
      <ArrowLeft className="size-4" />
      Voltar
    </button>
  );
}

function StepFrame({ title, explanation, children }: { title: string; explanation: ReactNode; children: ReactNode }) {
  return (
    <div className="flex w-full max-w-sm flex-col gap-4">
      <div>
        <h2 className="text-lg font-semibold">{title}</h2>
        <p className="mt-1 text-xs leading-relaxed text-zinc-500">{explanation}</p>
      </div>
      {children}
    </div>
  );
}

function Welcome({ next }: { next: () => void }) {
  return (
    <div className="flex flex-col items-center gap-5 text-center">
      <div className="flex size-16 items-center justify-center rounded-2xl bg-indigo-500">
        <Mic className="size-8 text-white" />
      </div>
      <div>
        <h1 className="text-2xl font-semibold tracking-tight">Bem-vindo ao Murenta</h1>
        <p className="mt-1 text-sm text-zinc-400">{productTagline}</p>
        <p className="mx-auto mt-4 max-w-xs text-xs leading-relaxed text-zinc-500">
          Fale e o texto aparece direto no aplicativo que você está usando. 100% local e privado.
        </p>
      </div>
      <button
        type="button"
        className="mt-2 flex items-center gap-2 rounded-lg bg-indigo-500 px-5 py-2.5 text-sm font-medium text-white transition-colors hover:bg-indigo-400"
        onClick={next}
      >
        Começar
        <ArrowRight className="size-4" />
      </button>
    </div>
  );
}

function MicrophoneStep({ next }: { next: () => void }) {
  const { devices, selectedDevice, micTesting, level, selectDevice, startMicTest, stopMicTest } = useMicrophoneTest();
  return (
    <StepFrame title="Seu microfone" explanation="Escolha o dispositivo de entrada que você vai usar.">
      <select
        aria-label="Dispositivo de entrada"
        className="pr-7 h-9 rounded-lg border border-zinc-700/60 bg-zinc-800/50 px-2 text-sm text-zinc-200 outline-none focus:border-indigo-500"
        value={selectedDevice ?? ""}
        onChange={(e) => selectDevice(e.target.value)}
      >
        <DeviceOptions devices={devices} emptyText="Nenhum dispositivo encontrado" />
      </select>
      <div className="flex gap-2">
        {micTesting ? (
          <button
            type="button"
            className={`${buttonBase} flex-1 justify-center bg-red-500/10 text-red-400 hover:bg-red-500/20`}
            onClick={stopMicTest}
          >
            Parar teste
          </button>
        ) : (
          <button
            type="button"
            className={`${buttonBase} flex-1 justify-center bg-zinc-800 text-zinc-200 hover:bg-zinc-700`}
            onClick={startMicTest}
          >
            Testar microfone
          </button>
        )}
        <Continue onClick={next} />
      </div>
      {micTesting && (
        <LevelMeter
          label="Nível (real)"
          captionClass="flex justify-between text-[11px] text-zinc-500"
          trackClass="mt-1 h-2 overflow-hidden rounded-full bg-zinc-800"
          percent={level}
        />
      )}
    </StepFrame>
  );
}

function ShortcutStep({ capture, back, next }: { capture: ShortcutCapture; back: () => void; next: () => void }) {
  const label = useShortcutLabel();
  return (
    <StepFrame
      title="Seu atalho"
      explanation="O atalho grava com o Murenta em segundo plano, em qualquer aplicativo."
    >
      <div className="flex items-center gap-2 rounded-lg border border-zinc-700/60 bg-zinc-800/50 px-4 py-3">
        <Keyboard className="size-4 shrink-0 text-zinc-400" />
        <span data-testid="shortcut-label" className="min-w-0 flex-1 truncate font-mono text-sm text-zinc-200">
          {label}
        </span>
        {/* One button in both states, never disabled: the focus stays on it
            while it waits for the combination and when it reads "Trocar" again. */}
        <button
          type="button"
          aria-disabled={capture.capturing || undefined}
          className={`shrink-0 rounded-md px-3 py-1.5 text-xs font-medium ${
            capture.capturing
              ? "cursor-default bg-emerald-500/20 text-emerald-300"
              : "bg-indigo-500 text-white transition-colors hover:bg-indigo-400"
          }`}
          onClick={capture.capturing ? undefined : capture.start}
        >
          {capture.capturing ? "Pressione a combinação..." : "Trocar"}
        </button>
      </div>
      {capture.error && (
        <div
          data-testid="capture-error"
          className="rounded-md bg-red-500/10 px-3 py-2 text-[11px] break-words text-red-400"
        >
          {capture.error}
        </div>
      )}
      <div className="flex gap-2">
        <Back onClick={back} />
        <Continue onClick={next} wide />
      </div>
    </StepFrame>
  );
}

function FirstTranscriptionStep({ back }: { back: () => void }) {
  const label = useShortcutLabel();
  const sttStatus = useUiStore((s) => s.sttStatus);
  const cloudStt = useUiStore((s) => s.cloudStt);
  const progress = useUiStore((s) => s.downloadProgress);
  const last = useUiStore((s) => s.lastTranscription);
  const skipped = useUiStore((s) => s.transcriptionSkipped);
  const failure = useUiStore((s) => s.transcriptionError);
  const downloadModel = useUiStore((s) => s.downloadModel);
  const setOnboardingDone = useUiStore((s) => s.setOnboardingDone);
  const available = isEngineAvailable(sttStatus, cloudStt);
  const downloading = downloadRunning(progress, BASE_MODEL);
  const percent = downloading ? Math.round(progress[BASE_MODEL]) : 0;

  return (
    <StepFrame
      title="Primeira transcrição"
      explanation={
        <>
          Abra outro aplicativo (ex: Bloco de Notas), segure <span className="font-mono text-zinc-300">{label}</span>,
          fale uma frase e solte. O texto aparece aqui e é inserido no aplicativo.
        </>
      }
    >
      {!available && (
        <div className="rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2.5">
          <p className="text-[11px] font-medium text-amber-300">Nenhum motor de transcrição configurado ainda.</p>
          <p className="mt-0.5 text-[11px] leading-relaxed text-amber-400/80">
            Sem um modelo baixado (ou API ativa) o teste de transcrição não funciona. Baixe o modelo base agora ou pule
            com "Tudo pronto" e configure depois em Modelos/Configurações.
          </p>
          <button
            type="button"
            disabled={downloading}
            className="mt-2 flex h-8 items-center gap-1.5 rounded-md bg-indigo-500 px-3 text-[11px] font-medium text-white transition-colors hover:bg-indigo-400 disabled:opacity-50"
            onClick={() => void downloadModel(BASE_MODEL)}
          >
            <Download className="size-3.5" />
            {downloading ? `Baixando... ${percent}%` : "Baixar modelo Base (~57 MB)"}
          </button>
          {downloading && (
            <FillBar
              testId="download-fill"
              trackClass="mt-2 h-1.5 overflow-hidden rounded-full bg-zinc-800"
              fillClass="h-full rounded-full bg-indigo-500 transition-[width] duration-200"
              percent={percent}
            />
          )}
        </div>
      )}
      <div className="rounded-lg border border-zinc-800 bg-zinc-900/60 px-4 py-3">
        {last ? (
          <>
            <p className="text-sm leading-relaxed break-words whitespace-pre-wrap text-zinc-200">{last.text}</p>
            <p className="mt-2 flex items-center gap-1.5 text-[11px] font-medium text-emerald-400">
              <CircleCheck className="size-3.5" />
              Transcrição recebida!
            </p>
          </>
        ) : (
          <p className="text-xs text-zinc-500">
            {available
              ? "Aguardando sua primeira gravação..."
              : "Baixe um modelo acima ou ative uma API nas Configurações para testar."}
          </p>
        )}
      </div>
      {skipped && (
        <div className="rounded-md bg-zinc-800/60 px-3 py-2 text-[11px] break-words text-zinc-400">{skipped}</div>
      )}
      {failure && (
        <div className="rounded-md bg-red-500/10 px-3 py-2 text-[11px] break-words text-red-400">{failure}</div>
      )}
      <div className="flex gap-2">
        <Back onClick={back} />
        <button
          type="button"
          className={`${buttonBase} flex-1 justify-center bg-emerald-500 text-white hover:bg-emerald-400`}
          onClick={() => void setOnboardingDone(true)}
        >
          Tudo pronto
          <CircleCheck className="size-4" />
        </button>
      </div>
    </StepFrame>
  );
}

export function OnboardingWizard() {
  const [step, setStep] = useState(0);
  // One capture for the whole wizard: it outlives a move away from its step.
  const capture = useShortcutCapture();
  // The button that changed the step went with its step: the new step's
  // first control takes the focus. An indicator button keeps it.
  const stepArea = useRef<HTMLDivElement>(null);
  const shownStep = useRef(step);
  useLayoutEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    if (focusFell()) focusFirstControl(stepArea.current);
  }, [step]);
  return (
    <div className="flex h-full flex-col bg-zinc-950 text-zinc-100">
      <div className="flex min-h-0 flex-1 overflow-y-auto px-8">
        <div ref={stepArea} className="m-auto flex w-full justify-center py-4">
          {step === 0 && <Welcome next={() => setStep(1)} />}
          {step === 1 && <MicrophoneStep next={() => setStep(2)} />}
          {step === 2 && <ShortcutStep capture={capture} back={() => setStep(1)} next={() => setStep(3)} />}
          {step === 3 && <FirstTranscriptionStep back={() => setStep(2)} />}
        </div>
      </div>
      <nav className="flex justify-center gap-2 pb-6">
        {Array.from({ length: STEPS }, (_, i) => (
          <button
            key={i}
            type="button"
            aria-label={`Passo ${i + 1}`}
            aria-current={i === step ? "step" : undefined}
            className={`h-1.5 rounded-full transition-all ${i === step ? "w-6 bg-indigo-500" : "w-1.5 bg-zinc-700"}`}
            onClick={() => setStep(i)}
          />
        ))}
      </nav>
    </div>
  );
}
