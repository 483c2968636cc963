// The fast-voice panel of the voice workspace's Hyperlite tab: the Hyperlite voices as portrait
// cards; the active card has its transport and the voice-shape sliders.

import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { translateGiven } from "../locales/givenTexts";
import { captureEvent } from "../shell/pageAnalytics";
import { subscribeControlState } from "../shell/controlState";
import { translate } from "../shell/localization";
import { isNativeHost, toAssetUrl } from "../shell/nativeClient";
import type { LiveVoice } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import { FastVoices, type HyperliteVoice, cardStyle, semitoneText } from "./fastVoices";
import "./fastVoices.css";

const t = (key: string, values?: Record<string, string>) => translate(`fastVoicePanel.${key}`, values);

// A voice's descriptor in the window's language: the catalogue holds the built-in voices' English
// descriptors under their ids; a descriptor it does not know (a newer catalogue's) is shown as given.
const toneText = (voice: HyperliteVoice) => translateGiven(`fastVoicePanel.tones.${voice.id}`, voice.tone);

// Two animation frames while the page is visible, so the loading overlay is on screen.
function afterPaint(): Promise<void> {
  if (typeof document === "undefined" || document.visibilityState === "hidden") return Promise.resolve();
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}

function Portrait({ voice }: { voice: HyperliteVoice }) {
  const [failed, setFailed] = useState(false);
  const source = voice.presentation?.imageSrc;
  if (source && !failed) {
    return <img className="fast-voice-portrait" src={toAssetUrl(source)} alt="" onError={() => setFailed(true)} />;
  }
  return (
    <span className={`fast-voice-portrait fast-voice-portrait--icon fast-voice-portrait--${voice.gender}`} aria-hidden="true">
      {voice.name.slice(0, 1).toUpperCase()}
    </span>
  );
}

function VoiceShape({ voice, pitch, formant, range, onPitch, onFormant }: {
  voice: HyperliteVoice;
  pitch: number;
  formant: number;
  range: number;
  onPitch: (value: number) => void;
  onFormant: (value: number) => void;
}) {
  const [tip, setTip] = useState(false);
  return (
    <div className="voice-shape" role="region" aria-label={t("shapeRegion")}>
      <div className="voice-shape-head">
        <strong>{t("shapeTitle")}</strong>
        <button type="button" className="icon-button" aria-label={t("shapeHelp")} title={t("shapeHelp")} onClick={() => setTip(!tip)}>
          ?
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={t("shapeReset")}
          title={t("shapeReset")}
          onClick={() => {
            onPitch(voice.defaultPitchShift);
            onFormant(0);
          }}
        >
          ↺
        </button>
      </div>
      {tip ? <p className="hint">{t("shapeTip")}</p> : null}
      <label className="field">
        <span>
          {t("pitch")} <output>{semitoneText(pitch)}</output>
        </span>
        <input type="range" aria-label={t("pitchLabel")} min={-range} max={range} step={1} value={pitch} onChange={(event) => onPitch(Number(event.target.value))} />
      </label>
      <label className="field">
        <span>
          {t("formant")} <output>{semitoneText(formant)}</output>
        </span>
        <input type="range" aria-label={t("formantLabel")} min={-2} max={2} step={0.1} value={formant} onChange={(event) => onFormant(Number(event.target.value))} />
      </label>
    </div>
  );
}

