// The free community voices under the voice library: search, categories and languages, samples,
// and a one-click download into the library.

import { useEffect, useMemo, useRef, useState } from "react";
import { buildSettings } from "../shell/buildSettings";
import { downloadFailureMessage, parseDownloadFailure, recordDownloadFailure } from "../shell/downloadFailures";
import { translate } from "../shell/localization";
import { useNativeEvent } from "../shell/nativeClient";
import { captureEvent } from "../shell/pageAnalytics";
import {
  type CommunityVoice,
  CommunitySearch,
  displayName,
  languageOf,
  loadCommunityVoices,
  shownVoices,
  siteResource,
  sizeLabel,
} from "./communityVoices";
import "./library.css";

const t = (key: string, values?: Record<string, string>) => translate(`communityVoices.${key}`, values);
const CATEGORIES = ["all", "characters", "anime", "gaming"] as const;

// The host of community voice files, when the build publishes one.
function communityModelBase(): string {
  const host = buildSettings().communityVoiceHost;
  return host ? `https://${host}` : "";
}

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export function CommunityVoiceList({
  invoke,
  onVoiceImported,
  onError,
  onSuccess,
}: {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  onVoiceImported: (voice: unknown) => void;
  onError: (text: string) => void;
  onSuccess: (text: string) => void;
}) {
  const site = buildSettings().makerSiteOrigin;
  const [voices, setVoices] = useState<CommunityVoice[]>([]);
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState("all");
  const [language, setLanguage] = useState("all");
  const [languages, setLanguages] = useState<Array<{ id: string; label: string }>>([]);
  const [added, setAdded] = useState<Set<string>>(new Set());
  const [playing, setPlaying] = useState<string | null>(null);
  const [downloading, setDownloading] = useState<{ id: string; percent: number } | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);
  const shownOnce = useRef(false);

  const searcher = useMemo(
    () =>
      new CommunitySearch(
        (text) =>
          loadCommunityVoices(text, {
            siteOrigin: site,
            fetch: (url) => fetch(url),
            storage: pageStorage(),
            now: () => Date.now(),
            log: (level, message) => (level === "warn" ? console.warn(message) : console.info(message)),
          }),
        setVoices,
      ),
    [site],
  );
  useEffect(() => {
    searcher.search(search);
  }, [searcher, search]);
  useEffect(() => () => searcher.dispose(), [searcher]);
  useEffect(
    () => () => {
      audio.current?.pause();
    },
    [],
  );

  // Which community voices are already in the library is read again when the list changes, not
  // when the host hands a new `invoke` (it does on every redraw).
  const invokeRef = useRef(invoke);
  invokeRef.current = invoke;
  useEffect(() => {
    if (voices.length === 0) return;
    invokeRef.current("list_rvc_voices").then(
      (library) => {
        const ids = new Set((Array.isArray(library) ? library : []).map((entry) => String((entry as { id?: unknown }).id)));
        const found = voices.filter((entry) => ids.has(entry.id)).map((entry) => entry.id);
        if (found.length > 0) setAdded(new Set(found));
      },
      () => undefined,
    );
    setLanguages((old) => {
      const merged = new Map(old.map((entry) => [entry.id, entry]));
      for (const entry of voices) {
        const found = languageOf(entry);
        if (found) merged.set(found.id, { id: found.id, label: found.label });
      }
      return [...merged.values()].sort((a, b) => a.label.localeCompare(b.label));
    });
    if (!shownOnce.current) {
      shownOnce.current = true;
      captureEvent("community_voice_library_shown", { available_voice_count: voices.length });
    }
  }, [voices]);

  useNativeEvent<{ voice_id?: string; percent?: number }>("community-voice-download-progress", ({ payload }) => {
    setDownloading((old) => (old && payload?.voice_id === old.id ? { id: old.id, percent: Number(payload.percent) || 0 } : old));
  });

  const playSample = (entry: CommunityVoice, address: string) => {
    audio.current?.pause();
    if (playing === entry.id) {
      setPlaying(null);
      return;
    }
    const element = new Audio(address);
    audio.current = element;
    setPlaying(entry.id);
    const failed = () => {
      setPlaying(null);
      onError(t("sampleFailed", { name: entry.name }));
    };
    element.onended = () => setPlaying(null);
    element.onerror = failed;
    element.play().then(() => captureEvent("community_voice_sample_played", { voice_id: entry.id, voice_name: entry.name }), failed);
  };

  const download = async (entry: CommunityVoice) => {
    if (downloading || added.has(entry.id)) return;
    setDownloading({ id: entry.id, percent: 0 });
    captureEvent("community_voice_download_started", { voice_id: entry.id, voice_name: entry.name, model_size_mb: Math.round(entry.modelSize / 1_048_576) });
    try {
      const imported = await invoke("download_community_voice", {
        voiceId: entry.id,
        voiceName: entry.name,
        downloadUrl: `${communityModelBase()}/${entry.modelFile}`,
        expectedSize: entry.modelSize,
        imageUrl: siteResource(entry.imageUrl, site),
        defaultPitchShift: entry.defaultPitchShift ?? 0,
      });
      setDownloading(null);
      setAdded((old) => new Set([...old, entry.id]));
      onSuccess(t("addedSuccess", { name: entry.name }));
      onVoiceImported(imported);
      captureEvent("community_voice_downloaded", { voice_id: entry.id, voice_name: entry.name });
    } catch (error) {
      console.warn("[community] Voice download failed:", error);
      setDownloading(null);
      const failure = parseDownloadFailure(error);
      if (!recordDownloadFailure("community_voice", failure)) return;
      onError(downloadFailureMessage(failure, (key, values) => translate(key, values)));
      captureEvent("community_voice_download_failed", { voice_id: entry.id, voice_name: entry.name, failure_stage: failure.stage, failure_code: failure.code });
    }
  };

  const shown = shownVoices(voices, { search, category, language });
  // Without the host of community voice files no download button is shown.
  const canDownload = communityModelBase() !== "";
  const available = voices.filter((entry) => !added.has(entry.id)).length;
  return (
    <section className="community-voices" aria-label={t("title")}>
      <header className="community-voices-head">
        <h3>{t("title")}</h3>
        {/* A count of voices to add only where they can be added. */}
        {canDownload ? <span className="hint">{t("available", { count: String(available) })}</span> : null}
      </header>
      {canDownload ? null : (
        <p className="hint" data-testid="community-not-in-build">
          {t("notInBuild")}
        </p>
      )}
      <input type="search" className="community-search" placeholder={t("searchPlaceholder")} value={search} onChange={(event) => setSearch(event.target.value)} />
      <div className="community-filters">
        {CATEGORIES.map((id) => (
          <button key={id} type="button" className={`pill${category === id ? " pill--active" : ""}`} aria-pressed={category === id} onClick={() => setCategory(id)}>
            {t(`categories.${id}`)}
          </button>
        ))}
        {languages.length > 0 ? (
          <label className="community-language">
            <span>{t("language")}</span>
            <select value={language} onChange={(event) => setLanguage(event.target.value)}>
              <option value="all">{t("categories.all")}</option>
              {languages.map((entry) => (
                <option key={entry.id} value={entry.id}>
                  {entry.label}
                </option>
              ))}
            </select>
          </label>
        ) : null}
      </div>
      {shown.length === 0 ? (
        <div className="pane-empty">
          <strong>{t("noMatches")}</strong>
          <p>{t("noMatchesHint")}</p>
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              setSearch("");
              setCategory("all");
              setLanguage("all");
            }}
          >
            {t("showAll")}
          </button>
        </div>
      ) : (
        <div className="community-grid">
          {shown.map((entry) => {
            const image = siteResource(entry.imageUrl, site);
            const sample = siteResource(entry.sampleUrl, site);
            const isAdded = added.has(entry.id);
            const progress = downloading?.id === entry.id ? downloading.percent : null;
            const found = languageOf(entry);
            return (
              <article
                key={entry.id}
                className={`community-card${isAdded ? " community-card--added" : ""}${entry.featured ? " community-card--featured" : ""}`}
              >
                <div className="community-art">
                  {image ? <img src={image} alt="" loading="lazy" /> : <span className="community-initial">{entry.name.slice(0, 1)}</span>}
                  {progress !== null ? (
                    <span className="community-progress" role="progressbar" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
                      <svg viewBox="0 0 36 36" aria-hidden="true">
                        <circle cx="18" cy="18" r="16" fill="none" strokeWidth="3" pathLength={100} strokeDasharray={`${progress} 100`} />
                      </svg>
                      {`${Math.round(progress)}%`}
                    </span>
                  ) : null}
                  {isAdded ? <span className="community-check" aria-hidden="true">✓</span> : null}
                </div>
                <strong title={entry.name}>{displayName(entry)}</strong>
                <small className="hint">
                  {found ? found.label : ""}
                  {found && canDownload ? " · " : ""}
                  {canDownload ? sizeLabel(entry.modelSize) : ""}
                </small>
                <div className="community-actions">
                  {sample ? (
                    <button type="button" className="icon-button" title={t(playing === entry.id ? "stop" : "playSample")} aria-label={t(playing === entry.id ? "stop" : "playSample")} onClick={() => playSample(entry, sample)}>
                      {playing === entry.id ? "■" : "▶"}
                    </button>
                  ) : null}
                  {isAdded ? (
                    <span className="hint">{t("added")}</span>
                  ) : !canDownload ? null : (
                    <button
                      type="button"
                      className="btn btn-sm"
                      title={t("download", { name: entry.name })}
                      aria-label={t("download", { name: entry.name })}
                      disabled={downloading !== null}
                      aria-busy={progress !== null}
                      onClick={() => void download(entry)}
                    >
                      ↓
                    </button>
                  )}
                </div>
              </article>
            );
          })}
        </div>
      )}
    </section>
  );
}
