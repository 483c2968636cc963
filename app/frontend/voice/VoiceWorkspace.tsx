// The voice workspace: the chain header (live state, the AI and effect nodes, the input meter,
// Hear Yourself and the transport), the mode tabs, the mode guide and the three panes.

import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { translate } from "../shell/localization";
import { EffectIconView } from "./EffectIconView";
import { pitchBadge, meterBars } from "./effectPresets";
import type { LiveVoice, LiveVoiceState, VoiceMode } from "./liveVoice";
import { useLiveVoice } from "./useLiveVoice";
import type { AiRoot } from "../ai/aiRoot";

const EffectsTab = lazy(() => import("./EffectsTab"));
const ResponsePanel = lazy(() => import("../ai/ResponsePanel").then((module) => ({ default: module.ResponsePanel })));
const CommunityVoiceList = lazy(() => import("../library/CommunityVoiceList").then((module) => ({ default: module.CommunityVoiceList })));
const VoiceLibraryPanel = lazy(() => import("../library/VoiceLibraryPanel").then((module) => ({ default: module.VoiceLibraryPanel })));
const FastVoicePanel = lazy(() => import("../fast-voices/FastVoicePanel").then((module) => ({ default: module.FastVoicePanel })));

export const MODES: ReadonlyArray<{ id: VoiceMode; tagKey: string; group: "ai" | "dsp" }> = [
  { id: "hyperlite", tagKey: "voiceModes.tag.ai", group: "ai" },
  { id: "high-quality", tagKey: "voiceModes.tag.rvc", group: "ai" },
  { id: "effects", tagKey: "voiceModes.tag.dsp", group: "dsp" },
];

const MODE_KEYS: Record<VoiceMode, string> = { hyperlite: "hyperlite", "high-quality": "highQuality", effects: "effects" };

function modeText(mode: VoiceMode, part: string): string {
  return translate(`voiceModes.${MODE_KEYS[mode]}.${part}`);
}

// A tab shows " DAZE" while listening with its kind in the chain.
export function tabIsLive(mode: VoiceMode, state: LiveVoiceState): boolean {
  if (!state.listening) return false;
  if (mode === "effects") return !!state.effectName;
  const kind = state.aiChip?.kind;
  return mode === "hyperlite" ? kind === "hyperlite" : kind === "rvc";
}

// The meter draws each reading in the next animation frame by setting the bars' transforms and
// nothing else: each bar is a composited layer of its own (will-change: transform), so a reading
// moves layers without a style pass, a layout or a repaint of the window. Its class and accessible
// value change only when what they say changes (voice detected or not, the level in tenths).
export function InputMeter({ voice, enabled }: { voice: LiveVoice; enabled: boolean }) {
  const meter = useRef<HTMLDivElement | null>(null);
  const bars = useRef<Array<HTMLSpanElement | null>>([]);
  const pending = useRef<number | null>(null);
  const frame = useRef<number | null>(null);
  const shown = useRef<{ detected: boolean; tenths: number; scales: string[] }>({ detected: false, tenths: -1, scales: [] });
  const idle = meterBars(0);

  useEffect(() => {
    const draw = () => {
      frame.current = null;
      const level = pending.current ?? 0;
      const { detected, heights } = meterBars(level);
      const last = shown.current;
      heights.forEach((height, index) => {
        const scale = height.toFixed(3);
        const bar = bars.current[index];
        if (bar && last.scales[index] !== scale) bar.style.transform = `scaleY(${scale})`;
        last.scales[index] = scale;
      });
      const element = meter.current;
      if (!element) return;
      if (detected !== last.detected) {
        element.classList.toggle("input-meter--live", detected);
        element.setAttribute("aria-label", translate(detected ? "voiceChain.voiceDetected" : "voiceChain.waitingForVoice"));
        last.detected = detected;
      }
      const tenths = Math.round(level * 10);
      if (tenths !== last.tenths) {
        element.setAttribute("aria-valuenow", String(tenths / 10));
        last.tenths = tenths;
      }
    };
    const show = (level: number) => {
      pending.current = level;
      if (frame.current === null) frame.current = requestAnimationFrame(draw);
    };
    if (!enabled) {
      show(0);
      return undefined;
    }
    // The native side sends the level only while it moves: a silent microphone costs nothing.
    show(voice.currentInputLevel);
    const release = voice.onInputLevel(show);
    return () => {
      release();
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
      show(0);
    };
  }, [voice, enabled]);

  return (
    <div
      ref={meter}
      className="input-meter"
      role="meter"
      aria-valuemin={0}
      aria-valuemax={1}
      aria-label={translate("voiceChain.waitingForVoice")}
    >
      {idle.heights.map((height, index) => (
        <span
          key={index}
          ref={(element) => {
            bars.current[index] = element;
          }}
          className="input-meter-bar"
          style={{ transform: `scaleY(${height.toFixed(3)})` }}
        />
      ))}
    </div>
  );
}

