// Text to speech: a typed script spoken by a local speech model, optionally converted with one of
// the user's AI voices, kept in a history, played, saved and added to the soundboard.

import { useEffect, useRef, useState } from "react";
import { translateNativeText } from "../locales/givenTexts";
import { displayMessageOf, errorText, shownErrorText } from "../shell/errors";
import { currentLanguage, translate as t } from "../shell/localization";
import { useNativeEvent } from "../shell/nativeClient";
import { captureEvent } from "../shell/pageAnalytics";
import type { LiveVoice } from "../voice/liveVoice";
import {
  type HistoryItem,
  KOKORO,
  KOKORO_LANGUAGES,
  START_SCRIPT,
  SUPERTONIC,
  SUPERTONIC_LANGUAGES,
  type SpeakerVoice,
  type TtsCatalog,
  type TtsModel,
  base64ToBlobUrl,
  chooseRvcVoice,
  clipTitle,
  detectLanguage,
  displayName,
  failureCode,
  initialChoice,
  initialsAvatar,
  letterCount,
  isTtsModelDownloadable,
  modelInUse,
  outputAfterDelete,
  previewText,
  scrollForGrid,
  putFirst,
  selectionAfterRemoval,
  sizeText,
  sortedModels,
  soundName,
  speakerFor,
  timeText,
} from "./ttsRules";
import "./tts.css";

interface RvcVoice {
  id: string;
  name: string;
}
interface SynthesisResult {
  outputPath: string;
  durationSecs: number;
  language: string;
  pitchShift?: number;
  sourceF0Hz?: number | null;
  targetF0Hz?: number | null;
  historyItem: HistoryItem;
}
interface DownloadProgress {
  modelId: string;
  percent?: number;
  overallPercent?: number;
  part?: number;
  totalParts?: number;
  downloadedMb?: number;
  totalMb?: number;
}

// Kept while the screen is away, so that it shows its lists at once when it comes back.
const cache: { catalog: TtsCatalog | null; history: HistoryItem[]; rvcVoices: RvcVoice[]; rvcImages: Record<string, string> } = {
  catalog: null,
  history: [],
  rvcVoices: [],
  rvcImages: {},
};

function PersonAvatar({ gender, size }: { gender?: string; size: number }) {
  const female = gender === "female";
  return (
    <svg className="tts-avatar" width={size} height={size} viewBox="0 0 44 44" aria-hidden="true">
      <rect width="44" height="44" rx="12" fill={female ? "#3b2a4a" : "#1f3347"} />
      <circle cx="22" cy="17" r="8" fill={female ? "#f0a8d0" : "#8ec5ff"} />
      {female ? <path d="M12 19 q10 -18 20 0 v6 h-4 v-6 q-6 -8 -12 0 v6 h-4z" fill="#c07aa8" /> : null}
      <path d="M8 42 q14 -18 28 0z" fill={female ? "#f0a8d0" : "#8ec5ff"} />
    </svg>
  );
}

function Avatar({ image, gender, size }: { image?: string; gender?: string; size: number }) {
  return image ? <img className="tts-avatar" src={image} width={size} height={size} alt="" /> : <PersonAvatar gender={gender} size={size} />;
}

const capitalised = (text?: string) => (text ? text[0].toUpperCase() + text.slice(1) : "");

// A language tag's name in the window's language ("en-GB" is "Englisch (Vereinigtes Königreich)"
// in German), else the given English name.
function languageName(tag: string, english: string): string {
  try {
    return new Intl.DisplayNames([currentLanguage()], { type: "language" }).of(tag) ?? english;
  } catch {
    return english;
  }
}

function Flag({ code }: { code: string }) {
  return <span className="tts-flag">{code.toUpperCase()}</span>;
}

