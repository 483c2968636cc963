import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import {
  CircleQuestionMark,
  CircleUserRound,
  Clapperboard,
  FlaskConical,
  LayoutGrid,
  type LucideIcon,
  MessageSquareText,
  Mic,
  Moon,
  Settings,
  Sun,
} from "lucide-react";
import { subscribeControlState } from "../shell/controlState";
import { errorText } from "../shell/errors";
import { playInterfaceSound } from "../shell/interfaceSounds";
import { captureEvent } from "../shell/pageAnalytics";
import { translate } from "../shell/localization";
import {
  SECTION_LABEL_KEYS,
  SECTIONS,
  type Section,
  type ThemeId,
  addVisited,
  applyTheme,
  readTheme,
  themeButton,
} from "../shell/navigation";
import { invokeCommand, isNativeHost, listenEvent, useNativeEvent } from "../shell/nativeClient";
import { AccountModule } from "../account/accountModule";
import { checkAppReadiness } from "../shell/appReadiness";
import { outsideLinks, sendFeedback } from "../help/outsideLinks";
import { useReviewSchedule } from "../help/reviewSchedule";
import { UPDATE_CHECK_DELAY_MS, UpdateFlow } from "../help/updateFlow";
import { UpdateBanner } from "../help/UpdateBanner";
import { buildSettings } from "../shell/buildSettings";
import { usesBuiltInUpdater } from "../shell/launchOrigin";
import { resolvedLanguage, useResolvedLanguage } from "../shell/localization";
import { forgetFirstRun, landingTab, landingWithInstalledVoices, type LandingInfo } from "../onboarding/onboardingRules";
import { FIRST_STEPS_KEY, FULL_TOUR, TOUR_KEY, type TourStep, firstSessionPlan, firstStepsTour, resumeIndex, tourProgressOf } from "../onboarding/tourRules";
import { FIRST_SESSION_KEY, FLAG_WAIT_MS, FirstSessionPrompt, assignFirstSession, assignmentOf } from "../onboarding/firstSession";
import { EFFECT_NAMES, offeredEffects } from "../onboarding/onboardingRules";
import { SafeModeBanner } from "../shell/safeModeBanner";
import { SplashScreen } from "../shell/splash";
import { StartupPromptDialog } from "../shell/startupPromptDialog";
import { reportStartupMilestone } from "../shell/startupMilestones";
import { ToastList } from "../shell/toastList";
import { ErrorShownTracker, ToastStore } from "../shell/toasts";
import {
  type LaunchTrigger,
  PROMPT_DUE_HOLD_MS,
  StartupPrompt,
  type StartupStatus,
  type WindowLifecycleStatus,
  isPromptDueAtLaunch,
  isPromptEligible,
  libraryWasRecovered,
  normaliseLaunchTrigger,
  safeModeEntryPath,
  type UiRenderingStatus,
  uiReadyEvents,
} from "../shell/windowLifecycle";
import type { SettingsTab } from "../settings/SettingsWindow";
import { version as appVersion } from "../package.json";
import { LiveVoice, type PermissionReport, type VoiceMode } from "../voice/liveVoice";
import { ConversionErrorBanner } from "../voice/ConversionErrorBanner";
import { type ConversionErrorEvent, NO_BANNER, bannerAfterEvent, dismissBanner } from "../voice/conversionBanner";
import { MicrophoneWarning } from "../voice/MicrophoneWarning";
import { PermissionWatch, PERMISSION_POLL_MS } from "../voice/permissionWatch";
import { StatusBar } from "../voice/StatusBar";
import { useLiveVoice } from "../voice/useLiveVoice";
import { VoiceWorkspace } from "../voice/VoiceWorkspace";
import { installTextEntryPauseWatcher, isInsideTextEntry, windowPauseSwitch } from "../shell/shortcuts";
import { AiRoot } from "../ai/aiRoot";
import { CommunityEffectInstallDialog } from "../library/CommunityEffectInstallDialog";

const SettingsWindow = lazy(() => import("../settings/SettingsWindow"));
const LabView = lazy(() => import("../lab/LabView"));
const StudioScreen = lazy(() => import("../studio/StudioScreen"));
const TtsScreen = lazy(() => import("../tts/TtsScreen"));
const CatalogScreen = lazy(() => import("../catalog/CatalogScreen"));
const CatalogImportDialog = lazy(() => import("../catalog/CatalogImportDialog"));
const SoundboardSection = lazy(() => import("../soundboard/SoundboardScreen"));
const HelpCentre = lazy(() => import("../help/HelpCentre"));
const ReviewPrompt = lazy(() => import("../help/ReviewPrompt"));
const FirstRunFlow = lazy(() => import("../onboarding/FirstRunFlow"));
const FirstSessionPromptView = lazy(() => import("../onboarding/FirstSessionPromptView"));
const ProductTour = lazy(() => import("../onboarding/ProductTour"));
const STATUS_POLL_MS = 1_000;