function ChainHeader({ voice, state }: { voice: LiveVoice; state: LiveVoiceState }) {
  const chip = state.aiChip;
  const effect = state.effectName;
  const hasChain = !!chip || !!effect;
  return (
    <header className="voice-chain" role="region" aria-label={translate("voiceChain.region")}>
      <div className="voice-chain-main">
        <div className={`chain-state${state.listening ? " chain-state--live" : ""}`}>
          {state.listening ? <span className="chain-dot" aria-hidden="true" /> : <span className="chain-pause" aria-hidden="true" />}
          <span>{translate(state.listening ? "voiceChain.live" : "voiceChain.paused")}</span>
        </div>
        <div className="chain-nodes">
          {chip ? (
            <div className="chain-node chain-node--ai">
              {chip.avatar ? (
                <img className="chain-avatar" src={chip.avatar} alt="" />
              ) : (
                <span className="chain-avatar chain-avatar--letter" aria-hidden="true">
                  {chip.name.slice(0, 1).toUpperCase()}
                </span>
              )}
              <div className="chain-node-text">
                <strong>{chip.name}</strong>
                <small>{translate(chip.kind === "hyperlite" ? "voiceChain.hyperliteAi" : "voiceChain.highQualityAi")}</small>
              </div>
              <button
                type="button"
                className="chain-remove"
                title={translate("voiceChain.turnOffAi")}
                aria-label={translate("voiceChain.turnOffNamed", { name: chip.name })}
                onClick={() => void voice.turnOffAi()}
              >
                ×
              </button>
            </div>
          ) : null}
          {chip && effect ? <span className="chain-plus" aria-hidden="true">+</span> : null}
          {effect ? (
            <div className="chain-node chain-node--effect">
              <EffectIconView name={effect} className="chain-effect-icon" />
              <div className="chain-node-text">
                <strong>{effect}</strong>
                <small>{translate("voiceChain.dspEffect")}</small>
              </div>
              <button
                type="button"
                className="chain-remove"
                title={translate("voiceChain.turnOffDsp")}
                aria-label={translate("voiceChain.turnOffDsp")}
                onClick={() => void voice.selectEffect(null)}
              >
                ×
              </button>
            </div>
          ) : null}
          {!hasChain ? (
            <div className="chain-node chain-node--empty">
              <span className="chain-mic" aria-hidden="true" />
              <span>{translate("voiceChain.noVoice")}</span>
            </div>
          ) : null}
        </div>
        {/* The meter follows the microphone whenever a session captures it, whatever the voice:
            the plain microphone, paused or with nothing chosen, reaches the cable too. */}
        <InputMeter voice={voice} enabled={state.listening || state.engine.isRunning} />
      </div>
      <div className="voice-chain-actions">
        <button
          type="button"
          className={`btn hear-yourself${state.monitorPlaying ? " hear-yourself--on" : ""}`}
          data-tour="monitor"
          title={translate("voiceChain.hearYourselfTitle")}
          aria-pressed={state.monitorPlaying}
          onClick={() => void voice.toggleHearYourself()}
        >
          <span className="headphones-glyph" aria-hidden="true" />
          {translate(state.monitorPlaying ? "voiceChain.monitoring" : "voiceChain.hearYourself")}
        </button>
        {/* Pause whenever the voice runs, also with nothing chosen (the plain microphone still
            reaches the cable, and Studio waits for it to stop); Resume where there is a chain. */}
        {hasChain || state.listening ? (
          <button type="button" className="btn btn-primary chain-transport" onClick={() => void voice.toggleListening()}>
            {translate(state.listening ? "voiceChain.pause" : "voiceChain.resume")}
          </button>
        ) : null}
      </div>
    </header>
  );
}

function ModeTabs({ voice, state }: { voice: LiveVoice; state: LiveVoiceState }) {
  const tab = (mode: (typeof MODES)[number]) => (
    <button
      key={mode.id}
      type="button"
      role="tab"
      className={`mode-tab mode-tab--${mode.id}`}
      data-tour={`mode-${mode.id}`}
      aria-selected={state.mode === mode.id}
      onClick={() => voice.setMode(mode.id)}
    >
      <span className="mode-tab-title">
        {modeText(mode.id, "title")}
        {tabIsLive(mode.id, state) ? <span className="mode-tab-live"> DAZE</span> : null}
      </span>
      <span className="mode-tab-tag">{translate(mode.tagKey)}</span>
    </button>
  );
  return (
    <div className="mode-tabs" role="tablist" aria-label={translate("voiceModes.label")}>
      <div className="mode-tab-group">{MODES.filter((mode) => mode.group === "ai").map(tab)}</div>
      <span className="mode-tabs-divider" aria-hidden="true" />
      {MODES.filter((mode) => mode.group === "dsp").map(tab)}
    </div>
  );
}