export default function TtsScreen({ voice }: { voice: LiveVoice }) {
  const call = <T,>(name: string, args?: Record<string, unknown>) => voice.call<T>(name, args);
  const [catalog, setCatalog] = useState<TtsCatalog | null>(cache.catalog);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [history, setHistory] = useState<HistoryItem[]>(cache.history);
  const [rvcVoices, setRvcVoices] = useState<RvcVoice[]>(cache.rvcVoices);
  const [rvcImages, setRvcImages] = useState<Record<string, string>>(cache.rvcImages);
  const [modelId, setModelId] = useState<string | null>(null);
  const [speakerId, setSpeakerId] = useState("");
  const [script, setScript] = useState(START_SCRIPT);
  const [choices, setChoices] = useState<{ applyRvc: boolean; rvcVoiceId: string | null }>({ applyRvc: true, rvcVoiceId: cache.rvcVoices[0]?.id ?? null });
  const [download, setDownload] = useState<DownloadProgress | null>(null);
  const [modelsOpen, setModelsOpen] = useState(false);
  const [grid, setGrid] = useState<"none" | "speaker" | "rvc">("none");
  const [previewing, setPreviewing] = useState<string | null>(null);
  const previews = useRef<Record<string, string>>({});
  const previewAudio = useRef<HTMLAudioElement | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [latest, setLatest] = useState<SynthesisResult | null>(null);
  const [shown, setShown] = useState<HistoryItem | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rulesOpen, setRulesOpen] = useState(false);
  const [reload, setReload] = useState(0);
  const player = useRef<HTMLAudioElement>(new Audio());
  const outputUrl = useRef<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [historyPlaying, setHistoryPlaying] = useState<string | null>(null);
  const historyAudio = useRef<HTMLAudioElement | null>(null);
  const speakerBox = useRef<HTMLDivElement>(null);
  const rvcBox = useRef<HTMLDivElement>(null);
  const modelsBox = useRef<HTMLElement>(null);
  const savedScroll = useRef<{ top: number | null }>({ top: null });
  const toggleGrid = (which: "speaker" | "rvc") => {
    const opening = grid !== which;
    scrollForGrid((which === "speaker" ? speakerBox : rvcBox).current, opening, savedScroll.current);
    setGrid(opening ? which : "none");
  };
  const closeGrid = () => {
    scrollForGrid((grid === "speaker" ? speakerBox : rvcBox).current, false, savedScroll.current);
    setGrid("none");
  };
  const toggleModels = () => {
    scrollForGrid(modelsBox.current, !modelsOpen, savedScroll.current);
    setModelsOpen((open) => !open);
  };

  const showError = (text: string, toast = true) => {
    setError(displayMessageOf(text) || text);
    if (toast) voice.showError(text);
  };

  useEffect(() => {
    const hadCache = cache.catalog !== null;
    let live = true;
    void (async () => {
      const [models, listed, rvc] = await Promise.allSettled([
        call<TtsCatalog>("tts_list_models"),
        call<HistoryItem[]>("tts_list_history"),
        call<RvcVoice[]>("list_rvc_voices"),
      ]);
      if (!live) return;
      if (listed.status === "fulfilled" && Array.isArray(listed.value)) {
        cache.history = listed.value;
        setHistory(listed.value);
      }
      const voices = rvc.status === "fulfilled" && Array.isArray(rvc.value) ? rvc.value : cache.rvcVoices;
      cache.rvcVoices = voices;
      setRvcVoices(voices);
      setChoices((old) => ({ ...old, rvcVoiceId: voices.some((entry) => entry.id === old.rvcVoiceId) ? old.rvcVoiceId : (voices[0]?.id ?? null) }));
      if (models.status === "fulfilled" && models.value) {
        const read = models.value;
        cache.catalog = read;
        setCatalog(read);
        setLoadError(null);
        setModelId((old) => {
          if (hadCache && old && read.models.some((model) => model.id === old && model.installed)) return old;
          const first = initialChoice(read);
          setSpeakerId((speaker) => (hadCache && speaker ? speaker : first.voiceId));
          return first.modelId;
        });
      } else if (models.status === "rejected") {
        setLoadError(errorText(models.reason));
      }
      const images: Record<string, string> = { ...cache.rvcImages };
      for (const entry of voices) {
        try {
          const path = await call<string | null>("get_voice_image_path", { id: entry.id });
          if (path) images[entry.id] = await call<string>("read_image_as_base64", { path });
        } catch {
          // The voice shows without a picture.
        }
      }
      if (!live) return;
      cache.rvcImages = images;
      setRvcImages(images);
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reload]);

  useEffect(() => {
    const audio = player.current;
    const sync = () => {
      setPlaying(!audio.paused);
      setTime(audio.currentTime);
    };
    for (const name of ["play", "pause", "ended", "timeupdate"]) audio.addEventListener(name, sync);
    return () => {
      for (const name of ["play", "pause", "ended", "timeupdate"]) audio.removeEventListener(name, sync);
      audio.pause();
      historyAudio.current?.pause();
      previewAudio.current?.pause();
      if (outputUrl.current) URL.revokeObjectURL(outputUrl.current);
    };
  }, []);

  useNativeEvent<DownloadProgress>("tts-download-progress", ({ payload }) => {
    if (payload && download && payload.modelId === download.modelId) setDownload(payload);
  });
  useNativeEvent<{ stage?: string }>("tts-progress", ({ payload }) => {
    if (payload?.stage) setRunning((old) => (old === null ? old : String(payload.stage)));
  });

  const model = catalog ? modelInUse(catalog, modelId) : undefined;
  useEffect(() => {
    if (model && !model.voices.some((entry) => entry.id === speakerId)) setSpeakerId(speakerFor(model));
  }, [model, speakerId]);

  const audioUrlOf = async (path: string) => base64ToBlobUrl(await call<string>("read_file_as_base64", { path }));

  const loadOutput = async (path: string) => {
    const url = await audioUrlOf(path);
    if (outputUrl.current) URL.revokeObjectURL(outputUrl.current);
    outputUrl.current = url;
    player.current.src = url;
    await player.current.play();
  };

  const generate = async () => {
    if (!model || !catalog) return;
    if (!model.installed) {
      setError(t("tts.downloadFirst"));
      setModelsOpen(true);
      return;
    }
    setError(null);
    setRunning(t("tts.working"));
    const applyRvc = choices.applyRvc && !!choices.rvcVoiceId;
    captureEvent("tts_generation_started", { model_id: model.id, apply_rvc: applyRvc });
    try {
      const result = await call<SynthesisResult>("tts_synthesize", {
        request: {
          text: script,
          modelId: model.id,
          voiceId: speakerId,
          speed: 1,
          applyRvc,
          autoPitch: true,
          rvcVoiceId: applyRvc ? choices.rvcVoiceId : null,
          language: detectLanguage(script),
        },
      });
      setLatest(result);
      setShown(result.historyItem);
      setHistory((old) => {
        const next = putFirst(old, result.historyItem);
        cache.history = next;
        return next;
      });
      captureEvent("tts_generated", { model_id: model.id, letters: letterCount(script), apply_rvc: applyRvc, language: result.language, pitch_shift: result.pitchShift ?? 0 });
      try {
        await loadOutput(result.outputPath);
        voice.showSuccess(t("tts.ready"));
      } catch (playError) {
        captureEvent("tts_playback_failed");
        showError(errorText(playError));
      }
    } catch (failure) {
      const text = errorText(failure);
      captureEvent("tts_generation_failed", { failure_stage: "generate", failure_code: failureCode(text) });
      showError(text);
    } finally {
      setRunning(null);
    }
  };

  const downloadModel = async (target: TtsModel) => {
    setError(null);
    setDownload({ modelId: target.id, percent: 0 });
    try {
      await call("tts_download_model", { modelId: target.id });
      const read = await call<TtsCatalog>("tts_list_models");
      cache.catalog = read;
      setCatalog(read);
      setModelId(target.id);
      setModelsOpen(false);
      scrollForGrid(modelsBox.current, false, savedScroll.current);
      voice.showSuccess(t("tts.downloaded"));
      captureEvent("tts_model_downloaded", { model_id: target.id });
    } catch (failure) {
      const text = errorText(failure);
      if (text.toLowerCase().includes("cancel")) captureEvent("tts_model_download_cancelled");
      else {
        captureEvent("tts_model_download_failed", { failure_stage: "download", failure_code: failureCode(text) });
        showError(text);
      }
    } finally {
      setDownload(null);
    }
  };

  const removeModel = async (target: TtsModel) => {
    try {
      await call("tts_delete_model", { modelId: target.id });
      const read = await call<TtsCatalog>("tts_list_models");
      cache.catalog = read;
      setCatalog(read);
      setModelsOpen(false);
      setModelId((old) => selectionAfterRemoval(read, old ?? "", target.id));
    } catch (failure) {
      showError(errorText(failure));
    }
  };

  const preview = async (speaker: SpeakerVoice) => {
    if (previewing === speaker.id) {
      previewAudio.current?.pause();
      setPreviewing(null);
      return;
    }
    previewAudio.current?.pause();
    setPreviewing(speaker.id);
    try {
      let url = previews.current[speaker.id];
      if (!url) {
        if (!model?.installed) throw new Error("not installed");
        const result = await call<{ outputPath: string }>("tts_synthesize", {
          request: {
            text: previewText(speaker.label),
            modelId: model.id,
            voiceId: speaker.id,
            speed: 1,
            applyRvc: false,
            autoPitch: false,
            rvcVoiceId: null,
            language: model.id === SUPERTONIC ? "en" : "en-US",
            saveHistory: false,
          },
        });
        url = await audioUrlOf(result.outputPath);
        previews.current[speaker.id] = url;
      }
      const audio = new Audio(url);
      previewAudio.current = audio;
      audio.addEventListener("ended", () => setPreviewing(null));
      await audio.play();
    } catch {
      setPreviewing(null);
    }
  };

  const save = async (item: HistoryItem) => {
    try {
      const destPath = await call<string | null>("plugin:dialog|save", { options: { defaultPath: "kivo-tts.wav", filters: [{ name: "WAV", extensions: ["wav"] }] } });
      if (!destPath) return;
      await call("tts_save_file", { sourcePath: item.outputPath, destPath });
      captureEvent("tts_output_saved");
      voice.showSuccess(t("tts.saved"));
    } catch (failure) {
      showError(errorText(failure));
    }
  };

  const addToSoundboard = async (item: HistoryItem) => {
    const image = item.appliedRvc && item.rvcVoiceId ? rvcImages[item.rvcVoiceId] : undefined;
    const icon = image ?? initialsAvatar(item.rvcVoiceName || item.voiceLabel || "");
    try {
      await call("tts_add_to_soundboard", { request: { outputPath: item.outputPath, name: soundName(item.text), icon } });
      captureEvent("tts_added_to_soundboard");
      voice.showSuccess(t("tts.addedToSoundboard"));
    } catch (failure) {
      showError(errorText(failure));
    }
  };

  const deleteClip = async (item: HistoryItem) => {
    try {
      const next = await call<HistoryItem[]>("tts_delete_history", { id: item.id });
      const list = Array.isArray(next) ? next : history.filter((entry) => entry.id !== item.id);
      cache.history = list;
      setHistory(list);
      if (!outputAfterDelete(shown, item.id)) {
        player.current.pause();
        player.current.removeAttribute("src");
        if (outputUrl.current) URL.revokeObjectURL(outputUrl.current);
        outputUrl.current = null;
        setShown(null);
      }
    } catch (failure) {
      showError(errorText(failure));
    }
  };

  const playHistory = async (item: HistoryItem) => {
    if (historyPlaying === item.id) {
      historyAudio.current?.pause();
      setHistoryPlaying(null);
      return;
    }
    historyAudio.current?.pause();
    try {
      const audio = new Audio(await audioUrlOf(item.outputPath));
      historyAudio.current = audio;
      audio.addEventListener("ended", () => {
        setHistoryPlaying(null);
        URL.revokeObjectURL(audio.src);
      });
      setHistoryPlaying(item.id);
      await audio.play();
    } catch (failure) {
      setHistoryPlaying(null);
      captureEvent("tts_playback_failed");
      setError(shownErrorText(failure));
    }
  };

  if (!catalog) {
    return loadError ? (
      <div className="tts">
        <p className="field-error">{loadError}</p>
        <button type="button" className="btn" onClick={() => setReload((count) => count + 1)}>
          {t("tts.retry")}
        </button>
      </div>
    ) : (
      <div className="pane-loading" role="status">
        {t("splash.loading")}
      </div>
    );
  }

  const installed = catalog.models.some((entry) => entry.installed);
  const modelCards = (withRemove: boolean) => (
    <div className="tts-models">
      {sortedModels(catalog.models, currentLanguage()).map((entry) => {
        const busy = download?.modelId === entry.id ? download : null;
        const percent = Math.round(busy?.overallPercent ?? busy?.percent ?? 0);
        const select = () => {
          if (!entry.installed) return;
          setModelId(entry.id);
          setModelsOpen(false);
        };
        return (
          <div
            key={entry.id}
            className="tts-model"
            data-selected={model?.id === entry.id ? "true" : undefined}
            role={entry.installed ? "button" : undefined}
            tabIndex={entry.installed ? 0 : undefined}
            onClick={select}
            onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && select()}
          >
            <div className="tts-model-head">
              <strong>{displayName(entry)}</strong>
              <span className="badge">{entry.installed ? t("tts.installed") : entry.recommended ? t("tts.recommended") : translateNativeText(entry.tierLabel ?? "")}</span>
            </div>
            <p className="hint">{translateNativeText(entry.tagline ?? "")}</p>
            <p className="hint">
              {entry.downloadMb ?? 0} MB{entry.id === KOKORO ? ` · ${t("tts.studioQuality")}` : ""}
              {entry.id === SUPERTONIC ? ` · ${t("tts.supertonicLanguageCount")}` : ""}
            </p>
            {entry.id === KOKORO ? (
              <div className="tts-langs">
                {KOKORO_LANGUAGES.map(([flag, name, code]) => (
                  <span key={code} className="tts-lang-chip">
                    <Flag code={flag} /> {languageName(code, name)} {code}
                  </span>
                ))}
              </div>
            ) : null}
            {entry.id === SUPERTONIC ? (
              <>
                <p className="hint">{t("tts.supportedLanguages")}</p>
                <div className="tts-langs">
                  {SUPERTONIC_LANGUAGES.map((code) => (
                    <Flag key={code} code={code} />
                  ))}
                </div>
                <button
                  type="button"
                  className="btn btn-sm"
                  title={t("tts.viewLicenceTerms")}
                  onClick={(event) => {
                    event.stopPropagation();
                    setRulesOpen(true);
                  }}
                >
                  {t("tts.usageRules")}
                </button>
              </>
            ) : null}
            {busy ? (
              <div className="tts-download" onClick={(event) => event.stopPropagation()}>
                <button type="button" className="btn btn-sm" disabled>
                  {busy.part ? t("tts.downloadPartBtn", { part: String(busy.part), total: String(busy.totalParts ?? 1), percent: String(percent) }) : `${percent}%`}
                </button>
                <button
                  type="button"
                  className="btn btn-sm"
                  onClick={() => {
                    call("tts_cancel_download", { modelId: entry.id }).catch(() => undefined);
                    setDownload(null);
                  }}
                >
                  {t("tts.cancel")}
                </button>
                <div className="level-track">
                  <div className="level-fill level-fill--ok" style={{ width: `${percent}%` }} />
                </div>
                {busy.part ? (
                  <span className="hint">
                    Part {busy.part} of {busy.totalParts ?? 1} · {sizeText(busy.downloadedMb ?? 0)} / {sizeText(busy.totalMb ?? 0)} MB
                  </span>
                ) : null}
              </div>
            ) : !entry.installed && !isTtsModelDownloadable(entry) ? (
              <p className="hint tts-place-files" data-testid="tts-not-in-build">
                {t("tts.placeFiles", { folder: entry.modelDir ?? "" })}
              </p>
            ) : !entry.installed ? (
              <button
                type="button"
                className="btn btn-sm btn-primary"
                disabled={download !== null}
                onClick={(event) => {
                  event.stopPropagation();
                  void downloadModel(entry);
                }}
              >
                {t("tts.download")}
              </button>
            ) : withRemove ? (
              <button
                type="button"
                className="btn btn-sm btn-danger"
                onClick={(event) => {
                  event.stopPropagation();
                  void removeModel(entry);
                }}
              >
                {t("tts.remove")}
              </button>
            ) : null}
          </div>
        );
      })}
    </div>
  );

  const rulesDialog = rulesOpen ? (
    <div className="modal-backdrop" role="presentation" onMouseDown={(event) => event.target === event.currentTarget && setRulesOpen(false)}>
      <div className="modal" role="dialog" aria-modal="true" aria-label={t("tts.openRailTitle")}>
        <h2>{t("tts.openRailTitle")}</h2>
        <p>{t("tts.openRailSummary")}</p>
        <div className="modal-actions">
          <button type="button" className="btn" onClick={() => setRulesOpen(false)}>
            {t("tts.openRailClose")}
          </button>
        </div>
      </div>
    </div>
  ) : null;

  const anyDownloadable = catalog.models.some((entry) => isTtsModelDownloadable(entry));
  if (!installed) {
    return (
      <div className="tts">
        <section className="settings-card">
          <h3>{t(anyDownloadable ? "tts.gateTitle" : "tts.gateTitleNotInBuild")}</h3>
          <p className="hint" data-testid="tts-gate-body">
            {t(anyDownloadable ? "tts.gateBody" : "tts.gateBodyNotInBuild")}
          </p>
          {modelCards(false)}
        </section>
        {error ? <p className="field-error">{error}</p> : null}
        {rulesDialog}
      </div>
    );
  }

  const speakers = model?.voices ?? [];
  const speaker = speakers.find((entry) => entry.id === speakerId);
  const rvcVoice = rvcVoices.find((entry) => entry.id === choices.rvcVoiceId);
  const speakerBadge = model?.id === KOKORO ? "English" : "Multilingual";
  const duration = shown?.durationSecs ?? 0;
  const convertedLatest = latest && shown && latest.historyItem.id === shown.id && shown.appliedRvc;

  return (
    <div className="tts">
      <section className="settings-card" ref={modelsBox}>
        <button type="button" className="btn tts-models-toggle" aria-expanded={modelsOpen} onClick={toggleModels}>
          {t("tts.modelsTitle", { model: model ? displayName(model) : "" })} · {t(modelsOpen ? "tts.collapseModels" : "tts.expandModels")}
        </button>
        {modelsOpen ? (
          <>
            <p className="hint">{t("tts.modelsHint")}</p>
            {modelCards(true)}
          </>
        ) : null}
      </section>

      <section className="settings-card">
        <h3>{t("tts.composeTitle")}</h3>
        <textarea className="tts-script" value={script} maxLength={8000} placeholder={t("tts.placeholder")} aria-label={t("tts.composeTitle")} onChange={(event) => setScript(event.target.value)} />
        <div className="tts-compose-foot">
          <span className="hint">{t("tts.letterCount", { n: String(letterCount(script)) })}</span>
          <button type="button" className="btn btn-primary" disabled={running !== null || script.trim() === ""} onClick={() => void generate()}>
            {running ?? t("tts.generate")}
          </button>
        </div>
      </section>

      <section className="settings-card tts-options">
        <div className="tts-selector" ref={speakerBox}>
          <span className="hint">{t("tts.voice")}</span>
          <div className="tts-current">
            <PersonAvatar gender={speaker?.gender} size={42} />
            <strong>{speaker?.label ?? t("tts.select")}</strong>
            {speaker?.gender ? <span className="badge">{capitalised(speaker.gender)}</span> : null}
            <span className="badge">{speakerBadge}</span>
            <button type="button" className="btn btn-sm" onClick={() => toggleGrid("speaker")}>
              {t(grid === "speaker" ? "tts.close" : "tts.change")}
            </button>
          </div>
          {grid === "speaker" ? (
            <div className="tts-grid">
              {speakers.map((entry) => (
                <div key={entry.id} className="tts-tile" data-selected={entry.id === speakerId ? "true" : undefined}>
                  <button
                    type="button"
                    className="tts-tile-main"
                    onClick={() => {
                      setSpeakerId(entry.id);
                      closeGrid();
                    }}
                  >
                    <PersonAvatar gender={entry.gender} size={44} />
                    <span>{entry.label}</span>
                    <span className="hint">
                      {capitalised(entry.gender)} · {speakerBadge}
                    </span>
                  </button>
                  <button type="button" className="btn btn-sm" title={t("tts.previewVoice")} aria-label={t("tts.previewNamed", { name: entry.label })} onClick={() => void preview(entry)}>
                    {previewing === entry.id ? "■" : "▶"}
                  </button>
                </div>
              ))}
            </div>
          ) : null}
        </div>
        <div className="tts-selector" ref={rvcBox} data-dimmed={choices.applyRvc ? undefined : "true"}>
          <span className="hint">{t("tts.rvcVoice")}</span>
          {rvcVoices.length === 0 ? (
            <p className="hint">{t("tts.noRvcVoices")}</p>
          ) : (
            <>
              <div className="tts-current">
                <Avatar image={rvcVoice ? rvcImages[rvcVoice.id] : undefined} size={42} />
                <strong>{rvcVoice?.name ?? t("tts.select")}</strong>
                <span className="badge">AI Voice</span>
                <button type="button" className="btn btn-sm" onClick={() => toggleGrid("rvc")}>
                  {t(grid === "rvc" ? "tts.close" : "tts.change")}
                </button>
              </div>
              {grid === "rvc" ? (
                <div className="tts-grid">
                  {rvcVoices.map((entry) => (
                    <div key={entry.id} className="tts-tile" data-selected={entry.id === choices.rvcVoiceId ? "true" : undefined}>
                      <button
                        type="button"
                        className="tts-tile-main"
                        onClick={() => {
                          setChoices((old) => chooseRvcVoice(old, entry.id));
                          closeGrid();
                        }}
                      >
                        <Avatar image={rvcImages[entry.id]} size={44} />
                        <span>{entry.name}</span>
                        <span className="hint">AI Voice</span>
                      </button>
                    </div>
                  ))}
                </div>
              ) : null}
            </>
          )}
          <label className="switch-row">
            <span>{t("tts.applyRvcHelp")}</span>
            <input type="checkbox" role="switch" className="switch" checked={choices.applyRvc} onChange={(event) => setChoices((old) => ({ ...old, applyRvc: event.target.checked }))} />
          </label>
        </div>
      </section>

      {error ? <p className="field-error">{error}</p> : null}

      {shown ? (
        <section className="settings-card tts-output">
          <h3>{t("tts.output")}</h3>
          <div className="tts-output-head">
            <span className="tts-avatar-stack">
              <img className="tts-avatar" width={56} height={56} alt="" src={(shown.appliedRvc && shown.rvcVoiceId && rvcImages[shown.rvcVoiceId]) || initialsAvatar(shown.rvcVoiceName || shown.voiceLabel || "")} />
              <img className="tts-avatar tts-avatar--small" width={24} height={24} alt="" src={initialsAvatar(shown.voiceLabel || "")} />
            </span>
            <div>
              <strong>{clipTitle(shown.text)}</strong>
              <p className="hint">{shown.appliedRvc && shown.rvcVoiceName ? `${shown.voiceLabel} → ${shown.rvcVoiceName}` : shown.voiceLabel}</p>
              {convertedLatest ? (
                <p className="hint">
                  {t("tts.pitchShift", {
                    shift: `${(latest.pitchShift ?? 0) > 0 ? "+" : ""}${latest.pitchShift ?? 0}`,
                    source: latest.sourceF0Hz ? String(Math.round(latest.sourceF0Hz)) : "—",
                    target: latest.targetF0Hz ? String(Math.round(latest.targetF0Hz)) : "—",
                  })}
                </p>
              ) : null}
            </div>
          </div>
          <div className="studio-player">
            <button type="button" className="btn btn-sm" onClick={() => (playing ? player.current.pause() : void player.current.play().catch((failure) => showError(errorText(failure))))}>
              {t(playing ? "tts.pause" : "tts.play")}
            </button>
            <input
              type="range"
              className="slider"
              min={0}
              max={1000}
              value={duration > 0 ? Math.round((time / duration) * 1000) : 0}
              aria-label={t("tts.position")}
              onChange={(event) => (player.current.currentTime = (Number(event.target.value) / 1000) * duration)}
            />
            <span className="hint">
              {timeText(time)} / {timeText(duration)}
            </span>
          </div>
          <div className="graph-actions">
            <button type="button" className="btn btn-sm" onClick={() => void save(shown)}>
              {t("tts.save")}
            </button>
            <button type="button" className="btn btn-sm" onClick={() => void addToSoundboard(shown)}>
              {t("tts.addToSoundboard")}
            </button>
          </div>
        </section>
      ) : null}

      <section className="settings-card">
        <h3>{t("tts.historyTitle")}</h3>
        {history.length === 0 ? <p className="hint">{t("tts.historyEmpty")}</p> : null}
        {history.map((item) => (
          <div key={item.id} className="tts-history-item">
            <Avatar image={item.rvcVoiceId && item.appliedRvc ? rvcImages[item.rvcVoiceId] : undefined} gender={catalog.models.flatMap((entry) => entry.voices).find((entry) => entry.id === item.voiceId)?.gender} size={36} />
            <div className="tts-history-text">
              <strong>{clipTitle(item.text)}</strong>
              <span className="hint">
                {item.appliedRvc && item.rvcVoiceName ? item.rvcVoiceName : item.voiceLabel} · {timeText(item.durationSecs)}
              </span>
            </div>
            <button type="button" className="btn btn-sm" onClick={() => void playHistory(item)}>
              {t(historyPlaying === item.id ? "tts.pause" : "tts.play")}
            </button>
            <button type="button" className="btn btn-sm" onClick={() => void addToSoundboard(item)}>
              {t("tts.addToSoundboard")}
            </button>
            <button type="button" className="btn btn-sm" aria-label={t("tts.deleteClip")} onClick={() => void deleteClip(item)}>
              {t("tts.deleteClip")}
            </button>
          </div>
        ))}
      </section>
      {rulesDialog}
    </div>
  );
}
