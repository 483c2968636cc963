// The user's AI voices in the High Quality pane: activate, pause, delete and unload, the starter
// voices, the core models, adding a voice from a file, the GPU recovery card and the way to the
// outside catalogue and the community voices.

import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { buildSettings } from "../shell/buildSettings";
import { translate } from "../shell/localization";
import { subscribeControlState } from "../shell/controlState";
import { isNativeHost, useNativeEvent } from "../shell/nativeClient";
import { captureEvent } from "../shell/pageAnalytics";
import type { GpuFailure } from "./gpuFailure";
import { GpuRecoveryCard } from "./GpuRecoveryCard";
import {
  activateVoice,
  CATALOG_GUIDE_KEY,
  catalogGuideDismissed,
  deleteVoice,
  type Invoke,
  loadAvatars,
  readLibrary,
  voiceCache,
  type VoiceEntry,
} from "./voiceLibrary";
import "./library.css";

const CreateVoiceDialog = lazy(() => import("./CreateVoiceDialog").then((module) => ({ default: module.CreateVoiceDialog })));

const t = (key: string, values?: Record<string, string>) => translate(`voiceLibraryPanel.${key}`, values);
const DELETING = "__deleting__";
const UNLOADING = "__unloading__";
type LoadStage = "idle" | "loading" | "warming" | "ready";

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export interface VoiceLibraryPanelProps {
  invoke: Invoke;
  onVoiceSelected: (voice: VoiceEntry | null, modelPath: string, avatar: string | null) => void;
  onError: (text: string) => void;
  onSuccess: (text: string) => void;
  onBrowseCommunityVoices: () => void;
  onBrowseVocarium: () => void;
  onSwitchToCpu: () => Promise<void>;
  onBeforeVoiceLoad?: () => Promise<void> | void;
  onVoiceLibraryChanged?: () => void;
  refreshKey: number;
  recentlyAddedVoice?: { id: string; name: string } | null;
  onDismissRecentlyAddedVoice?: () => void;
  externallyActive: boolean;
  hideVocariumGuide?: boolean;
  supportLink?: string;
}