function ModeFacts({ mode }: { mode: VoiceMode }) {
  return (
    <dl className="mode-facts">
      {(["consumption", "latency", "model"] as const).map((fact) => (
        <div key={fact} className="mode-fact">
          <dt>{translate(`voiceModes.fact.${fact}`)}</dt>
          <dd>{modeText(mode, fact)}</dd>
        </div>
      ))}
    </dl>
  );
}

function ModeGuide({ mode, firstRunDone }: { mode: VoiceMode; firstRunDone: boolean }) {
  const [hidden, setHidden] = useState(false);
  const [open, setOpen] = useState(false);
  const title = modeText(mode, "title");
  if (!firstRunDone) {
    if (hidden) return null;
    return (
      <section className="mode-guide mode-guide--full">
        <span className={`mode-icon mode-icon--${mode}`} aria-hidden="true" />
        <div className="mode-guide-body">
          <h3>{title}</h3>
          <p>{modeText(mode, "description")}</p>
          <ModeFacts mode={mode} />
        </div>
        <button
          type="button"
          className="mode-guide-close"
          title={translate("voiceModes.hideGuide")}
          aria-label={translate("voiceModes.hideGuideLabel")}
          onClick={() => setHidden(true)}
        >
          ×
        </button>
      </section>
    );
  }
  return (
    <section className="mode-guide mode-guide--compact">
      <div className="mode-guide-row">
        <span className={`mode-icon mode-icon--${mode}`} aria-hidden="true" />
        <strong>{title}</strong>
        <div className="mode-chips">
          {(["consumption", "latency", "model"] as const).map((fact) => (
            <span key={fact} className="mode-chip">
              {modeText(mode, fact)}
            </span>
          ))}
        </div>
        <button type="button" className="btn btn-sm mode-guide-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? translate("voiceModes.hideDetails") : translate("voiceModes.about", { mode: title })}
        </button>
      </div>
      {open ? (
        <div className="mode-guide-details">
          <p>{modeText(mode, "description")}</p>
          <ModeFacts mode={mode} />
        </div>
      ) : null}
    </section>
  );
}

export function PitchCard({
  value,
  range,
  onPitch,
  formant,
  onFormant,
}: {
  value: number;
  range: number;
  onPitch: (value: number) => void;
  formant?: number;
  onFormant?: (value: number) => void;
}) {
  return (
    <section className="pitch-card" aria-label={translate("pitch.card")}>
      <div className="pitch-row">
        <div className="pitch-row-head">
          <label htmlFor="pitch-slider">{translate("pitch.label")}</label>
          <span className="value-badge">{pitchBadge(value)}</span>
        </div>
        <p className="hint">{translate("pitch.help")}</p>
        <input
          id="pitch-slider"
          type="range"
          className="slider"
          min={-range}
          max={range}
          step={1}
          value={value}
          aria-valuetext={translate("pitch.valueText", { value: String(value) })}
          onChange={(event) => onPitch(Number(event.target.value))}
        />
        <aside className="pitch-note">
          <strong>{translate("pitch.noteTitle")}</strong>
          <p>{translate("pitch.note")}</p>
        </aside>
      </div>
      {onFormant && formant !== undefined ? (
        <div className="pitch-row">
          <div className="pitch-row-head">
            <label htmlFor="formant-slider">{translate("formant.label")}</label>
            <span className="value-badge">{pitchBadge(formant)}</span>
          </div>
          <p className="hint">{translate("formant.help")}</p>
          <input
            id="formant-slider"
            type="range"
            className="slider"
            min={-2}
            max={2}
            step={0.25}
            value={formant}
            aria-valuetext={translate("pitch.valueText", { value: String(formant) })}
            onChange={(event) => onFormant(Number(event.target.value))}
          />
          <aside className="pitch-note">
            <strong>{translate("formant.noteTitle")}</strong>
            <p>{translate("formant.note")}</p>
          </aside>
        </div>
      ) : null}
    </section>
  );
}

function EmptyPane({ label, text }: { label: string; text: string }) {
  return (
    <div className="pane-empty" role="note" aria-label={label}>
      {text}
    </div>
  );
}