// Panels whose screens are not part of this build show their title only.
const PANEL_TITLE_KEYS: Record<Section, string> = {
  voice: "nav.voiceConversion",
  lab: "nav.voiceLab",
  soundboard: "section.soundboard",
  studio: "section.studio",
  tts: "section.tts",
  catalog: "nav.voiceConversion",
};

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

const RESTART_PAUSE_MS = 300;

// The sidebar's picture of each section; the button's label stays its accessible name.
const SECTION_ICONS: Record<(typeof SECTIONS)[number], LucideIcon> = {
  voice: Mic,
  lab: FlaskConical,
  soundboard: LayoutGrid,
  studio: Clapperboard,
  tts: MessageSquareText,
};

// The start-up status is read once per page and shared; a failure or a plain browser gives none.
let startupStatus: Promise<StartupStatus | null> | null = null;
export function readStartupStatus(): Promise<StartupStatus | null> {
  startupStatus ??= isNativeHost()
    ? invokeCommand<StartupStatus>("get_startup_status").then(
        (status) => status ?? null,
        () => null,
      )
    : Promise.resolve(null);
  return startupStatus;
}

export function forgetStartupStatusForTesting(): void {
  startupStatus = null;
}

const ONBOARDING_COMPLETE_KEY = "kivo_onboarding_complete";

function firstRunCompleted(): boolean {
  try {
    return pageStorage()?.getItem(ONBOARDING_COMPLETE_KEY) === "true";
  } catch {
    return false;
  }
}

const nativeInvoke = (name: string, args?: Record<string, unknown>) =>
  isNativeHost() ? invokeCommand(name, args) : Promise.reject(new Error("no native side"));

// The catalogue's calls may carry a raw body and request headers.
const catalogInvoke = <T,>(name: string, args?: unknown, options?: unknown) =>
  isNativeHost() ? invokeCommand<T>(name, args as Record<string, unknown>, options) : Promise.reject(new Error("no native side"));

// Two animation frames after the splash: the first frames without it have been painted.
function afterTwoFrames(run: () => void): () => void {
  let second = 0;
  const first = requestAnimationFrame(() => {
    second = requestAnimationFrame(run);
  });
  return () => {
    cancelAnimationFrame(first);
    cancelAnimationFrame(second);
  };
}

