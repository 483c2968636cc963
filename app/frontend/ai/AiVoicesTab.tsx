// The settings window's "AI Voices" tab: how AI voices run on this computer. Cards in order: AI
// voice settings, GPU / acceleration, the optional NVIDIA runtime, the response mode, the live
// processing figures, AI voice cleanup, the audio runtime switches and the advanced tuning.

import { useEffect, useState } from "react";
import { translateGiven } from "../locales/givenTexts";
import { errorText } from "../shell/errors";
import { translate } from "../shell/localization";
import { useNativeEvent } from "../shell/nativeClient";
import { Card } from "../settings/AudioTab";
import type { LiveVoice } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import type { AiRoot } from "./aiRoot";
import { type GpuAdapter, type GpuCompatibility, type GpuInfo, adapterChoice, adapterOptions, capabilitiesText, gpuOptionBackend, shownGpuPreference, AUTO_ADAPTER } from "./gpuRules";
import { NvidiaRuntimeCard } from "./NvidiaRuntimeCard";
import { DazeProcessingCard } from "./DazeProcessingCard";
import { ResponseModeSlider } from "./ResponseModeSlider";
import { exactMode } from "./responseModes";
import { RuntimeSwitchCards } from "./RuntimeSwitchCards";
import "./ai.css";
import { useAiSwitches } from "./useAiSwitches";

export interface AiTabProps {
  voice: LiveVoice;
  ai: AiRoot;
  // Closes the settings window and shows a section of the main window.
  onShowVoices: () => void;
  onOpenAudioTab: () => void;
}

interface BackendActivation {
  active?: { activeBackend?: string; generation?: number } | null;
  attempt?: { status?: string } | null;
}

const t = (key: string, values?: Record<string, string>) => translate(`aiVoicesTab.${key}`, values);

function AiVoiceSettingsCard({ voice }: { voice: LiveVoice }) {
  const state = useLiveVoice(voice);
  const [restore, setRestore] = useState<"idle" | "running" | "done">("idle");
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const restoreVoices = async () => {
    setRestore("running");
    setRestoreError(null);
    try {
      await voice.call("download_starter_voices");
      voice.update({ libraryRefresh: voice.state.libraryRefresh + 1 });
      voice.showSuccess(t("settings.restored"));
      setRestore("done");
    } catch (error) {
      setRestoreError(errorText(error));
      setRestore("idle");
    }
  };
  return (
    <Card title={t("settings.title")} description={t("settings.description")}>
      <label className="field">
        <span>{t("settings.pitchRange")}</span>
        <small className="hint">{t("settings.pitchRangeHint")}</small>
        <select value={state.pitchRange} onChange={(event) => void voice.changePitchRange(Number(event.target.value))}>
          <option value={12}>{t("settings.rangeStandard")}</option>
          <option value={25}>{t("settings.rangeExtended")}</option>
          <option value={50}>{t("settings.rangeExtreme")}</option>
        </select>
      </label>
      <div className="field field-row">
        <span>{t("settings.restoreStarter")}</span>
        <small className={restoreError ? "hint field-error" : "hint"}>{restoreError ?? t("settings.restoreStarterHint")}</small>
        <button type="button" className="btn btn-sm" disabled={restore === "running"} onClick={() => void restoreVoices()}>
          {t(restore === "running" ? "settings.restoring" : restore === "done" ? "settings.restoredShort" : "settings.restoreVoices")}
        </button>
      </div>
    </Card>
  );
}