export function VoiceLibraryPanel(props: VoiceLibraryPanelProps) {
  const { invoke, onError, onSuccess } = props;
  // A build without the starter voices' delivery network or the catalogue's host offers neither:
  // the cards say so instead of leading to a refusal.
  const { starterVoiceHost, voiceSearchHost, communityVoiceHost } = buildSettings();
  const canDownloadStarters = starterVoiceHost !== "";
  const canSearchVoices = voiceSearchHost !== "";
  // The FREE tile leads to community voices that can be added; without their host there are none.
  const canAddCommunityVoices = communityVoiceHost !== "";
  const [voices, setVoices] = useState<VoiceEntry[]>(voiceCache.voices ?? []);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [avatars, setAvatars] = useState<Map<string, string>>(new Map(voiceCache.avatars));
  const [busy, setBusy] = useState<string | null>(null);
  const [stage, setStage] = useState<LoadStage>("idle");
  const [creating, setCreating] = useState(false);
  const [progress, setProgress] = useState<{ model: string; percent: number } | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [gpu, setGpu] = useState<{ failure: GpuFailure; voiceId: string } | null>(null);
  const [refreshFailed, setRefreshFailed] = useState(false);
  const [hasStarters, setHasStarters] = useState(true);
  const [guide, setGuide] = useState(() => !catalogGuideDismissed(pageStorage()));
  const [added, setAdded] = useState<{ id: string; name: string } | null>(null);
  const catalogCard = useRef<HTMLButtonElement | null>(null);
  const busyRef = useRef<string | null>(null);
  busyRef.current = busy;

  // The host may hand a new `invoke` on every render (the status poll redraws it each second); the
  // list is read again on mount and when `refreshKey` changes, never because the function did.
  const invokeRef = useRef(invoke);
  invokeRef.current = invoke;
  const refresh = useCallback(async () => {
    const invoke = invokeRef.current;
    await Promise.all([
      readLibrary(invoke)
        .then(async ({ voices: listed, activeId: active }) => {
          voiceCache.voices = listed;
          setVoices(listed);
          setActiveId(active);
          setRefreshFailed(false);
          setAvatars(new Map(await loadAvatars(invoke, listed)));
        })
        .catch((error) => {
          console.error("Failed to fetch voices:", error);
          setRefreshFailed(true);
        }),
      invoke<boolean>("check_starter_voices").then((present) => setHasStarters(!!present), () => undefined),
    ]);
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh, props.refreshKey]);
  useEffect(() => {
    captureEvent("voice_import_surface_shown", { banner_visible: false });
  }, []);
  useEffect(() => {
    if (!props.externallyActive) setActiveId(null);
  }, [props.externallyActive]);

  useNativeEvent<{ model?: string; percent?: number }>("download-progress", ({ payload }) => {
    if (downloading || busyRef.current) setProgress({ model: String(payload?.model ?? ""), percent: Number(payload?.percent) || 0 });
  });
  useNativeEvent<string>("model-load-stage", ({ payload }) => {
    if (payload === "idle" || payload === "loading" || payload === "warming" || payload === "ready") setStage(payload);
  });
  useEffect(() => {
    if (!isNativeHost()) return undefined;
    return subscribeControlState((snapshot) => {
      const ai = snapshot.ai as { engine?: string; id?: string } | undefined;
      setActiveId(ai?.engine === "rvc" && ai.id ? ai.id : null);
    });
  }, []);

  const activate = async (voice: VoiceEntry) => {
    if (busyRef.current) return;
    busyRef.current = voice.id;
    setBusy(voice.id);
    setStage("loading");
    setGpu(null);
    try {
      const outcome = await activateVoice(
        {
          invoke,
          translate,
          capture: captureEvent,
          onError,
          onSuccess,
          onBeforeVoiceLoad: props.onBeforeVoiceLoad,
          onVoiceSelected: props.onVoiceSelected,
          setProgress: (next) => {
            setDownloading(next !== null);
            setProgress(next);
          },
        },
        voice,
        { activeId, avatar: avatars.get(voice.id) ?? null },
      );
      if (outcome.kind === "activated") {
        setActiveId(voice.id);
        setVoices((old) => old.map((entry) => (entry.id === voice.id ? { ...entry, pitchShift: outcome.pitchShift } : entry)));
      } else if (outcome.kind === "gpu") {
        setGpu({ failure: outcome.failure, voiceId: voice.id });
      }
    } finally {
      busyRef.current = null;
      setBusy(null);
      setStage("idle");
    }
  };

  const remove = async (voice: VoiceEntry) => {
    const question = `${t("deleteQuestion")} "${voice.name}"?`;
    let ok: boolean;
    try {
      const answer = await invoke<string>("plugin:dialog|message", { message: question, kind: "warning", buttons: "OkCancel" });
      ok = answer === "Ok";
    } catch {
      ok = window.confirm(question);
    }
    if (!ok || busyRef.current) return;
    setBusy(DELETING);
    try {
      const wasActive = activeId === voice.id;
      await deleteVoice({ invoke, translate, onError, onSuccess, onVoiceSelected: props.onVoiceSelected }, voice, activeId, refresh, props.onVoiceLibraryChanged);
      if (wasActive) setActiveId(null);
    } finally {
      setBusy(null);
    }
  };

  const unload = async () => {
    if (busyRef.current) return;
    setBusy(UNLOADING);
    try {
      await invoke("unload_rvc_voice");
      setActiveId(null);
      props.onVoiceSelected(null, "", null);
      onSuccess(t("unloaded"));
    } catch (error) {
      onError(t("unloadFailed", { error: String(error instanceof Error ? error.message : error) }));
    } finally {
      setBusy(null);
    }
  };

  const turnOff = async () => {
    if (busyRef.current) return;
    try {
      await invoke("set_rvc_enabled", { enabled: false });
      setActiveId(null);
      props.onVoiceSelected(null, "", null);
    } catch (error) {
      onError(t("deactivateFailed", { error: String(error instanceof Error ? error.message : error) }));
    }
  };

  const downloadStarters = async () => {
    const wasEmpty = voices.length === 0;
    setDownloading(true);
    try {
      await invoke("download_starter_voices");
      await refresh();
      onSuccess(t(wasEmpty ? "startersInstalled" : "startersRestored"));
      captureEvent("starter_voices_downloaded");
    } catch (error) {
      onError(t("startersFailed", { error: String(error instanceof Error ? error.message : error) }));
    } finally {
      setDownloading(false);
      setProgress(null);
    }
  };

  const dismissGuide = () => {
    setGuide(false);
    try {
      pageStorage()?.setItem(CATALOG_GUIDE_KEY, "1");
    } catch {
      // the guide shows again next time
    }
  };

  const shownAdded = props.recentlyAddedVoice ?? added;
  const addedVoice = shownAdded ? voices.find((voice) => voice.id === shownAdded.id) : undefined;
  const loadingVoice = busy && busy !== DELETING && busy !== UNLOADING ? busy : null;

  return (
    <section className="voice-library" aria-label={t("title")}>
      <header className="voice-library-head">
        <h3>{t("title")}</h3>
        {activeId && !busy ? (
          <button type="button" className="btn btn-sm" title={t("unloadHint")} onClick={() => void unload()}>
            {t("unload")}
          </button>
        ) : null}
      </header>
      {gpu ? (
        <GpuRecoveryCard
          failure={gpu.failure}
          invoke={invoke}
          supportLink={props.supportLink ?? ""}
          onDismiss={() => setGpu(null)}
          onSwitchToCpu={async () => {
            const voice = voices.find((entry) => entry.id === gpu.voiceId);
            await props.onSwitchToCpu();
            setGpu(null);
            captureEvent("rvc_switched_to_cpu", { trigger: "gpu_load_failure" });
            if (voice) await activate(voice);
          }}
          onAdapterChosen={() => {
            const voice = voices.find((entry) => entry.id === gpu.voiceId);
            setGpu(null);
            if (voice) void activate(voice);
          }}
        />
      ) : null}
      {guide && !props.hideVocariumGuide && canSearchVoices ? (
        <aside className="library-note" aria-label={t("guide.label")}>
          <div>
            <strong>{t("guide.title")}</strong>
            <p>{t("guide.body")}</p>
          </div>
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              dismissGuide();
              catalogCard.current?.scrollIntoView({ behavior: "smooth", block: "center" });
              setTimeout(() => catalogCard.current?.focus(), 250);
            }}
          >
            {t("guide.show")}
          </button>
          <button type="button" className="icon-button" aria-label={t("guide.dismiss")} title={t("guide.dismiss")} onClick={dismissGuide}>
            ×
          </button>
        </aside>
      ) : null}
      {refreshFailed ? (
        <div className="library-note" role="alert">
          <div>
            <strong>{t("refreshFailed.title")}</strong>
            <p>{t("refreshFailed.body")}</p>
          </div>
          <button type="button" className="btn btn-sm" onClick={() => void refresh()}>
            {t("refreshFailed.retry")}
          </button>
        </div>
      ) : null}
      {addedVoice ? (
        <div className="library-note library-note--added" role="status">
          <div>
            <strong>{t("added.title", { name: addedVoice.name })}</strong>
            <p>{t("added.body")}</p>
          </div>
          <button type="button" className="btn btn-primary btn-sm" disabled={!!busy} onClick={() => void activate(addedVoice)}>
            {t("added.use")}
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label={t("added.dismiss")}
            onClick={() => {
              setAdded(null);
              props.onDismissRecentlyAddedVoice?.();
            }}
          >
            ×
          </button>
        </div>
      ) : null}
      <div className="voice-grid">
        <button type="button" className={`voice-card${activeId ? "" : " voice-card--active"}`} title={t("offHint")} onClick={() => void turnOff()}>
          <span className="voice-avatar" aria-hidden="true">○</span>
          <strong>{t("off")}</strong>
        </button>
        {voices.map((voice) => {
          const active = voice.id === activeId;
          const loading = loadingVoice === voice.id;
          const avatar = avatars.get(voice.id);
          const locked = !!loadingVoice && !loading;
          return (
            <div key={voice.id} className={`voice-card-wrap${active ? " voice-card-wrap--active" : ""}`}>
              <button
                type="button"
                className={`voice-card${active ? " voice-card--active" : ""}`}
                title={voice.name}
                disabled={locked}
                tabIndex={locked ? -1 : 0}
                aria-busy={loading}
                onClick={() => void activate(voice)}
              >
                <span className="voice-avatar">{avatar ? <img src={avatar} alt="" /> : voice.name.slice(0, 1).toUpperCase()}</span>
                <strong>{voice.name}</strong>
                {active ? <small className="accent">{t("activeBadge")}</small> : null}
                {loading ? (
                  <small>
                    <span className="spinner" aria-hidden="true" /> {t("loadingVoice")}
                  </small>
                ) : null}
              </button>
              {active ? (
                <button type="button" className="voice-card-corner" title={t("pause")} aria-label={t("pauseNamed", { name: voice.name })} onClick={() => void turnOff()}>
                  ❚❚
                </button>
              ) : (
                <button
                  type="button"
                  className="voice-card-corner"
                  title={t("delete")}
                  aria-label={t("deleteNamed", { name: voice.name })}
                  disabled={locked}
                  onClick={() => void remove(voice)}
                >
                  ×
                </button>
              )}
            </div>
          );
        })}
        {canAddCommunityVoices ? (
          <button
            type="button"
            className="voice-card voice-card--action"
            onClick={() => {
              captureEvent("voice_discovery_clicked", { source: "community_voice_card", destination: "included_community_voices" });
              props.onBrowseCommunityVoices();
            }}
          >
            <span className="voice-badge">{t("freeBadge")}</span>
            <strong>{t("addFree")}</strong>
          </button>
        ) : null}
        {canSearchVoices ? (
          <button
            ref={catalogCard}
            type="button"
            className="voice-card voice-card--action"
            onClick={() => {
              dismissGuide();
              props.onBrowseVocarium();
            }}
          >
            <span className="voice-badge">{t("newBadge")}</span>
            <strong>{t("importVocarium")}</strong>
          </button>
        ) : (
          <button
            type="button"
            className="voice-card voice-card--action voice-card--unavailable"
            disabled
            aria-describedby="voice-search-unavailable"
            data-testid="vocarium-not-in-build"
          >
            <strong>{t("importVocarium")}</strong>
            <small id="voice-search-unavailable">{translate("catalog.errors.unavailable")}</small>
          </button>
        )}
        <button
          type="button"
          className="voice-card voice-card--action"
          onClick={() => {
            captureEvent("custom_voice_import_clicked", { source: "voice_card", destination: "import_modal" });
            setCreating(true);
          }}
        >
          <span className="voice-avatar">+</span>
          <strong>{t("importFile")}</strong>
        </button>
      </div>
      {!hasStarters && voices.length === 0 ? (
        <div className="library-note">
          <div>
            <strong>{t("starters.title")}</strong>
            {canDownloadStarters ? <p>{t("starters.body")}</p> : <p data-testid="starters-not-in-build">{t("starters.notInBuild")}</p>}
          </div>
          {canDownloadStarters ? (
            <button type="button" className="btn btn-primary btn-sm" disabled={downloading} onClick={() => void downloadStarters()}>
              {downloading ? <span className="spinner" aria-hidden="true" /> : null}
              {t(downloading ? "starters.restoring" : "starters.download")}
            </button>
          ) : null}
        </div>
      ) : null}
      {progress ? (
        <div className="library-progress" role="progressbar" aria-valuenow={Math.round(progress.percent)} aria-valuemin={0} aria-valuemax={100}>
          <span>{progress.model}</span>
          <span>{`${Math.round(progress.percent)}%`}</span>
          <span className="library-progress-bar" style={{ width: `${Math.round(progress.percent)}%` }} />
        </div>
      ) : null}
      {busy === DELETING || loadingVoice ? (
        <div className="library-overlay" role="status">
          <span className="spinner" aria-hidden="true" />
          {loadingVoice ? <span>{stage === "warming" ? t("warmingUp") : translate("splash.loading")}</span> : null}
        </div>
      ) : null}
      {creating ? (
        <Suspense fallback={null}>
          <CreateVoiceDialog
            invoke={invoke}
            onError={onError}
            onClose={() => setCreating(false)}
            onCreated={(voice) => {
              setCreating(false);
              setAdded({ id: voice.id, name: voice.name });
              void refresh();
              props.onVoiceLibraryChanged?.();
              onSuccess(t("createdToast", { name: voice.name }));
            }}
          />
        </Suspense>
      ) : null}
    </section>
  );
}
