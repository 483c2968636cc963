// The virtual microphone gain with its live level and automatic levelling, shown inside the
// virtual cable block.

import { useEffect, useRef, useState } from "react";
import { translate } from "../shell/localization";
import type { LiveVoice } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import { ClippingIndicator, type OutputLevel, runAutoLevel } from "./audioRules";

const LEVEL_POLL_MS = 100;
const GAIN_MAX = 400;

// Whether a new reading would draw anything other than the last one: the level, its dBFS text to
// one decimal, the clipping flag and the route notice. Equal readings keep the last state, so an
// idle meter does not redraw ten times a second.
function drawsTheSame(last: OutputLevel | null, next: OutputLevel): boolean {
  return (
    last !== null &&
    Math.round(last.peak * 1000) === Math.round(next.peak * 1000) &&
    last.peakDbfs.toFixed(1) === next.peakDbfs.toFixed(1) &&
    last.clipping === next.clipping &&
    last.primaryRouteState === next.primaryRouteState
  );
}

export function GainControl({ voice }: { voice: LiveVoice }) {
  const state = useLiveVoice(voice);
  const value = state.settings.outputVolumePercent;
  const [level, setLevel] = useState<OutputLevel | null>(null);
  const [clipping, setClipping] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [previous, setPrevious] = useState<number | null>(null);
  const indicator = useRef(new ClippingIndicator());
  const valueRef = useRef(value);
  valueRef.current = value;

  useEffect(() => {
    let live = true;
    const clip = indicator.current;
    const read = () =>
      voice.call<OutputLevel>("get_output_level").then(
        (reading) => {
          if (!live || !reading) return;
          setLevel((last) => (drawsTheSame(last, reading) ? last : reading));
          setClipping(clip.offer(reading.clipping === true));
        },
        () => undefined,
      );
    void read();
    const timer = setInterval(read, LEVEL_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
      clip.reset();
    };
  }, [voice]);

  const change = (next: number) => {
    setPrevious(null);
    voice.setOutputVolume(next);
  };

  const autoLevel = async () => {
    setMessage(translate("settings.outputAutoLevelSpeak"));
    const outcome = await runAutoLevel({
      read: () => voice.call<OutputLevel>("get_output_level"),
      sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      current: () => valueRef.current,
      apply: (next) => {
        valueRef.current = next;
        voice.setOutputVolume(next);
      },
      progress: setProgress,
    });
    setProgress(null);
    if (outcome.kind === "applied") {
      setPrevious(outcome.value === outcome.previous ? null : outcome.previous);
      setMessage(translate("settings.outputAutoLevelApplied", { value: String(outcome.value) }));
    } else {
      setMessage(translate(outcome.kind === "no_speech" ? "settings.outputAutoLevelNoSpeech" : "settings.outputAutoLevelFailed"));
    }
  };

  const peak = level ? Math.max(0, Math.min(100, level.peak * 100)) : 0;
  const tone = clipping ? "error" : (level?.peak ?? 0) >= 0.9 ? "warning" : "ok";
  return (
    <div className="gain-control">
      <div className="gain-head">
        <label htmlFor="gain-slider">{translate("settings.outputVolume")}</label>
        <span className={`value-badge${clipping ? " value-badge--error" : value > 100 ? " value-badge--warning" : ""}`}>{value}%</span>
      </div>
      <p className="hint">{translate("settings.outputVolumeHint", { value: String(value) })}</p>
      <input id="gain-slider" type="range" className="slider" min={0} max={GAIN_MAX} step={5} value={value} onChange={(event) => change(Number(event.target.value))} />
      <div className="slider-marks slider-marks--gain">
        <span>0%</span>
        <span className="slider-mark-standard" style={{ left: `${(100 / GAIN_MAX) * 100}%` }}>
          {translate("settings.gainMarkStandard")}
        </span>
        <span>{GAIN_MAX}%</span>
      </div>
      <div className="level-row">
        <span className="level-label">{translate("settings.dazeLevel")}</span>
        <div className="level-track">
          <div className={`level-fill level-fill--${tone}`} style={{ width: `${peak}%` }} />
        </div>
        <span className="level-reading">{level ? `${level.peakDbfs.toFixed(1)} dBFS` : "--"}</span>
      </div>
      <div className="gain-actions">
        <button type="button" className="btn btn-sm" disabled={!state.engine.isModelLoaded || progress !== null} onClick={() => void autoLevel()}>
          {progress !== null
            ? translate("settings.outputAutoLevelProgress", { value: String(progress) })
            : translate(clipping ? "settings.outputAutoLevelFix" : "settings.outputAutoLevel")}
        </button>
        {previous !== null ? (
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              voice.setOutputVolume(previous);
              setMessage(translate("settings.outputAutoLevelRestored", { value: String(previous) }));
              setPrevious(null);
            }}
          >
            {translate("settings.restorePreviousVolume", { value: String(previous) })}
          </button>
        ) : null}
      </div>
      {clipping ? <p className="field-error">{translate("settings.outputClipping")}</p> : null}
      {level?.primaryRouteState === "muted" ? <p className="field-warning">{translate("settings.routeMuted")}</p> : null}
      {level?.primaryRouteState === "unavailable" || level?.primaryRouteState === "stalled" ? (
        <p className="field-warning">{translate("settings.routeUnavailable")}</p>
      ) : null}
      {message ? <p className="hint">{message}</p> : null}
    </div>
  );
}