function GpuCard({ voice }: { voice: LiveVoice }) {
  const state = useLiveVoice(voice);
  const [info, setInfo] = useState<GpuInfo | null>(null);
  const [adapters, setAdapters] = useState<GpuAdapter[]>([]);
  const [adaptersRead, setAdaptersRead] = useState(false);
  const [compatibility, setCompatibility] = useState<GpuCompatibility | null>(null);
  const [activation, setActivation] = useState<BackendActivation | null>(null);
  const [checking, setChecking] = useState(false);
  const generation = activation?.active?.generation ?? null;
  const activeName = activation?.active?.activeBackend ?? null;
  useEffect(() => {
    voice.call<GpuInfo>("get_gpu_info").then(setInfo, () => undefined);
    voice.call<GpuAdapter[]>("list_gpu_adapters").then(
      (list) => {
        setAdapters(Array.isArray(list) ? list : []);
        setAdaptersRead(true);
      },
      () => undefined,
    );
    voice.call("get_system_info").catch(() => undefined);
    voice.call("get_noise_suppression_status").catch(() => undefined);
  }, [voice, generation, activeName]);
  useEffect(() => {
    voice.call<BackendActivation>("get_backend_activation").then(setActivation, () => undefined);
  }, [voice]);
  useNativeEvent<BackendActivation>("backend-activation-changed", ({ payload }) => setActivation(payload ?? null));
  useEffect(() => {
    voice.call<GpuCompatibility>("probe_gpu_compatibility").then(setCompatibility, () => undefined);
  }, [voice, state.gpuPreference]);
  const recheck = async () => {
    setChecking(true);
    try {
      setCompatibility(await voice.call<GpuCompatibility>("refresh_gpu_compatibility"));
    } catch (error) {
      voice.showError(error);
    } finally {
      setChecking(false);
    }
  };
  const choosePreference = async (preference: "gpu" | "cpu") => {
    try {
      await voice.call("set_gpu_preference", { preference });
      voice.update({ gpuPreference: preference });
      voice.showSuccess(t("gpu.saved"));
    } catch (error) {
      voice.showError(error);
    }
  };
  const chooseAdapter = async (value: string) => {
    try {
      await voice.call("set_gpu_device", { deviceId: value === AUTO_ADAPTER ? null : Number(value) });
      setCompatibility(await voice.call<GpuCompatibility>("probe_gpu_compatibility"));
    } catch (error) {
      voice.showError(error);
    }
  };
  const backend = activation?.active?.activeBackend ?? info?.activeBackend ?? null;
  const shownPreference = shownGpuPreference(state.gpuPreference === "cpu" ? "cpu" : "gpu", adaptersRead ? adapters : null);
  const gpuPreferred = shownPreference !== "cpu";
  const ready = compatibility?.status === "provider_ready";
  return (
    <Card title={t("gpu.title")}>
      <div className="field field-row">
        <span>{t("gpu.modelBackend")}</span>
        <small className="hint">{t("gpu.modelBackendHint")}</small>
        <span className={`badge${backend === "CPU" ? " badge--warning" : ""}`} data-testid="model-backend">
          {backend !== null
            ? translateGiven("aiVoicesTab.gpu.noModelLoaded", backend)
            : translate(activation?.attempt?.status === "failed" ? "aiVoicesTab.gpu.noModelLoaded" : "splash.loading")}
        </span>
      </div>
      {gpuPreferred && compatibility ? (
        <div className="field field-row">
          <span>{t("gpu.readiness")}</span>
          <small className="hint">{t("gpu.readinessHint")}</small>
          <span className={`badge${ready ? "" : " badge--warning"}`}>
            {ready ? (compatibility.selectedAdapterName ? t("gpu.readyOn", { adapter: compatibility.selectedAdapterName }) : t("gpu.ready")) : t("gpu.needsAttention")}
          </span>
          <button type="button" className="btn btn-sm" disabled={checking} onClick={() => void recheck()}>
            {t(checking ? "gpu.checking" : "gpu.checkAgain")}
          </button>
        </div>
      ) : null}
      <label className="field">
        <span>{t("gpu.preferredBackend")}</span>
        <small className="hint">{t("gpu.preferredBackendHint")}</small>
        <select value={shownPreference} onChange={(event) => void choosePreference(event.target.value as "gpu" | "cpu")}>
          <option value="gpu">{t("gpu.gpuOption", { backend: gpuOptionBackend(info) })}</option>
          <option value="cpu">{t("gpu.cpuOption")}</option>
        </select>
      </label>
      {gpuPreferred && adapters.length > 0 ? (
        <label className="field">
          <span>{t("gpu.adapter")}</span>
          <small className="hint">{t("gpu.adapterHint")}</small>
          <select value={adapterChoice(compatibility)} onChange={(event) => void chooseAdapter(event.target.value)}>
            {adapterOptions(adapters, compatibility, {
              auto: (name) => t("gpu.auto", { name }),
              bestCompatible: t("gpu.bestCompatible"),
              unavailable: t("gpu.unavailable"),
            }).map((option) => (
              <option key={option.value} value={option.value} disabled={option.disabled}>
                {option.label}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <div className="field">
        <span>{t("gpu.capabilities")}</span>
        <small className="hint">{t("gpu.compiledFeatures")}</small>
        <p data-testid="gpu-capabilities">{capabilitiesText(info, t("gpu.cpuOption"))}</p>
      </div>
    </Card>
  );
}

function ResponseModeCard({ voice, ai }: { voice: LiveVoice; ai: AiRoot }) {
  const state = useLiveVoice(voice);
  const switches = useAiSwitches(ai);
  const config = { blockSize: state.settings.blockSizeMs, extraSamples: state.settings.extraSamples, crossfadeSize: state.settings.crossfadeSize };
  return (
    <Card title={t("response.title")} description={t("response.hint")}>
      <ResponseModeSlider config={config} hwBlockDefaults={switches?.hwBlockDefaults === true} onApply={(next) => void ai.changeResponse(next)} />
      {exactMode(config) ? null : <p className="hint">{t("response.custom")}</p>}
    </Card>
  );
}

function CleanupCard({ voice }: { voice: LiveVoice }) {
  const state = useLiveVoice(voice);
  const settings = state.settings;
  const gateOff = settings.rvcProcessingProfile === "volume_aware";
  const send = (patch: Partial<typeof settings>, command: string, args: Record<string, unknown>) => {
    voice.update({ settings: { ...voice.state.settings, ...patch } });
    voice.call(command, args).catch((error: unknown) => console.warn(`${command} failed:`, error));
  };
  return (
    <Card title={t("cleanup.title")}>
      <label className="field">
        <span>{t("cleanup.profile")}</span>
        <small className="hint">{t("cleanup.profileHint")}</small>
        <select
          value={settings.rvcProcessingProfile}
          onChange={(event) => {
            const profile = event.target.value as "volume_aware" | "gate_based";
            send({ rvcProcessingProfile: profile }, "set_rvc_processing_profile", { profile });
          }}
        >
          <option value="volume_aware">{t("cleanup.volumeAware")}</option>
          <option value="gate_based">{t("cleanup.gateBased")}</option>
        </select>
      </label>
      <label className="field">
        <span>{t("cleanup.gate")}</span>
        {gateOff ? <small className="hint">{t("cleanup.gateOnly")}</small> : null}
        <select
          value={settings.rvcSilenceGateMode}
          disabled={gateOff}
          onChange={(event) => send({ rvcSilenceGateMode: event.target.value }, "set_rvc_silence_gate_mode", { mode: event.target.value })}
        >
          <option value="preprocessor_vad">{t("cleanup.speechDetection")}</option>
          <option value="energy">{t("cleanup.energy")}</option>
        </select>
      </label>
      <label className="field">
        <span>{t("cleanup.tail")}</span>
        <small className="hint">{gateOff ? t("cleanup.gateOnly") : t("cleanup.tailHint")}</small>
        <select
          value={settings.rvcTailCleanupMode}
          disabled={gateOff}
          onChange={(event) => send({ rvcTailCleanupMode: event.target.value }, "set_rvc_tail_cleanup_mode", { mode: event.target.value })}
        >
          <option value="legacy">{t("cleanup.legacy")}</option>
          <option value="soft_fade">{t("cleanup.softFade")}</option>
          <option value="fade_reset">{t("cleanup.fadeReset")}</option>
          <option value="aggressive">{t("cleanup.aggressive")}</option>
        </select>
      </label>
    </Card>
  );
}

const CHUNK_SIZES = [2048, 3072, 4096, 6144, 8192, 10240, 16384];
const EXTRA_CONTEXTS = [2048, 4096, 8192, 16384, 32768];
const CROSSFADES = [256, 512, 1024, 2048, 4096, 8192];
const SPECIAL_PRESETS = [
  { id: "ultra-low", title: "ultraLow", text: "fastestResponse", config: { blockSize: 2048, extraSamples: 8192, crossfadeSize: 1024 } },
  { id: "cpu-safe", title: "cpuSafe", text: "mostCpuHeadroom", config: { blockSize: 16384, extraSamples: 4096, crossfadeSize: 2048 } },
  { id: "max-quality", title: "maxQuality", text: "bestQuality", config: { blockSize: 8192, extraSamples: 32768, crossfadeSize: 8192 } },
];

function AdvancedCard({ voice, ai }: { voice: LiveVoice; ai: AiRoot }) {
  const state = useLiveVoice(voice);
  const [open, setOpen] = useState(false);
  const settings = state.settings;
  const config = { blockSize: settings.blockSizeMs, extraSamples: settings.extraSamples, crossfadeSize: settings.crossfadeSize };
  const numberField = (label: string, hint: string, values: number[], value: number, patch: (value: number) => typeof config) => (
    <label className="field">
      <span>{t(label)}</span>
      <small className="hint">{t(hint)}</small>
      <select value={value} onChange={(event) => void ai.changeResponse(patch(Number(event.target.value)))}>
        {(values.includes(value) ? values : [...values, value].sort((a, b) => a - b)).map((entry) => (
          <option key={entry} value={entry}>
            {entry}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <Card title={t("advanced.title")} description={t("advanced.hint")}>
      <button type="button" className="btn btn-sm" aria-expanded={open} onClick={() => setOpen(!open)}>
        {t(open ? "advanced.hide" : "advanced.show")}
      </button>
      {open ? (
        <div className="advanced-tuning">
          {numberField("advanced.chunk", "advanced.chunkHint", CHUNK_SIZES, config.blockSize, (blockSize) => ({ ...config, blockSize }))}
          {numberField("advanced.extra", "advanced.extraHint", EXTRA_CONTEXTS, config.extraSamples, (extraSamples) => ({ ...config, extraSamples }))}
          {numberField("advanced.crossfade", "advanced.crossfadeHint", CROSSFADES, config.crossfadeSize, (crossfadeSize) => ({ ...config, crossfadeSize }))}
          <label className="field">
            <span>{t("advanced.pitchExtractor")}</span>
            <small className="hint">{t("advanced.pitchExtractorHint")}</small>
            <select
              value={settings.pitchType}
              onChange={(event) => {
                const pitchType = event.target.value as "rmvpe" | "crepe";
                voice.update({ settings: { ...voice.state.settings, pitchType } });
                voice.call("persist_setting", { key: "voice.pitch_type", value: pitchType }).catch((error: unknown) => console.warn(error));
              }}
            >
              <option value="rmvpe">{t("advanced.rmvpe")}</option>
              <option value="crepe">{t("advanced.crepe")}</option>
            </select>
          </label>
          <div className="field">
            <span>{t("advanced.special")}</span>
            <small className="hint">{t("advanced.specialHint")}</small>
            <div className="special-presets">
              {SPECIAL_PRESETS.map((preset) => {
                const marked =
                  preset.config.blockSize === config.blockSize &&
                  preset.config.extraSamples === config.extraSamples &&
                  preset.config.crossfadeSize === config.crossfadeSize;
                return (
                  <button
                    key={preset.id}
                    type="button"
                    className={`special-preset${marked ? " special-preset--active" : ""}`}
                    aria-pressed={marked}
                    onClick={() => void ai.changeResponse(preset.config)}
                  >
                    <strong>{t(`advanced.${preset.title}`)}</strong>
                    <small>{t(`advanced.${preset.text}`)}</small>
                  </button>
                );
              })}
            </div>
          </div>
        </div>
      ) : null}
    </Card>
  );
}

export function AiVoicesTab({ voice, ai, onShowVoices, onOpenAudioTab }: AiTabProps) {
  return (
    <div className="settings-tab-body ai-voices-tab">
      <AiVoiceSettingsCard voice={voice} />
      <GpuCard voice={voice} />
      <NvidiaRuntimeCard voice={voice} onShowVoices={onShowVoices} />
      <ResponseModeCard voice={voice} ai={ai} />
      <DazeProcessingCard voice={voice} ai={ai} onOpenAudioTab={onOpenAudioTab} />
      <CleanupCard voice={voice} />
      <RuntimeSwitchCards voice={voice} ai={ai} />
      <AdvancedCard voice={voice} ai={ai} />
    </div>
  );
}