export function App() {
  // A new language draws the whole window again in it.
  useResolvedLanguage();
  const [splashVisible, setSplashVisible] = useState(true);
  const [section, setSection] = useState<Section>("voice");
  const [catalogItem, setCatalogItem] = useState<import("../catalog/catalog").CatalogItem | null>(null);
  const [recentlyAddedVoice, setRecentlyAddedVoice] = useState<{ id: string; name: string } | null>(null);
  const [labPresetId, setLabPresetId] = useState<string | undefined>(undefined);
  const [visited, setVisited] = useState<Section[]>(["voice"]);
  const [theme, setTheme] = useState<ThemeId>(() => readTheme(pageStorage()));
  const [status, setStatus] = useState<StartupStatus | null>(null);
  const [restarting, setRestarting] = useState(false);
  const [lifecycle, setLifecycle] = useState<WindowLifecycleStatus | null>(null);
  const lifecycleRef = useRef(lifecycle);
  lifecycleRef.current = lifecycle;
  const [launchTrigger, setLaunchTrigger] = useState<LaunchTrigger | null>(isNativeHost() ? null : "manual");
  const promptShown = useRef(false);
  const launchTriggerRef = useRef<LaunchTrigger | null>(launchTrigger);
  launchTriggerRef.current = launchTrigger;
  const prompt = useMemo(
    () =>
      new StartupPrompt({
        invoke: nativeInvoke,
        capture: captureEvent,
        delay: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      }),
    [],
  );
  const [promptOpen, setPromptOpen] = useState(false);
  useEffect(() => prompt.subscribe(() => setPromptOpen(prompt.state.open)), [prompt]);
  const toasts = useMemo(() => new ToastStore(new ErrorShownTracker(captureEvent), playInterfaceSound), []);
  const [settingsOpen, setSettingsOpen] = useState<{ tab: SettingsTab | null; count: number } | null>(null);
  const openSettings = (tab: SettingsTab | null) => setSettingsOpen((old) => ({ tab, count: (old?.count ?? 0) + 1 }));
  const openSettingsRef = useRef(openSettings);
  openSettingsRef.current = openSettings;
  const voice = useMemo(
    () =>
      new LiveVoice({
        invoke: nativeInvoke,
        toasts,
        translate: (key, values) => translate(key, values),
        playSound: playInterfaceSound,
        openSettings: (tab) => openSettingsRef.current(tab as SettingsTab),
        capture: captureEvent,
      }),
    [toasts],
  );
  const live = useLiveVoice(voice);
  const mode = live.mode;
  const showVoiceModeRef = useRef<(next: VoiceMode) => void>(() => undefined);
  const ai = useMemo(
    () =>
      new AiRoot(voice, {
        addToast: (input) => toasts.addToast(input),
        showError: (message) => toasts.showError(message),
        translate: (key, values) => translate(key, values),
        capture: captureEvent,
        showVoiceMode: (next) => showVoiceModeRef.current(next),
        storage: pageStorage(),
        log: (message, detail) => console.warn(message, detail ?? ""),
      }),
    [voice, toasts],
  );
  useEffect(() => (isNativeHost() ? ai.start({ onboardingActive: () => false }) : undefined), [ai]);
  const account = useMemo(
    () =>
      new AccountModule({
        invoke: nativeInvoke,
        listen: async (name, handler) => {
          const release = await listenEvent(name, ({ payload }) => handler(payload));
          return () => void release().catch(() => undefined);
        },
        capture: captureEvent,
        featureFlag: () => undefined,
        now: () => Date.now(),
        setTimer: (run, ms) => setTimeout(run, ms),
        clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
        nativeHost: isNativeHost(),
        online: () => navigator.onLine,
        log: (message, detail) => console.error(message, detail ?? ""),
      }),
    [],
  );
  useEffect(() => {
    void account.mount();
    return () => account.unmount();
  }, [account]);
  const accountState = useSyncExternalStore(
    (listener) => account.subscribe(listener),
    () => account.state,
  );
  const accountLabel = translate(accountState.isSignedIn ? "nav.accountSignedIn" : "nav.signIn");
  const links = useMemo(() => outsideLinks(), []);
  const openUrl = useCallback((url: string) => nativeInvoke("plugin:opener|open_url", { url }), []);
  const [helpOpen, setHelpOpen] = useState(false);
  const updaterEnabled = isNativeHost() && usesBuiltInUpdater(buildSettings().installChannel);
  const [updateFlow, setUpdateFlow] = useState<UpdateFlow | null>(null);
  useEffect(() => {
    if (!updaterEnabled) return undefined;
    const timer = setTimeout(() => {
      void import("../help/shellUpdater").then(({ shellUpdater }) => {
        const flow = new UpdateFlow(shellUpdater());
        setUpdateFlow(flow);
        void flow.check();
      });
    }, UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [updaterEnabled]);
  const reloadPresets = useCallback(() => void voice.reloadPresets(), [voice]);

  // The live voice's status poll, control state and native notices.
  useEffect(() => {
    if (!isNativeHost()) return undefined;
    void voice.pollStatus();
    const timer = setInterval(() => void voice.pollStatus(), STATUS_POLL_MS);
    const release = subscribeControlState(
      (snapshot) => voice.applyControlSnapshot(snapshot),
      (error) => toasts.showError(errorText(error)),
    );
    return () => {
      clearInterval(timer);
      release();
    };
  }, [voice, toasts]);
  useNativeEvent("control-state-changed", () => voice.controlStateChanged());
  useNativeEvent("audio-started", () => voice.audioStarted());
  useNativeEvent<unknown>("input-level-changed", ({ payload }) => voice.inputLevelChanged(payload));
  useNativeEvent<unknown>("control-action-error", ({ payload }) => toasts.showError(errorText(payload)));
  useNativeEvent<unknown>("soundboard-shortcut-error", ({ payload }) => toasts.showError(errorText(payload)));
  useNativeEvent<boolean>("model-compiling", ({ payload }) => voice.update({ modelOptimizing: payload === true }));
  useNativeEvent("pitch-save-failed", () => voice.showPitchNotSaved());
  const [banner, setBanner] = useState(NO_BANNER);
  useNativeEvent<ConversionErrorEvent>("rvc-conversion-error", ({ payload }) => setBanner((old) => bannerAfterEvent(old, payload ?? {})));
  useNativeEvent<{ gpuSelectionNotice?: unknown; activeGpuName?: unknown }>("inference-worker-ready", ({ payload }) => {
    if (payload?.gpuSelectionNotice && typeof payload.activeGpuName === "string") {
      toasts.showWarning(translate("notices.gpuSelection", { gpu: payload.activeGpuName }));
    }
  });
  useNativeEvent<{ mode?: unknown }>("gpu-recovery-applied", ({ payload }) => {
    const keys: Record<string, string> = {
      worker_backend_restart: "notices.recovery.gpu",
      worker_cpu_restart: "notices.recovery.cpu",
      hybrid_cpu_contentvec: "notices.recovery.hybrid",
    };
    toasts.showSuccess(translate(keys[String(payload?.mode)] ?? "notices.recovery.other"));
  });
  useEffect(() => {
    const leave = () => {
      void voice.flushPitchSave();
      voice.endSession("app_quit");
    };
    window.addEventListener("beforeunload", leave);
    return () => window.removeEventListener("beforeunload", leave);
  }, [voice]);

  // The microphone permission watch; the start-up audio routine waits for access. A check that
  // fails (a native side without the check) does not hold the routine back: opening the devices
  // then reports what is wrong.
  const [micGranted, setMicGranted] = useState(false);
  const watch = useMemo(
    () =>
      new PermissionWatch({
        check: () => nativeInvoke("check_microphone_permission") as Promise<PermissionReport>,
        deliver: (report) => {
          voice.update({
            permission: report,
            permissionPanel: !report.canAccess,
            deviceError: report.canAccess ? voice.state.deviceError : report.helpMessage,
          });
          if (report.canAccess) setMicGranted(true);
        },
        failed: (error) => {
          voice.update({ permissionPanel: true, deviceError: voice.classify(error) });
          reportStartupMilestone("audio_degraded");
          setMicGranted(true);
        },
        now: () => Date.now(),
      }),
    [voice],
  );
  useEffect(() => {
    if (!isNativeHost()) return undefined;
    void watch.poll();
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden") void watch.poll();
    }, PERMISSION_POLL_MS);
    const recheck = () => void watch.recheck();
    const visible = () => document.visibilityState === "visible" && recheck();
    window.addEventListener("focus", recheck);
    document.addEventListener("visibilitychange", visible);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", recheck);
      document.removeEventListener("visibilitychange", visible);
      watch.dispose();
    };
  }, [watch]);

  useEffect(() => {
    applyTheme(theme, pageStorage(), document.documentElement);
  }, [theme]);

  // Global shortcuts stay paused while the splash is up and, after it, while text is typed.
  const forcePaused = useRef(splashVisible);
  forcePaused.current = splashVisible;
  useEffect(() => {
    if (!isNativeHost()) return undefined;
    const pause = windowPauseSwitch((name, args) => invokeCommand(name, args));
    return installTextEntryPauseWatcher({
      request: (paused) => pause.request(paused),
      reportError: (error) => toasts.showError(errorText(error)),
      forcePaused: () => forcePaused.current,
    });
  }, [toasts]);
  useEffect(() => {
    if (!isNativeHost()) return;
    const forced = splashVisible;
    const focused = !forced && document.hasFocus() && isInsideTextEntry(document.activeElement);
    windowPauseSwitch((name, args) => invokeCommand(name, args))
      .request(forced || focused)
      .catch((error: unknown) => toasts.showError(errorText(error)));
    // The soundboard's data loads once the window shows, in its own chunk, so that opening the
    // section paints it at once without weighing on the first paint.
    if (!forced) {
      void import("../soundboard/soundboardStore")
        .then(({ prefetchSoundboard }) => prefetchSoundboard((name, args) => invokeCommand(name, args ?? {})))
        .catch(() => undefined);
      void import("../library/voiceLibrary")
        .then(({ prefetchVoices }) => prefetchVoices((name, args) => invokeCommand(name, args ?? {})))
        .catch(() => undefined);
      void checkAppReadiness((name, args) => invokeCommand(name, args ?? {}), (message, detail) => console.warn(message, detail ?? ""));
    }
  }, [splashVisible, toasts]);

  useEffect(() => {
    if (splashVisible) return undefined;
    return afterTwoFrames(() => {
      reportStartupMilestone("ui_ready");
      void Promise.all([
        nativeInvoke("get_ui_rendering_status").then((read) => (read as UiRenderingStatus | null) ?? null),
        readStartupStatus(),
      ])
        .then(([rendering, read]) => uiReadyEvents(rendering, read, launchTriggerRef.current ?? "unknown"))
        .catch(() => uiReadyEvents(null, null, "unknown"))
        .then(({ events, graphicsRecovered }) => {
          for (const { event, properties } of events) captureEvent(event, properties);
          if (graphicsRecovered) toasts.showSuccess(translate("toast.uiGraphicsRecovered"));
        });
      void readStartupStatus().then((read) => {
        if (libraryWasRecovered(read)) toasts.showWarning(translate("toast.libraryRecovered"));
      });
    });
  }, [splashVisible, toasts]);

  useEffect(() => {
    let live = true;
    void readStartupStatus().then((read) => {
      if (live) setStatus(read);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!isNativeHost()) return undefined;
    let live = true;
    nativeInvoke("get_window_lifecycle_status").then(
      (read) => {
        if (!live) return;
        const status = (read ?? null) as WindowLifecycleStatus | null;
        setLifecycle(status);
        setLaunchTrigger(normaliseLaunchTrigger(status?.launchTrigger));
      },
      () => live && setLaunchTrigger("unknown"),
    );
    return () => {
      live = false;
    };
  }, []);

  const startupRan = useRef(false);
  useEffect(() => {
    if (startupRan.current || splashVisible || !micGranted || launchTrigger === null || !isNativeHost()) return;
    startupRan.current = true;
    void readStartupStatus().then((read) =>
      voice.runStartup({ automaticStart: launchTrigger === "windows_startup", safeMode: read?.safeMode === true }),
    );
  }, [splashVisible, micGranted, launchTrigger, voice]);

  const checkMicrophoneAgain = async () => {
    try {
      const report = (await nativeInvoke("check_microphone_permission")) as PermissionReport;
      voice.update({ permission: report, permissionPanel: !report.canAccess });
      if (report.canAccess) {
        setMicGranted(true);
        nativeInvoke("list_input_devices").catch(() => undefined);
        void voice.retryAudio({ automaticStart: launchTrigger === "windows_startup", safeMode: status?.safeMode === true });
      }
    } catch (error) {
      toasts.showError(errorText(error));
    }
  };

  // A request for the settings window made by the tray or a second instance before the page
  // listened is kept natively; the event brings later ones, and taking it clears the kept one.
  useEffect(() => {
    if (!isNativeHost()) return;
    nativeInvoke("take_pending_window_request").then(
      (request) => {
        if (request === "settings") openSettingsRef.current("system");
      },
      () => undefined,
    );
  }, []);
  useNativeEvent("window-open-settings", () => {
    void nativeInvoke("take_pending_window_request").catch(() => undefined);
    openSettingsRef.current("system");
  });

  useNativeEvent("startup-prompt-requested", () => {
    promptShown.current = true;
    prompt.open("close", lifecycleRef.current?.trayAvailable !== false);
  });

  const promptContext = {
    launchTrigger,
    splashDone: !splashVisible,
    firstRunCompleted: firstRunCompleted(),
    firstRunShowing: false,
    tourRunning: false,
  };
  const eligible = isPromptEligible(promptContext);
  useEffect(() => {
    if (launchTrigger === null || !isNativeHost()) return;
    nativeInvoke("set_startup_prompt_armed", { armed: eligible }).catch(() => undefined);
  }, [launchTrigger, eligible]);

  const micWarningShown = live.permissionPanel && live.permission !== null && !live.permission.canAccess;
  const promptDue = isPromptDueAtLaunch({
    ...promptContext,
    status: lifecycle,
    voiceLive: live.listening,
    modelBusy: false,
    shownInPage: promptShown.current,
    otherDialogOpen: promptOpen || micWarningShown || settingsOpen !== null,
  });
  useEffect(() => {
    if (!promptDue) return undefined;
    const timer = setTimeout(() => {
      promptShown.current = true;
      prompt.open("next_launch", lifecycleRef.current?.trayAvailable !== false);
    }, PROMPT_DUE_HOLD_MS);
    return () => clearTimeout(timer);
  }, [promptDue, prompt]);

  const [firstRunVisible, setFirstRunVisible] = useState(() => isNativeHost() && !firstRunCompleted());
  // The first session's prompt, set up when the first-run flow completes.
  const [firstSession, setFirstSession] = useState<FirstSessionPrompt | null>(null);
  // The product tour: the full one from Help (resumed after a restart), or the first steps after
  // the first-run flow.
  const [tour, setTour] = useState<{ variant: "full" | "first_steps"; steps: readonly TourStep[]; startAt: number; count: number } | null>(() => {
    if (!isNativeHost() || !firstRunCompleted()) return null;
    const resume = resumeIndex(tourProgressOf(pageStorage()?.getItem(TOUR_KEY)));
    return resume === null ? null : { variant: "full", steps: FULL_TOUR, startAt: resume, count: 0 };
  });
  const tourReturn = useRef<{ section: Section; mode: VoiceMode } | null>(null);
  const startFullTour = () => {
    tourReturn.current = { section, mode: voice.state.mode };
    setHelpOpen(false);
    setSettingsOpen(null);
    openSection("voice");
    setTour((old) => ({ variant: "full", steps: FULL_TOUR, startAt: 0, count: (old?.count ?? 0) + 1 }));
  };
  const tourText = (variant: "full" | "first_steps", step: TourStep, part: "title" | "body" | "note") => {
    const textAt = (key: string) => {
      const text = translate(key);
      return text === key ? "" : text;
    };
    if (variant === "first_steps" && textAt(`tour.firstSteps.${step.id}.title`)) return textAt(`tour.firstSteps.${step.id}.${part}`);
    return textAt(`tour.steps.${step.id}.${part}`);
  };
  const endTour = (variant: "full" | "first_steps", outcome: "completed" | "skipped", step: TourStep) => {
    setTour(null);
    try {
      if (variant === "full") pageStorage()?.setItem(TOUR_KEY, JSON.stringify({ status: outcome, step: step.id }));
      else pageStorage()?.setItem(FIRST_STEPS_KEY, outcome);
    } catch {
      // The tour may show again next time.
    }
    captureEvent("product_tour_finished", { variant, outcome, step: step.id, landing_tab: voice.state.mode });
    if (variant === "full" && tourReturn.current) {
      openSection(tourReturn.current.section);
      voice.setMode(tourReturn.current.mode);
      tourReturn.current = null;
    }
  };
  // The arm of a first completed run (none when one is stored already): the test override, else
  // the experiment's flag. This build's analytics client loads no flags, so none arrive.
  const firstSessionArm = async () => {
    if (assignmentOf(pageStorage()?.getItem(FIRST_SESSION_KEY))) return null;
    const assignment = await assignFirstSession(pageStorage(), { arrived: async () => false, arm: () => undefined }, () => Date.now());
    captureEvent("first_session_experiment_exposed", { arm: assignment.arm, source: assignment.source, flag_wait_ms: FLAG_WAIT_MS });
    return assignment;
  };
  const endFirstRun = (outcome: "completed" | "deferred") => {
    setFirstRunVisible(false);
    void Promise.all([
      nativeInvoke("get_system_info").then((info) => (info ?? null) as LandingInfo | null, () => null),
      outcome === "completed" ? firstSessionArm().catch(() => null) : Promise.resolve(null),
      nativeInvoke("get_audio_runtime_switches").then((read) => ((read ?? {}) as { dspEngine?: string }).dspEngine ?? null, () => null),
      nativeInvoke("get_hyperlite_status").then(
        (read) => {
          const voices = ((read ?? {}) as { voices?: Array<{ installed?: boolean }> }).voices;
          return Array.isArray(voices) ? voices.some((entry) => entry.installed === true) : null;
        },
        () => null,
      ),
    ])
      .then(([info, assignment, engine, fastVoiceInstalled]) => {
        const landing = landingWithInstalledVoices(landingTab(info, "gpu"), fastVoiceInstalled);
        const plan = assignment ? firstSessionPlan(assignment.arm, landing.tab) : null;
        openSection("voice");
        voice.setMode(plan?.landingTab ?? landing.tab);
        if ((plan?.landingTab ?? landing.tab) !== "effects" && !plan?.keepOnboardingEffect) void voice.selectEffect(null);
        if (plan && assignment) {
          setFirstSession(
            new FirstSessionPrompt(plan, assignment.source, {
              effectsToOffer: () => offeredEffects(engine).map((id) => ({ id, name: EFFECT_NAMES[id] ?? id })),
              resolvePresetId: (name) => nativeInvoke("resolve_dsp_preset_id", { name }),
              selectEffect: (preset) => voice.selectEffect(preset),
              setAiEnabled: (enabled) => nativeInvoke("set_rvc_enabled", { enabled }),
              turnOffAi: () => voice.turnOffAi(),
              showTab: (tab) => voice.setMode(tab),
              // No flags load in this build: only a test arm outlives the check.
              armStillOn: () => false,
              capture: captureEvent,
            }),
          );
        }
        captureEvent("onboarding_landing", { outcome, tab: landing.tab, tier: landing.tier, reason: landing.reason });
        const firstStepsDone = (() => {
          try {
            return pageStorage()?.getItem(FIRST_STEPS_KEY) != null;
          } catch {
            return false;
          }
        })();
        if (outcome === "completed" && !firstStepsDone) {
          setTour((old) => ({ variant: "first_steps", steps: firstStepsTour(landing.tab), startAt: 0, count: (old?.count ?? 0) + 1 }));
        }
      });
  };
  const restartOnboarding = () => {
    forgetFirstRun(pageStorage(), globalThis.sessionStorage);
    setSettingsOpen(null);
    setFirstRunVisible(true);
    captureEvent("onboarding_restarted_from_settings", {});
  };
  const feedbackChannel = links.feedback;
  const review = useReviewSchedule({
    active: feedbackChannel !== null,
    enabled: !splashVisible && !firstRunVisible && tour === null && launchTrigger !== "windows_startup",
    blocked: settingsOpen !== null || helpOpen || micWarningShown || updateFlow?.state.downloading === true,
    voiceActive: live.listening,
  });
  // The first-session prompt watches the live voice once a second while it may still show.
  const promptFacts = {
    aiLive: live.aiChip !== null || !!live.aiName,
    aiName: live.aiChip?.name ?? live.aiName,
    effectId: live.settings.dspEnabled ? live.effectId : null,
    effectName: live.effectName,
    covered: section !== "voice" || splashVisible || firstRunVisible || tour !== null || settingsOpen !== null || helpOpen || review.open || promptOpen || micWarningShown,
  };
  const promptFactsRef = useRef(promptFacts);
  promptFactsRef.current = promptFacts;
  useEffect(() => {
    if (!firstSession) return undefined;
    const timer = setInterval(() => {
      if (firstSession.state.phase === "done") clearInterval(timer);
      else void firstSession.observe(promptFactsRef.current, Date.now());
    }, 1_000);
    return () => clearInterval(timer);
  }, [firstSession]);
  const sendRating = (message: string, rating: number) =>
    feedbackChannel
      ? sendFeedback(feedbackChannel, {
          message,
          source: "app_review",
          tags: { feedback_type: "app_review", app_rating: String(rating), app_version: appVersion, language: resolvedLanguage() },
        })
      : Promise.reject(new Error("no feedback channel"));

  const restartNormally = (method: "banner" | "help") => {
    setRestarting(true);
    captureEvent(
      "safe_mode_exited",
      { method, reason: status?.safeModeReason ?? "unknown", entry_path: safeModeEntryPath(status) },
      true,
    );
    setTimeout(() => {
      invokeCommand("restart_without_safe_mode").catch((error) => {
        console.error("Could not leave safe mode:", error);
        setRestarting(false);
      });
    }, RESTART_PAUSE_MS);
  };

  const restartInSafeMode = () => {
    setRestarting(true);
    captureEvent("safe_mode_restart_requested", { surface: "help" }, true);
    setTimeout(() => {
      invokeCommand("restart_in_safe_mode", { entry: "menu" }).catch((error) => {
        console.error("Could not restart in safe mode:", error);
        setRestarting(false);
      });
    }, RESTART_PAUSE_MS);
  };

  const completeSplash = () => {
    setSplashVisible(false);
    reportStartupMilestone("splash_completed");
  };

  const openSection = (next: Section) => {
    setSection(next);
    setVisited((old) => addVisited(old, next));
    captureEvent("section_viewed", { section: next });
  };

  showVoiceModeRef.current = (next) => {
    setSettingsOpen(null);
    openSection("voice");
    voice.setMode(next);
  };

  const themeAction = themeButton(theme);
  const layout =
    section === "voice" ? `desktop-layout single-column voice-workspace-layout voice-workspace-layout--${mode}` : "desktop-layout single-column";

  return (
    <div className="app-root" data-testid="app-root" data-visited={visited.join(" ")}>
      {splashVisible ? <SplashScreen onComplete={completeSplash} /> : null}
      {firstRunVisible && !splashVisible ? (
        <Suspense fallback={null}>
          <FirstRunFlow voice={voice} invoke={nativeInvoke} appVersion={appVersion} onEnd={endFirstRun} account={account} openUrl={openUrl} makerSiteOrigin={buildSettings().makerSiteOrigin} />
        </Suspense>
      ) : null}
      <div className="app-frame" inert={splashVisible || firstRunVisible}>
        <nav className="sidebar">
          <div className="sidebar-sections">
            {SECTIONS.map((id) => {
              const label = translate(SECTION_LABEL_KEYS[id]);
              const SectionIcon = SECTION_ICONS[id];
              return (
                <button
                  key={id}
                  type="button"
                  className="sidebar-item"
                  data-tour={`nav-${id}`}
                  data-active={section === id ? "true" : undefined}
                  data-ui-sound="nav"
                  title={label}
                  aria-label={label}
                  onClick={() => {
                    if (id === "lab") setLabPresetId(undefined);
                    openSection(id);
                  }}
                >
                  <SectionIcon className="sidebar-icon" size={20} aria-hidden="true" />
                </button>
              );
            })}
          </div>
          <div className="sidebar-footer">
            <button
              type="button"
              className="sidebar-footer-button sidebar-account"
              data-ui-sound="modalOpen"
              data-tour="nav-account"
              data-signed-in={accountState.isSignedIn ? "true" : undefined}
              title={accountLabel}
              aria-label={accountLabel}
              onClick={() => openSettings("account")}
            >
              <CircleUserRound className="sidebar-icon" size={20} aria-hidden="true" />
              {accountState.isSignedIn ? null : <span className="sidebar-account-dot" aria-hidden="true" />}
            </button>
            <button
              type="button"
              className="sidebar-footer-button"
              data-ui-sound="pop"
              data-tour="nav-theme"
              title={translate(themeAction.labelKey)}
              aria-label={translate(themeAction.labelKey)}
              onClick={() => setTheme(themeAction.next)}
            >
              {themeAction.icon === "sun" ? (
                <Sun className="sidebar-icon" data-icon="sun" size={20} aria-hidden="true" />
              ) : (
                <Moon className="sidebar-icon" data-icon="moon" size={20} aria-hidden="true" />
              )}
            </button>
            <button
              type="button"
              className="sidebar-footer-button"
              data-ui-sound="modalOpen"
              data-tour="nav-settings"
              title={translate("nav.settings")}
              aria-label={translate("nav.settings")}
              onClick={() => openSettings(null)}
            >
              <Settings className="sidebar-icon" size={20} aria-hidden="true" />
            </button>
            <button
              type="button"
              className="sidebar-footer-button"
              data-ui-sound="modalOpen"
              data-tour="nav-help"
              title={translate("helpCentre.open")}
              aria-label={translate("helpCentre.open")}
              onClick={() => setHelpOpen(true)}
            >
              <CircleQuestionMark className="sidebar-icon" size={20} aria-hidden="true" />
            </button>
          </div>
        </nav>
        <main className="app-main">
          <SafeModeBanner status={status} restarting={restarting} onRestartNormally={() => restartNormally("banner")} />
          {updateFlow ? <UpdateBanner flow={updateFlow} enabled={updaterEnabled} downloadPage={links.downloadPage} openUrl={openUrl} /> : null}
          {micWarningShown && live.permission ? (
            <MicrophoneWarning
              message={live.permission.helpMessage}
              onClose={() => voice.update({ permissionPanel: false })}
              onCheckAgain={() => void checkMicrophoneAgain()}
            />
          ) : null}
          {section === "voice" ? (
            <ConversionErrorBanner voice={voice} banner={banner} onDismiss={() => setBanner(dismissBanner)} />
          ) : null}
          <div className={layout}>
            {section === "voice" && firstSession ? (
              <Suspense fallback={null}>
                <FirstSessionPromptView prompt={firstSession} />
              </Suspense>
            ) : null}
            {section === "voice" ? (
              <VoiceWorkspace
                voice={voice}
                firstRunDone={firstRunCompleted()}
                onOpenLab={(presetId) => {
                  setLabPresetId(presetId);
                  openSection("lab");
                }}
                ai={ai}
                onOpenSettings={(tab) => openSettings(tab)}
                onBrowseCatalog={() => openSection("catalog")}
                recentlyAddedVoice={recentlyAddedVoice}
                onDismissRecentlyAddedVoice={() => setRecentlyAddedVoice(null)}
              />
            ) : section === "catalog" ? (
              <Suspense fallback={<div className="pane-loading">{translate("splash.loading")}</div>}>
                <CatalogScreen invoke={catalogInvoke} onBack={() => openSection("voice")} onImport={setCatalogItem} />
              </Suspense>
            ) : section === "lab" || section === "studio" || section === "tts" ? (
              <Suspense fallback={<div className="pane-loading">{translate("splash.loading")}</div>}>
                {section === "lab" ? (
                  <LabView voice={voice} presetId={labPresetId} autoPreview onBack={() => openSection("voice")} />
                ) : (
                  <section className="panel">
                    <h2 className="panel-title">{translate(PANEL_TITLE_KEYS[section])}</h2>
                    {section === "studio" ? <StudioScreen voice={voice} /> : <TtsScreen voice={voice} />}
                  </section>
                )}
              </Suspense>
            ) : section === "soundboard" ? (
              <Suspense
                fallback={
                  <section className="panel">
                    <h2 className="panel-title">{translate(PANEL_TITLE_KEYS.soundboard)}</h2>
                  </section>
                }
              >
                <SoundboardSection />
              </Suspense>
            ) : (
              <section className="panel">
                <h2 className="panel-title">{translate(PANEL_TITLE_KEYS[section])}</h2>
              </section>
            )}
          </div>
        </main>
      </div>
      <StatusBar voice={voice} />
      {settingsOpen ? (
        <Suspense fallback={null}>
          <SettingsWindow
            voice={voice}
            defaultTab={settingsOpen.tab}
            openCount={settingsOpen.count}
            onClose={() => setSettingsOpen(null)}
            appVersion={appVersion}
            ai={ai}
            onShowVoices={() => {
              setSettingsOpen(null);
              openSection("voice");
            }}
            invoke={nativeInvoke}
            account={account}
            onThemeChange={setTheme}
            onRestartOnboarding={restartOnboarding}
          />
        </Suspense>
      ) : null}
      {helpOpen ? (
        <Suspense fallback={null}>
          <HelpCentre
            open={helpOpen}
            onClose={() => setHelpOpen(false)}
            onStartTour={startFullTour}
            onRateApp={
              feedbackChannel
                ? () => {
                    setHelpOpen(false);
                    review.openManually();
                  }
                : undefined
            }
            chatInvite={links.chatInvite}
            openUrl={openUrl}
            safeMode={
              isNativeHost()
                ? {
                    inSafeMode: status?.safeMode === true,
                    restarting,
                    onRestartNormally: () => restartNormally("help"),
                    onRestartInSafeMode: restartInSafeMode,
                  }
                : undefined
            }
          />
        </Suspense>
      ) : null}
      {tour && !splashVisible && !firstRunVisible ? (
        <Suspense fallback={null}>
          <ProductTour
            key={tour.count}
            steps={tour.steps}
            variant={tour.variant}
            startAt={tour.startAt}
            textOf={(step, part) => tourText(tour.variant, step, part)}
            onStep={(step) => {
              if (step.screen !== section) openSection(step.screen);
              if (step.mode) voice.setMode(step.mode);
              if (tour.variant === "full") {
                try {
                  pageStorage()?.setItem(TOUR_KEY, JSON.stringify({ status: "pending", step: step.id }));
                } catch {
                  // The tour starts over next time.
                }
              }
            }}
            onEnd={(outcome, step) => endTour(tour.variant, outcome, step)}
          />
        </Suspense>
      ) : null}
      {review.open ? (
        <Suspense fallback={null}>
          <ReviewPrompt schedule={review} send={sendRating} reviewPage={links.reviewPage} openUrl={openUrl} />
        </Suspense>
      ) : null}
      <StartupPromptDialog prompt={prompt} />
      <CommunityEffectInstallDialog
        invoke={nativeInvoke}
        onInstalled={reloadPresets}
        onUseNow={(id, name) => {
          openSection("voice");
          voice.setMode("effects");
          void voice.selectEffect({ id, name });
        }}
        onOpenInLab={(id) => {
          setLabPresetId(id);
          openSection("lab");
        }}
      />
      {catalogItem ? (
        <Suspense fallback={null}>
          <CatalogImportDialog
            item={catalogItem}
            invoke={catalogInvoke}
            onClose={() => setCatalogItem(null)}
            onError={(text) => toasts.showError(text)}
            onSaved={(saved) => {
              const entry = saved as { id: string; name: string };
              setCatalogItem(null);
              setRecentlyAddedVoice({ id: entry.id, name: entry.name });
              voice.update({ libraryRefresh: voice.state.libraryRefresh + 1 });
              openSection("voice");
              voice.setMode("high-quality");
              toasts.showSuccess(translate("catalog.importDialog.saved", { name: entry.name }));
            }}
          />
        </Suspense>
      ) : null}
      <ToastList store={toasts} placement={firstRunVisible ? "top" : "bottom"} />
    </div>
  );
}
