import { useUiStore } from "../useUiStore";
import { CircleCheck, FileText, Mic, Square, TriangleAlert } from "../icons";
import { isEngineAvailable, oneDecimal } from "./derived";

function RecordButton({ available }: { available: boolean }) {
  const recording = useUiStore((s) => s.recordingActive);
  const toggleRecording = useUiStore((s) => s.toggleRecording);
  const title = !available
    ? "Baixe um modelo ou ative uma API para transcrever"
    : recording
      ? "Parar gravação"
      : "Iniciar gravação";
  const caption = !available
    ? "Transcrição indisponível"
    : recording
      ? "Gravando... clique para parar"
      : "Clique para gravar";
  const look = recording
    ? "bg-red-500/15 ring-red-500/30"
    : "bg-indigo-500/10 ring-indigo-500/20 enabled:hover:bg-indigo-500/20";
  return (
    <>
      <button
        type="button"
        title={title}
        aria-label={title}
        disabled={!available}
        className={`flex size-24 items-center justify-center rounded-full ring-4 transition-all disabled:cursor-not-allowed disabled:opacity-40 ${look}`}
        onClick={() => void toggleRecording()}
      >
        {recording ? <Square className="size-8 text-red-400" /> : <Mic className="size-9 text-indigo-400" />}
      </button>
      <p className={`text-sm font-medium ${recording ? "text-red-400" : "text-zinc-400"}`}>{caption}</p>
      {recording && (
        <p className="flex items-center gap-2 text-xs text-zinc-500">
          <span className="size-2 animate-pulse rounded-full bg-red-400" />A fala será transcrita ao parar
        </p>
      )}
    </>
  );
}

export function TranscribePage() {
  const shortcut = useUiStore((s) => s.defaultShortcut);
  const sttStatus = useUiStore((s) => s.sttStatus);
  const cloudStt = useUiStore((s) => s.cloudStt);
  const skipped = useUiStore((s) => s.transcriptionSkipped);
  const failure = useUiStore((s) => s.transcriptionError);
  const last = useUiStore((s) => s.lastTranscription);
  const copyText = useUiStore((s) => s.copyText);
  const available = isEngineAvailable(sttStatus, cloudStt);

  return (
    <div className="flex min-h-full flex-col gap-4 p-4">
      <div>
        <h1 className="text-base font-semibold text-zinc-100">Transcrever</h1>
        <p className="mt-1 text-xs text-zinc-500">
          Grave pela interface ou com o atalho global <span className="font-mono text-zinc-300">{shortcut}</span>. O
          texto é inserido no aplicativo ativo e salvo no histórico.
        </p>
      </div>
      {!available && (
        <div className="flex gap-2.5 rounded-xl border border-amber-500/30 bg-amber-500/10 px-3 py-2.5">
          <TriangleAlert className="size-4 shrink-0 text-amber-400" />
          <div className="text-[11px] leading-relaxed">
            <p className="font-medium text-amber-300">Nenhum motor de transcrição disponível ainda.</p>
            <p className="mt-0.5 text-amber-400/80">
              Para transcrever, baixe um modelo na aba <b>Modelos</b> (funciona 100% local) ou ative uma chave de API
              na aba <b>Configurações</b>.
            </p>
          </div>
        </div>
      )}
      <div className="flex flex-1 flex-col items-center justify-center gap-4 py-2">
        <RecordButton available={available} />
      </div>
      {skipped && (
        <div className="rounded-xl border border-zinc-800 bg-zinc-900/50 px-3 py-2 text-[11px] break-words text-zinc-400">
          {skipped}
        </div>
      )}
      {failure && (
        <div className="rounded-xl border border-red-500/30 bg-red-500/10 px-3 py-2 text-[11px] break-words text-red-400">
          {failure}
        </div>
      )}
      {last && (
        <div className="rounded-xl border border-zinc-800 bg-zinc-900/50 p-3">
          <div className="mb-2 flex items-center gap-1.5">
            <FileText className="size-3.5 text-zinc-400" />
            <span className="text-xs font-medium text-zinc-200">Última transcrição</span>
            {last.inserted && (
              <span className="ml-auto flex items-center gap-1 rounded-full bg-emerald-500/10 px-2 py-0.5 text-[10px] font-medium text-emerald-400">
                <CircleCheck className="size-3" />
                inserido no app
              </span>
            )}
          </div>
          <p className="text-xs leading-relaxed break-words whitespace-pre-wrap text-zinc-200">{last.text}</p>
          <div className="mt-2 flex items-center gap-3 text-[10px] text-zinc-600">
            <span>{`${oneDecimal(last.durationSecs)}s`}</span>
            <button
              type="button"
              className="text-indigo-400 transition-colors hover:text-indigo-300"
              onClick={() => void copyText(last.text)}
            >
              Copiar texto
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