export function VoiceWorkspace({
  voice,
  firstRunDone,
  onOpenLab,
  ai,
  onOpenSettings,
  onBrowseCatalog,
  recentlyAddedVoice,
  onDismissRecentlyAddedVoice,
}: {
  voice: LiveVoice;
  firstRunDone: boolean;
  onOpenLab: (presetId?: string) => void;
  ai?: AiRoot;
  onOpenSettings?: (tab: "ai" | "audio") => void;
  onBrowseCatalog?: () => void;
  recentlyAddedVoice?: { id: string; name: string } | null;
  onDismissRecentlyAddedVoice?: () => void;
}) {
  const state = useLiveVoice(voice);
  const [prefetched, setPrefetched] = useState(false);
  useEffect(() => {
    if (state.mode === "high-quality" && !prefetched) {
      setPrefetched(true);
      voice.prefetchVoiceModels();
    }
  }, [state.mode, prefetched, voice]);
  return (
    <div className="voice-workspace">
      <ChainHeader voice={voice} state={state} />
      <ModeTabs voice={voice} state={state} />
      <ModeGuide mode={state.mode} firstRunDone={firstRunDone} />
      <section
        className="voice-pane"
        role="region"
        aria-label={translate("voiceModes.hyperlitePane")}
        hidden={state.mode !== "hyperlite"}
      >
        <PitchCard
          value={state.settings.pitchShift}
          range={state.pitchRange}
          onPitch={(value) => void voice.changePitch(value)}
          formant={state.formantShift}
          onFormant={(value) => void voice.changeFormant(value)}
        />
        {state.mode === "hyperlite" ? (
          <Suspense fallback={<div className="pane-loading">{translate("splash.loading")}</div>}>
            <FastVoicePanel voice={voice} />
          </Suspense>
        ) : null}
      </section>
      <section
        className="voice-pane"
        role="region"
        aria-label={translate("voiceModes.highQualityPane")}
        hidden={state.mode !== "high-quality"}
      >
        <PitchCard value={state.settings.pitchShift} range={state.pitchRange} onPitch={(value) => void voice.changePitch(value)} />
        {state.engine.isModelLoaded ? (
          <div className="model-controls">
            <button
              type="button"
              className="btn"
              disabled={state.reloading || !state.settings.rvcModelPath}
              onClick={() => void voice.reloadModel()}
            >
              {translate(state.reloading ? "library.reloading" : state.modelOptimizing ? "library.optimizing" : "library.reloadModel")}
            </button>
            {state.modelOptimizing ? <p className="hint">{translate("library.gpuOptHint")}</p> : null}
          </div>
        ) : null}
        {ai && state.engine.isModelLoaded && state.aiChip?.kind === "rvc" ? (
          <Suspense fallback={null}>
            <ResponsePanel voice={voice} ai={ai} state={state} onOpenSettings={onOpenSettings} />
          </Suspense>
        ) : null}
        {state.mode === "high-quality" ? (
          <Suspense fallback={<EmptyPane label={translate("voiceModes.highQualityPane")} text={translate("voiceModes.highQualityEmpty")} />}>
            <VoiceLibraryPanel
              invoke={(name, args) => voice.call(name, args)}
              onVoiceSelected={(chosen, modelPath, avatar) =>
                voice.aiVoiceChosen(chosen ? { name: chosen.name, modelPath, avatar, pitchShift: chosen.pitchShift } : null)
              }
              onError={(text) => voice.showError(text)}
              onSuccess={(text) => voice.showSuccess(text)}
              onBrowseCommunityVoices={() => document.querySelector(".community-voices")?.scrollIntoView({ behavior: "smooth", block: "start" })}
              onBrowseVocarium={() => onBrowseCatalog?.()}
              onSwitchToCpu={async () => {
                await voice.call("set_gpu_preference", { preference: "cpu" });
                voice.update({ gpuPreference: "cpu" });
              }}
              onBeforeVoiceLoad={async () => {
                await voice.call("update_settings", { settings: voice.state.settings });
              }}
              onVoiceLibraryChanged={() => voice.update({ libraryRefresh: voice.state.libraryRefresh + 1 })}
              refreshKey={state.libraryRefresh}
              recentlyAddedVoice={recentlyAddedVoice}
              onDismissRecentlyAddedVoice={onDismissRecentlyAddedVoice}
              externallyActive={state.aiChip?.kind === "rvc"}
            />
          </Suspense>
        ) : null}
        {state.mode === "high-quality" ? (
          <Suspense fallback={null}>
            <CommunityVoiceList
              invoke={(name, args) => voice.call(name, args)}
              onVoiceImported={() => voice.update({ libraryRefresh: voice.state.libraryRefresh + 1 })}
              onError={(text) => voice.showError(text)}
              onSuccess={(text) => voice.showSuccess(text)}
            />
          </Suspense>
        ) : null}
      </section>
      {state.mode === "effects" ? (
        <section className="voice-pane" role="region" aria-label={translate("voiceModes.effectsPane")}>
          <Suspense fallback={<div className="pane-loading">{translate("splash.loading")}</div>}>
            <EffectsTab voice={voice} onOpenLab={onOpenLab} />
          </Suspense>
        </section>
      ) : null}
    </div>
  );
}