export function FastVoicePanel({ voice }: { voice: LiveVoice }) {
  const live = useLiveVoice(voice);
  const panel = useMemo(
    () =>
      new FastVoices({
        invoke: (name, args) => voice.call(name, args),
        afterPaint,
        translate: (key, values) => translate(key, values),
        showError: (message) => voice.showError(message),
        showSuccess: (message) => voice.showSuccess(message),
        capture: captureEvent,
        log: (message, detail) => console.warn(message, detail ?? ""),
        voiceActivated: (chosen, control) => {
          voice.update({
            aiChip: { name: chosen.name, kind: "hyperlite", avatar: chosen.presentation?.imageSrc ? toAssetUrl(chosen.presentation.imageSrc) : null },
            aiName: `${chosen.name} · Hyperlite`,
            formantShift: 0,
          });
          voice.applyControlSnapshot(control);
          void voice.changePitch(chosen.defaultPitchShift);
        },
        voiceSwitchedOff: () => voice.update({ aiChip: null, aiName: null }),
      }),
    [voice],
  );
  const state = useSyncExternalStore(
    (listener) => panel.subscribe(listener),
    () => panel.state,
  );
  useEffect(() => {
    void panel.load();
  }, [panel, live.libraryRefresh]);
  useEffect(() => {
    void panel.refreshCatalogue();
    if (!isNativeHost()) return undefined;
    return subscribeControlState((snapshot) => panel.followControlState(snapshot));
  }, [panel]);
  const hyperliteLive = live.aiChip?.kind === "hyperlite";
  useEffect(() => {
    if (!hyperliteLive) panel.clearActive();
  }, [hyperliteLive, panel]);

  const { status, preparing } = state;
  const active = status.voices.find((entry) => entry.id === status.activeVoiceId) ?? null;
  return (
    <div className="fast-voice-panel" role="region" aria-label={t("library")} aria-busy={preparing !== null}>
      {status.voices.length === 0 ? <p className="pane-empty">{t("empty")}</p> : null}
      {status.downloadsAvailable || status.voices.every((entry) => entry.installed) ? null : (
        <p className="hint" data-testid="fast-voice-not-in-build">
          {t("notInBuild")}
        </p>
      )}
      <div className="fast-voice-grid">
        {status.voices.map((entry) => {
          const isActive = entry.id === status.activeVoiceId;
          const isPreparing = entry.id === preparing;
          // A voice neither on this computer nor downloadable is shown as such, never as one to pick.
          const unavailable = !isActive && !panel.canChoose(entry);
          return (
            <article
              key={entry.id}
              className={`fast-voice-card fast-voice-card--${entry.accent}${isActive ? " fast-voice-card--active" : ""}${unavailable ? " fast-voice-card--unavailable" : ""}`}
              aria-disabled={unavailable ? "true" : undefined}
              style={cardStyle(entry.presentation) as React.CSSProperties}
              data-voice-id={entry.id}
            >
              <div className="fast-voice-art">
                <Portrait voice={entry} />
                {isActive ? <span className="fast-voice-badge">{t(live.listening ? "badgeLive" : "badgePaused")}</span> : null}
              </div>
              <h3>{entry.name}</h3>
              {isActive ? <span className="fast-voice-selected">{t("selected")}</span> : null}
              <p className="hint">{toneText(entry)}</p>
              {isActive ? (
                <>
                  <button
                    type="button"
                    className="icon-button fast-voice-discard"
                    aria-label={t("discard", { name: entry.name })}
                    title={t("switchOffNamed", { name: entry.name })}
                    onClick={() => void panel.switchOff()}
                  >
                    ×
                  </button>
                  <div className="fast-voice-transport">
                    <button
                      type="button"
                      className="btn btn-sm"
                      aria-label={t(live.listening ? "pauseNamed" : "resumeNamed", { name: entry.name })}
                      title={t(live.listening ? "pauseTitle" : "resumeTitle")}
                      onClick={() => void voice.toggleListening()}
                    >
                      {t(live.listening ? "pause" : "resume")}
                    </button>
                    <button type="button" className="btn btn-sm" onClick={() => void panel.switchOff()}>
                      {t("switchOff")}
                    </button>
                  </div>
                  <VoiceShape
                    voice={entry}
                    pitch={live.settings.pitchShift}
                    formant={live.formantShift}
                    range={live.pitchRange}
                    onPitch={(value) => void voice.changePitch(value)}
                    onFormant={(value) => void voice.changeFormant(value)}
                  />
                </>
              ) : unavailable ? (
                <span className="fast-voice-unavailable" data-testid="fast-voice-unavailable">
                  {t("notOnComputer")}
                </span>
              ) : (
                <button
                  type="button"
                  className="btn btn-sm fast-voice-select"
                  aria-label={t("use", { name: entry.name })}
                  disabled={preparing !== null}
                  onClick={() => void panel.choose(entry)}
                >
                  {t(isPreparing ? "loading" : "selectVoice")}
                </button>
              )}
              {isPreparing ? (
                <div className="fast-voice-overlay" role="status">
                  <span className="spinner" aria-hidden="true" />
                  <strong>{t("initializing")}</strong>
                  <small>{t("preparing", { name: entry.name })}</small>
                </div>
              ) : null}
            </article>
          );
        })}
      </div>
      {active ? (
        <footer className="fast-voice-footer">
          <button type="button" className="btn btn-sm" onClick={() => void panel.switchOff()}>
            {t("stop", { name: active.name })}
          </button>
        </footer>
      ) : null}
    </div>
  );
}
