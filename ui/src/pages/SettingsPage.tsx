import { useUiStore } from "../useUiStore";
import { openProductPage, productPageUrl } from "../navigation";
import { AudioLines, ExternalLink, Info, Keyboard, Mic, Palette, Volume2 } from "../icons";
import { formatShortcut } from "../shortcut/formatShortcut";
import { useShortcutCapture } from "../shortcut/useShortcutCapture";
import { CloudKeysSection, useCloudKeyForm } from "./CloudKeysSection";
import { fieldClass, oneDecimal, productTagline } from "./derived";
import { AlertBox, Card, Slider } from "./parts";
import { ShortcutWarning } from "./ShortcutWarning";

function ShortcutSection() {
  const shortcut = useUiStore((s) => s.appSettings?.shortcut);
  const capture = useShortcutCapture();
  return (
    <Card icon={Keyboard} title="Atalho global">
      <div className="flex items-center justify-between gap-2">
        <span className="min-w-0 truncate font-mono text-xs text-zinc-300" data-testid="shortcut-label">
          {shortcut ? formatShortcut(shortcut) : ""}
        </span>
        {/* One button in both states, never disabled, so that it keeps the focus. */}
        <button
          type="button"
          aria-disabled={capture.capturing || undefined}
          className={`h-7 shrink-0 rounded-md px-3 text-xs font-medium ${
            capture.capturing
              ? "cursor-default bg-emerald-500/20 text-emerald-300"
              : "bg-indigo-500 text-white transition-colors hover:bg-indigo-400"
          }`}
          onClick={capture.capturing ? undefined : capture.start}
        >
          {capture.capturing ? "Pressione a nova combinação..." : "Alterar atalho"}
        </button>
      </div>
      <ShortcutWarning className="mt-2" />
      <p className="mt-2 text-[10px] text-zinc-500">
        Pressione a nova combinação (ex: Ctrl+Alt+K). ESC cancela. O atalho funciona mesmo com o Murenta em segundo
        plano.
      </p>
      {capture.error && (
        <div
          data-testid="capture-error"
          className="mt-2 rounded-md bg-red-500/10 px-2.5 py-1.5 text-[11px] break-words text-red-400"
        >
          {capture.error}
        </div>
      )}
    </Card>
  );
}

export function SettingsPage() {
  const settings = useUiStore((s) => s.appSettings);
  const error = useUiStore((s) => s.error);
  const setRecordMode = useUiStore((s) => s.setRecordMode);
  const setVadSensitivity = useUiStore((s) => s.setVadSensitivity);
  const setSoundFeedback = useUiStore((s) => s.setSoundFeedback);
  const setMicGain = useUiStore((s) => s.setMicGain);
  const setTheme = useUiStore((s) => s.setTheme);
  const [cloudForm, setCloudForm] = useCloudKeyForm();

  if (!settings) return <p className="p-4 text-sm text-zinc-500">Carregando...</p>;

  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto p-4">
      <h1 className="text-base font-semibold text-zinc-100">Configurações</h1>
      <ShortcutSection />
      <Card icon={Mic} title="Gravação">
        <div className="flex items-center gap-2">
          <span className="shrink-0 text-[11px] text-zinc-400">Modo:</span>
          <select
            aria-label="Modo de gravação"
            className={`pr-7 h-7 min-w-0 flex-1 ${fieldClass}`}
            value={settings.recordMode}
            onChange={(e) => void setRecordMode(e.target.value)}
          >
            <option value="ptt">Push-to-Talk (segurar para falar)</option>
            <option value="toggle">Toggle (1º toque inicia, 2º finaliza)</option>
          </select>
        </div>
        <div className="mt-2.5 flex items-center gap-2">
          <span className="shrink-0 text-[11px] text-zinc-400">Sensibilidade VAD:</span>
          <Slider
            label="Sensibilidade VAD"
            min={0}
            max={1}
            step={0.05}
            value={settings.vadSensitivity}
            className="h-1 min-w-0 flex-1 accent-indigo-500"
            onChange={(value) => void setVadSensitivity(value)}
          />
          <span className="w-10 shrink-0 text-right font-mono text-[10px] text-zinc-400 tabular-nums">
            {`${Math.round(settings.vadSensitivity * 100)}%`}
          </span>
        </div>
        <p className="mt-1.5 text-[10px] text-zinc-500">
          Maior = detecta vozes fracas e para após 2s de silêncio. Menor = só vozes fortes, ignora ruído ambiente.
        </p>
      </Card>
      <Card icon={Volume2} title="Áudio">
        <label className="flex items-center gap-2 text-[11px] text-zinc-300">
          <input
            type="checkbox"
            className="size-3.5 accent-indigo-500"
            checked={settings.soundFeedback}
            onChange={(e) => void setSoundFeedback(e.target.checked)}
          />
          Feedback sonoro ao iniciar/parar gravação
        </label>
        <div className="mt-2.5 flex items-center gap-1.5">
          <AudioLines className="size-3.5 text-zinc-400" />
          <span className="text-[11px] text-zinc-400">Ganho do microfone</span>
          <span className="ml-auto font-mono text-[10px] text-zinc-400">{`${oneDecimal(settings.micGain)}x`}</span>
        </div>
        <Slider
          label="Ganho do microfone"
          min={1}
          max={4}
          step={0.5}
          value={settings.micGain}
          className="mt-1 h-1 w-full accent-indigo-500"
          onChange={(value) => void setMicGain(value)}
        />
        <p className="mt-1 text-[10px] text-zinc-500">
          Aumente se seu microfone captar baixo. O ajuste automático (AGC) já normaliza o nível — este é o reforço
          extra.
        </p>
      </Card>
      <Card icon={Palette} title="Aparência">
        <select
          aria-label="Tema"
          className={`pr-7 h-7 w-full ${fieldClass}`}
          value={settings.theme}
          onChange={(e) => void setTheme(e.target.value)}
        >
          <option value="dark">Escuro</option>
          <option value="light">Claro</option>
          <option value="system">Seguir o sistema</option>
        </select>
      </Card>
      <CloudKeysSection form={cloudForm} setForm={setCloudForm} />
      <Card icon={Info} title="Sobre">
        <p className="text-[11px] leading-relaxed text-zinc-400">
          {`Murenta — ${productTagline} Transcrição 100% local e privada. Velocidade e precisão dependem do hardware: modelos menores são mais rápidos; modelos maiores são mais precisos.`}
        </p>
        <button
          type="button"
          className="mt-2 flex items-center gap-1.5 text-[11px] text-indigo-400 transition-colors hover:text-indigo-300"
          onClick={() => openProductPage()}
        >
          <ExternalLink className="size-3" />
          {productPageUrl}
        </button>
      </Card>
      <AlertBox text={error} noShrink />
    </div>
  );
}
