// The studio: a recorded or imported clip, cropped and converted offline with an AI voice and an
// optional voice effect, heard and saved as WAV or MP3.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { displayMessageOf, errorText } from "../shell/errors";
import { translate as t } from "../shell/localization";
import { useNativeEvent } from "../shell/nativeClient";
import { captureEvent } from "../shell/pageAnalytics";
import type { LiveVoice } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import { RECORDING_LIMIT, VoiceLoadQueue, clock, cropRanges, pitchText, waveformLines } from "./studioRules";
import { attachMedia, type AttachedMedia, type MediaPiece } from "./mediaSource";
import { studioSessionFor } from "./studioSession";
import "./studio.css";

interface RvcVoice {
  id: string;
  name: string;
  source?: string;
}

function Dropdown<T extends { id: string; name: string }>({
  label,
  placeholder,
  items,
  selected,
  disabled,
  empty,
  onChoose,
}: {
  label: string;
  placeholder: string;
  items: T[];
  selected: string | null;
  disabled: boolean;
  empty?: string;
  onChoose: (id: string | null) => void;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const outside = (event: MouseEvent) => box.current && !box.current.contains(event.target as Node) && setOpen(false);
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  const current = items.find((item) => item.id === selected);
  return (
    <div className="studio-dropdown" ref={box}>
      <span className="hint">{label}</span>
      <button type="button" className="btn studio-dropdown-button" aria-label={label} aria-haspopup="listbox" aria-expanded={open} disabled={disabled} onClick={() => setOpen((was) => !was)}>
        {current?.name ?? (items.length === 0 && empty ? empty : placeholder)}
      </button>
      {open ? (
        <div className="studio-dropdown-list" role="listbox" aria-label={label}>
          {items.map((item) => (
            <button
              key={item.id}
              type="button"
              role="option"
              aria-selected={item.id === selected}
              className="status-menu-item"
              onClick={() => {
                setOpen(false);
                onChoose(item.id);
              }}
            >
              {item.id === selected ? "✓ " : ""}
              {item.name}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function usePlayer() {
  const audio = useMemo(() => new Audio(), []);
  // The file attached to the element, once one is.
  const media = useRef<AttachedMedia | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  useEffect(() => {
    const sync = () => {
      setPlaying(!audio.paused);
      setPosition(audio.currentTime);
    };
    // "emptied": a new address stops the element without a "pause" event.
    const events = ["play", "pause", "ended", "timeupdate", "seeked", "emptied"];
    for (const name of events) audio.addEventListener(name, sync);
    return () => {
      audio.pause();
      for (const name of events) audio.removeEventListener(name, sync);
    };
  }, [audio]);
  // Play or pause: a press while the file still loads plays it once it can, a second press drops
  // that wish.
  const toggle = (start: () => void) => {
    if (!audio.paused) {
      audio.pause();
      return;
    }
    const attached = media.current;
    if (!attached || attached.cancelWaiting()) return;
    attached.whenPlayable(start);
  };
  return { audio, media, playing, position, toggle };
}

export default function StudioScreen({ voice }: { voice: LiveVoice }) {
  const live = useLiveVoice(voice);
  const listening = live.listening;
  const pitchMax = live.pitchRange;
  const studio = useMemo(
    () =>
      studioSessionFor(voice, () => ({ invoke: (name, args) => voice.call(name, args), translate: (key, values) => t(key, values), capture: captureEvent })),
    [voice],
  );
  const state = useSyncExternalStore(
    (listener) => studio.subscribe(listener),
    () => studio.state,
  );
  const [voices, setVoices] = useState<RvcVoice[]>([]);
  const [effects, setEffects] = useState<Array<{ id: string; name: string }>>([]);
  const [voiceId, setVoiceId] = useState<string | null>(null);
  const [voiceLoading, setVoiceLoading] = useState(false);
  const [voiceLoaded, setVoiceLoaded] = useState(false);
  const [voiceError, setVoiceError] = useState<string | null>(null);
  const [effectId, setEffectId] = useState<string | null>(null);
  const [pitch, setPitch] = useState(0);
  const [format, setFormat] = useState<"wav" | "mp3">("wav");
  const [elapsed, setElapsed] = useState(0);
  const [outputError, setOutputError] = useState<string | null>(null);
  const input = usePlayer();
  const output = usePlayer();
  const readPiece = useMemo(
    () => (path: string, offset: number, length: number) => voice.call<MediaPiece>("studio_read_media", { path, offset, length }),
    [voice],
  );

  const loader = useMemo(
    () =>
      new VoiceLoadQueue({
        invoke: (name, args) => voice.call(name, args),
        translate: (key, values) => t(key, values),
        capture: captureEvent,
        settled: (_, loaded, error) => {
          setVoiceLoading(false);
          setVoiceLoaded(loaded);
          if (error) {
            setVoiceError(error);
            setVoiceId(null);
          }
        },
      }),
    [voice],
  );

  useEffect(() => {
    voice.call<RvcVoice[]>("list_rvc_voices").then(
      (list) => setVoices(Array.isArray(list) ? list : []),
      (error) => console.error("Could not list AI voices:", error),
    );
    voice.call<{ presets?: Array<{ id: string; name: string }>; issues?: unknown[] }>("list_dsp_presets").then(
      (listed) => {
        setEffects(Array.isArray(listed?.presets) ? listed.presets : []);
        if (Array.isArray(listed?.issues) && listed.issues.length > 0) console.warn("Some voice effects could not be loaded:", listed.issues);
      },
      (error) => console.error("Could not list voice effects:", error),
    );
    return () => studio.leave();
  }, [voice, studio]);

  useEffect(() => setPitch((old) => Math.max(-pitchMax, Math.min(pitchMax, old))), [pitchMax]);

  useEffect(() => {
    if (!state.recording) {
      setElapsed(0);
      return undefined;
    }
    const began = Date.now();
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - began) / 1000)), 250);
    return () => clearInterval(timer);
  }, [state.recording]);

  useNativeEvent<{ percent?: number; stage?: string }>("studio_progress", ({ payload }) => studio.progress(payload));

  const inputMedia = input.media;
  const outputMedia = output.media;
  useEffect(() => {
    input.audio.pause();
    if (!state.clip) {
      input.audio.removeAttribute("src");
      return undefined;
    }
    const attached = attachMedia(input.audio, state.clip.path, readPiece, (error) => studio.set({ inputError: errorText(error) }));
    inputMedia.current = attached;
    return () => {
      attached.release();
      if (inputMedia.current === attached) inputMedia.current = null;
    };
  }, [state.clip, input.audio, inputMedia, readPiece, studio]);
  useEffect(() => {
    output.audio.pause();
    if (!state.result) {
      output.audio.removeAttribute("src");
      return undefined;
    }
    const attached = attachMedia(output.audio, state.result.output_path, readPiece, (error) =>
      setOutputError(`Playback failed: ${errorText(error)}`),
    );
    outputMedia.current = attached;
    return () => {
      attached.release();
      if (outputMedia.current === attached) outputMedia.current = null;
    };
  }, [state.result, output.audio, outputMedia, readPiece]);

  // The input preview stays inside the crop range.
  useEffect(() => {
    if (input.playing && input.position >= state.end) {
      input.audio.pause();
      input.audio.currentTime = state.start;
    }
  }, [input.playing, input.position, input.audio, state.start, state.end]);

  const chooseVoice = (id: string | null) => {
    if (!id || state.converting) return;
    setVoiceId(id);
    setVoiceError(null);
    setVoiceLoading(true);
    setVoiceLoaded(false);
    loader.choose(id);
  };

  const upload = async () => {
    try {
      const path = await voice.call<string | null>("plugin:dialog|open", {
        options: { multiple: false, filters: [{ name: "Audio Files", extensions: ["wav", "mp3", "flac", "ogg", "oga"] }] },
      });
      if (typeof path === "string" && path) await studio.importFile(path);
    } catch (error) {
      studio.set({ inputError: errorText(error) });
    }
  };

  const previewInput = () => {
    const audio = input.audio;
    input.toggle(() => {
      const { start, end } = studio.state;
      if (audio.currentTime < start || audio.currentTime >= end) audio.currentTime = start;
      audio.play().catch((error) => studio.set({ inputError: errorText(error) }));
    });
  };

  const convert = () => {
    output.audio.pause();
    output.audio.currentTime = 0;
    setOutputError(null);
    const source = voices.find((entry) => entry.id === voiceId)?.source ?? "unknown";
    void studio.convert({ voiceSource: source, effectId, pitchShift: pitch, format }, listening);
  };

  const saveOutput = async () => {
    const result = state.result;
    if (!result) return;
    try {
      const destinationPath = await voice.call<string | null>("plugin:dialog|save", {
        options: {
          defaultPath: `converted.${result.format}`,
          filters: [{ name: result.format === "mp3" ? "MP3 Audio" : "WAV Audio", extensions: [result.format] }],
        },
      });
      if (!destinationPath) return;
      await voice.call("studio_save_file", { sourcePath: result.output_path, destinationPath });
      captureEvent("studio_output_saved");
    } catch (error) {
      setOutputError(errorText(error));
    }
  };

  const remove = () => {
    input.audio.pause();
    output.audio.pause();
    studio.removeClip();
  };

  const clip = state.clip;
  const ranges = clip ? cropRanges(clip.duration_secs, state.start, state.end) : null;
  const canConvert = !!clip && voiceLoaded && !voiceLoading && !state.converting && !state.importing && !listening;
  const lines = waveformLines(state.waveform);

  return (
    <div className="studio">
      <section className="settings-card studio-card">
        <h3>{t("studio.inputAudio")}</h3>
        {!clip ? (
          <div className="studio-input-actions">
            <button type="button" className="btn btn-primary" disabled={state.importing || state.starting || state.recording} onClick={() => void upload()}>
              {t(state.importing ? "studio.loading" : "studio.uploadFile")}
              <span className="hint studio-button-hint">WAV · MP3 · FLAC · OGG</span>
            </button>
            <button type="button" className="btn" disabled={state.importing || state.starting || listening} aria-busy={state.starting} onClick={() => void studio.toggleRecording(listening)}>
              {t(state.recording ? "studio.stop" : "studio.record")}
              <span className="hint studio-button-hint">{state.recording ? `${clock(elapsed)} / ${RECORDING_LIMIT}` : `0:00 / ${RECORDING_LIMIT}`}</span>
            </button>
          </div>
        ) : (
          <div className="studio-clip">
            <div className="studio-clip-head">
              <div>
                <strong>{clip.file_name || t("studio.unknown")}</strong>
                <p className="hint">
                  {clock(clip.duration_secs)} · {clip.sample_rate} Hz · {clip.channels} ch · {(clip.source_format ?? "").toUpperCase()}
                </p>
              </div>
              <button type="button" className="btn btn-sm" disabled={state.converting} onClick={remove}>
                {t("studio.removeFile")}
              </button>
            </div>
            {ranges && state.waveform.length > 0 ? (
              <div className="studio-crop">
                <div className="studio-wave">
                  <svg viewBox="0 0 1000 100" preserveAspectRatio="none" aria-hidden="true">
                    {lines.map((line, at) => (
                      <line key={at} x1={line.x} x2={line.x} y1={line.y1} y2={line.y2} />
                    ))}
                  </svg>
                  <div className="studio-shade" style={{ left: 0, width: `${ranges.shadeStart * 100}%` }} />
                  <div className="studio-shade" style={{ right: 0, width: `${ranges.shadeEnd * 100}%` }} />
                </div>
                <label className="lab-control">
                  <span className="hint">{t("studio.cropStart")}</span>
                  <input type="range" className="slider" min={ranges.start.min} max={ranges.start.max} step={0.05} value={state.start} disabled={state.converting} onChange={(event) => studio.setCrop(Number(event.target.value), state.end)} />
                </label>
                <label className="lab-control">
                  <span className="hint">{t("studio.cropEnd")}</span>
                  <input type="range" className="slider" min={ranges.end.min} max={ranges.end.max} step={0.05} value={state.end} disabled={state.converting} onChange={(event) => studio.setCrop(state.start, Number(event.target.value))} />
                </label>
                <div className="studio-times hint">
                  <span>{clock(state.start)}</span>
                  <span>{clock(state.end - state.start)}</span>
                  <span>{clock(state.end)}</span>
                </div>
                <button type="button" className="btn btn-sm" onClick={previewInput}>
                  {t(input.playing ? "studio.pause" : "studio.preview")}
                </button>
              </div>
            ) : null}
          </div>
        )}
        {state.inputError ? <p className="field-error">{state.inputError}</p> : null}
      </section>

      <section className="settings-card studio-card">
        <h3>{t("studio.voiceAndSettings")}</h3>
        <div className="studio-settings">
          <Dropdown
            label={t("studio.aiVoice")}
            placeholder={voiceLoading ? t("studio.loading") : t("studio.selectVoice")}
            items={voices}
            selected={voiceLoading ? null : voiceId}
            disabled={state.converting}
            empty={t("studio.noVoices")}
            onChoose={chooseVoice}
          />
          <Dropdown
            label={t("studio.voiceEffect")}
            placeholder={t("studio.effectOff")}
            items={[{ id: "", name: t("studio.effectOff") }, ...effects]}
            selected={effectId ?? ""}
            disabled={state.converting}
            onChoose={(id) => setEffectId(id ? id : null)}
          />
          <label className="lab-control">
            <span className="lab-control-head">
              <span>{t("studio.pitchShift")}</span>
              <span className="lab-control-value">{pitchText(pitch)}</span>
            </span>
            <input type="range" className="slider" min={-pitchMax} max={pitchMax} step={1} value={pitch} disabled={state.converting} onChange={(event) => setPitch(Number(event.target.value))} />
          </label>
          <div className="segmented" role="radiogroup" aria-label={t("studio.format")}>
            {(["wav", "mp3"] as const).map((id) => (
              <button key={id} type="button" role="radio" className="segment" aria-checked={format === id} disabled={state.converting} onClick={() => setFormat(id)}>
                {id.toUpperCase()}
              </button>
            ))}
          </div>
        </div>
        <button type="button" className="btn btn-primary studio-convert" disabled={!canConvert && !listening} onClick={convert}>
          {state.converting ? <span className="spinning" aria-hidden="true">◌ </span> : null}
          {t(state.converting ? "studio.converting" : "studio.convert")}
        </button>
        {state.progress ? (
          <div className="studio-progress" role="progressbar" aria-valuenow={state.progress.percent} aria-valuemin={0} aria-valuemax={100}>
            <div className="level-track">
              <div className="level-fill level-fill--ok" style={{ width: `${state.progress.percent}%` }} />
            </div>
            <span className="hint">{state.progress.stage}</span>
          </div>
        ) : null}
        {voiceError ? <p className="field-error">{voiceError}</p> : null}
        {state.convertError ? <p className="field-error">{displayMessageOf(state.convertError) || state.convertError}</p> : null}
        {outputError ? <p className="field-error">{outputError}</p> : null}
        {listening ? <p className="field-warning">{t("studio.stopDazeMode")}</p> : null}
        {state.result ? (
          <div className="studio-output">
            <h3>{t("studio.output")}</h3>
            <p className="hint">
              {clock(state.result.duration_secs)} · {state.result.sample_rate} Hz · {state.result.format.toUpperCase()}
            </p>
            <div className="studio-player">
              <button
                type="button"
                className="btn btn-sm"
                onClick={() =>
                  output.toggle(() => {
                    output.audio.play().catch((error) => setOutputError(`Playback failed: ${errorText(error)}`));
                  })
                }
              >
                {t(output.playing ? "studio.pause" : "studio.play")}
              </button>
              <input
                type="range"
                className="slider"
                aria-label={t("studio.position")}
                min={0}
                max={state.result.duration_secs}
                step={0.01}
                value={Math.min(output.position, state.result.duration_secs)}
                onChange={(event) => (output.audio.currentTime = Number(event.target.value))}
              />
              <span className="hint">
                {clock(output.position)} / {clock(state.result.duration_secs)}
              </span>
            </div>
            <button type="button" className="btn" onClick={() => void saveOutput()}>
              {t("studio.saveFile")}
            </button>
          </div>
        ) : null}
      </section>
    </div>
  );
}
