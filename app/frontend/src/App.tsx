import { useEffect, useMemo, useRef, useState } from "react";
import { playInterfaceSound } from "../shell/interfaceSounds";
import { captureEvent } from "../shell/pageAnalytics";
import { translate } from "../shell/localization";
import {
  SECTION_LABEL_KEYS,
  SECTIONS,
  type Section,
  type ThemeId,
  type VoiceMode,
  addVisited,
  applyTheme,
  readTheme,
  themeButton,
} from "../shell/navigation";
import { invokeCommand, isNativeHost, useNativeEvent } from "../shell/nativeClient";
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
  normaliseLaunchTrigger,
  safeModeEntryPath,
  type UiRenderingStatus,
  uiReadyEvents,
} from "../shell/windowLifecycle";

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
  const [splashVisible, setSplashVisible] = useState(true);
  const [section, setSection] = useState<Section>("voice");
  const [mode] = useState<VoiceMode>("hyperlite");
  const [visited, setVisited] = useState<Section[]>(["voice"]);
  const [theme, setTheme] = useState<ThemeId>(() => readTheme(pageStorage()));
  const [status, setStatus] = useState<StartupStatus | null>(null);
  const [restarting, setRestarting] = useState(false);
  const [lifecycle, setLifecycle] = useState<WindowLifecycleStatus | null>(null);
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

  useEffect(() => {
    applyTheme(theme, pageStorage(), document.documentElement);
  }, [theme]);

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

  useNativeEvent("startup-prompt-requested", () => {
    promptShown.current = true;
    prompt.open("close");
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

  const promptDue = isPromptDueAtLaunch({
    ...promptContext,
    status: lifecycle,
    voiceLive: false,
    modelBusy: false,
    shownInPage: promptShown.current,
    otherDialogOpen: promptOpen,
  });
  useEffect(() => {
    if (!promptDue) return undefined;
    const timer = setTimeout(() => {
      promptShown.current = true;
      prompt.open("next_launch");
    }, PROMPT_DUE_HOLD_MS);
    return () => clearTimeout(timer);
  }, [promptDue, prompt]);

  const restartNormally = () => {
    setRestarting(true);
    captureEvent(
      "safe_mode_exited",
      { method: "banner", reason: status?.safeModeReason ?? "unknown", entry_path: safeModeEntryPath(status) },
      true,
    );
    setTimeout(() => {
      invokeCommand("restart_without_safe_mode").catch((error) => {
        console.error("Could not leave safe mode:", error);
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

  const themeAction = themeButton(theme);
  const layout =
    section === "voice" ? `desktop-layout single-column voice-workspace-layout voice-workspace-layout--${mode}` : "desktop-layout single-column";

  return (
    <div className="app-root" data-testid="app-root" data-visited={visited.join(" ")}>
      {splashVisible ? <SplashScreen onComplete={completeSplash} /> : null}
      <div className="app-frame" inert={splashVisible}>
        <nav className="sidebar">
          <div className="sidebar-sections">
            {SECTIONS.map((id) => {
              const label = translate(SECTION_LABEL_KEYS[id]);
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
                  onClick={() => openSection(id)}
                >
                  <span className={`sidebar-icon sidebar-icon--${id}`} aria-hidden="true" />
                </button>
              );
            })}
          </div>
          <div className="sidebar-footer">
            <button
              type="button"
              className="sidebar-footer-button"
              data-ui-sound="pop"
              title={translate(themeAction.labelKey)}
              aria-label={translate(themeAction.labelKey)}
              onClick={() => setTheme(themeAction.next)}
            >
              <span className={`sidebar-icon sidebar-icon--${themeAction.icon}`} aria-hidden="true" />
            </button>
          </div>
        </nav>
        <main className="app-main">
          <SafeModeBanner status={status} restarting={restarting} onRestartNormally={restartNormally} />
          <div className={layout}>
            <section className="panel">
              <h2 className="panel-title">{translate(PANEL_TITLE_KEYS[section])}</h2>
            </section>
          </div>
        </main>
      </div>
      <StartupPromptDialog prompt={prompt} />
      <ToastList store={toasts} placement="bottom" />
    </div>
  );
}
