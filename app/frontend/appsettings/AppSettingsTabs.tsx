// The settings window's Appearance, System and About tabs: display language, theme and interface
// sounds; start with the desktop session, window behaviour, window graphics and the system
// information for support; version, restarting the first-run flow and the analytics opt-out.

import "./appSettings.css";
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { Card, Switch } from "../settings/AudioTab";
import { interfaceSoundSettings } from "../shell/interfaceSounds";
import { LANGUAGES, type LanguageCode, currentLanguage, sendTrayLabels, setLanguage, syncNativePreferences, translate } from "../shell/localization";
import { THEMES, type ThemeId, readTheme } from "../shell/navigation";
import { captureEvent, pageAnalytics } from "../shell/pageAnalytics";
import { errorText } from "../shell/errors";
import {
  type LifecycleStatus,
  type RenderingStatus,
  type StartupMode,
  type SystemInfo,
  graphicsDescriptionKeys,
  showsStartupCard,
  startupChoice,
  startupNoteKey,
  supportText,
  systemMetrics,
  warningTexts,
} from "./appSettingsRules";

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export function AppearanceTab({ onThemeChange }: { onThemeChange: (theme: ThemeId) => void }) {
  const [language, setLanguageShown] = useState(currentLanguage());
  const [theme, setThemeShown] = useState<ThemeId>(() => readTheme(storage()));
  const sounds = interfaceSoundSettings();
  const soundState = useSyncExternalStore(
    (listener) => sounds.subscribe(listener),
    () => `${sounds.enabled}|${sounds.volume}`,
  );
  const [enabledText, volumeText] = soundState.split("|");
  const soundsOn = enabledText === "true";
  return (
    <div className="app-settings-tab" data-testid="appearance-tab">
      <Card title={translate("appSettings.language")} description={translate("appSettings.languageHint")}>
        <label className="field">
          <span>{translate("appSettings.displayLanguage")}</span>
          <select
            value={language}
            onChange={(event) => {
              const code = event.target.value as LanguageCode;
              setLanguageShown(code);
              void setLanguage(code).then(() => {
                void sendTrayLabels();
                void syncNativePreferences();
              });
            }}
          >
            {LANGUAGES.map((entry) => (
              <option key={entry.code} value={entry.code}>
                {`${entry.nativeName} (${entry.englishName})`}
              </option>
            ))}
          </select>
        </label>
      </Card>
      <Card title={translate("appSettings.theme")}>
        <div className="theme-grid">
          {THEMES.map((entry) => (
            <button
              key={entry.id}
              type="button"
              className="theme-card"
              aria-pressed={theme === entry.id}
              onClick={() => {
                setThemeShown(entry.id);
                onThemeChange(entry.id);
              }}
            >
              <span className={`theme-swatch theme-swatch--${entry.id}`} aria-hidden="true" />
              <strong>{translate(`appSettings.themeNames.${entry.id}`, entry.name)}</strong>
              <small>{translate(`appSettings.themeDescriptions.${entry.id}`, entry.description)}</small>
              {theme === entry.id ? <span className="theme-check" aria-hidden="true">✓</span> : null}
            </button>
          ))}
        </div>
      </Card>
      <Card title={translate("appSettings.uiSounds")} description={translate("appSettings.uiSoundsHint")}>
        <Switch label={translate("appSettings.uiSounds")} checked={soundsOn} onChange={(on) => sounds.setEnabled(on)} />
        {soundsOn ? (
          <label className="field">
            <span>{translate("appSettings.uiSoundsVolume")}</span>
            <input
              type="range"
              min={0}
              max={100}
              step={5}
              value={Math.round(Number(volumeText) * 100)}
              onChange={(event) => sounds.setVolume(Number(event.target.value) / 100)}
            />
          </label>
        ) : null}
      </Card>
    </div>
  );
}

function Choice<T extends string>({ label, value, options, disabled, onChange }: { label: string; value: T; options: Array<[T, string]>; disabled: boolean; onChange: (value: T) => void }) {
  return (
    <label className="field">
      <span>{label}</span>
      <select value={value} disabled={disabled} onChange={(event) => onChange(event.target.value as T)}>
        {options.map(([id, key]) => (
          <option key={id} value={id}>
            {translate(key)}
          </option>
        ))}
      </select>
    </label>
  );
}

export function SystemTab({ invoke }: { invoke: Invoke }) {
  const [status, setStatus] = useState<LifecycleStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [saveFailed, setSaveFailed] = useState(false);
  const [rendering, setRendering] = useState<RenderingStatus | null>(null);
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [infoError, setInfoError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const readStatus = useCallback(() => {
    invoke("get_window_lifecycle_status").then(
      (read) => setStatus((read ?? null) as LifecycleStatus | null),
      () => undefined,
    );
  }, [invoke]);
  useEffect(() => {
    readStatus();
    window.addEventListener("focus", readStatus);
    invoke("get_ui_rendering_status").then(
      (read) => setRendering((read ?? null) as RenderingStatus | null),
      () => undefined,
    );
    invoke("get_system_info").then(
      (read) => setInfo((read ?? {}) as SystemInfo),
      (error: unknown) => setInfoError(errorText(error)),
    );
    return () => window.removeEventListener("focus", readStatus);
  }, [invoke, readStatus]);

  const change = async (run: () => Promise<unknown>, take: (answer: unknown) => void) => {
    setBusy(true);
    setSaveFailed(false);
    try {
      take(await run());
    } catch {
      setSaveFailed(true);
      readStatus();
    } finally {
      setBusy(false);
    }
  };
  const setStartup = (mode: StartupMode) =>
    change(
      () => invoke("set_startup_mode", { mode }),
      (answer) => {
        const reply = (answer ?? {}) as { status?: LifecycleStatus; result?: unknown };
        if (reply.status) setStatus(reply.status);
        captureEvent("startup_preference_set", { mode, surface: "settings", result: reply.result ?? null });
      },
    );
  const setBehavior = (setting: "close" | "minimize", value: string) =>
    change(
      () => invoke("set_window_behavior", { setting, value }),
      (answer) => {
        if (answer) setStatus(answer as LifecycleStatus);
        captureEvent("window_behavior_set", { setting, value });
      },
    );

  const note = status ? startupNoteKey(status) : null;
  const noActive = translate("appSettings.noActiveVoice");
  return (
    <div className="app-settings-tab" data-testid="system-tab">
      {status && showsStartupCard(status) ? (
        <Card title={translate("appSettings.startupWindowTitle")} description={translate("appSettings.startupWindowHint")}>
          {status.registration?.supported !== false ? (
            <Choice
              label={translate("settings.startWithWindows")}
              value={startupChoice(status)}
              disabled={busy}
              options={[
                ["tray", "settings.startupTray"],
                ["window", "settings.startupWindow"],
                ["off", "settings.startupOff"],
              ]}
              onChange={(mode) => void setStartup(mode)}
            />
          ) : null}
          {note ? <p className="hint" data-testid="startup-note">{translate(note)}</p> : null}
          {status.registration?.registered && status.registration.disabledByWindows ? (
            <button
              type="button"
              className="btn btn-sm"
              onClick={() => invoke("open_windows_startup_settings").catch((error: unknown) => window.alert(errorText(error)))}
            >
              {translate("appSettings.openStartupSettings")}
            </button>
          ) : null}
          <Choice
            label={translate("appSettings.whenIClose")}
            value={status.closeAction ?? "quit"}
            disabled={busy}
            options={[
              ["quit", "appSettings.closeQuit"],
              ["tray", "appSettings.closeTray"],
            ]}
            onChange={(value) => void setBehavior("close", value)}
          />
          {status.closeAction === "tray" ? <p className="hint">{translate("appSettings.closeTrayHint")}</p> : null}
          <Choice
            label={translate("appSettings.whenIMinimize")}
            value={status.minimizeAction ?? "taskbar"}
            disabled={busy}
            options={[
              ["taskbar", "appSettings.minimizeTaskbar"],
              ["tray", "appSettings.minimizeTray"],
            ]}
            onChange={(value) => void setBehavior("minimize", value)}
          />
          {status.trayAvailable === false ? <p className="hint">{translate("appSettings.trayUnavailable")}</p> : null}
          {saveFailed ? (
            <p className="alert alert--warning" role="alert">
              {translate("appSettings.startupSaveFailed")}
            </p>
          ) : null}
        </Card>
      ) : null}
      {rendering?.supported ? (
        <Card title={translate("appSettings.graphicsTitle")}>
          <Switch
            label={translate("appSettings.graphicsSwitch")}
            hint={graphicsDescriptionKeys(rendering).map((key) => translate(key)).join(" ")}
            checked={rendering.persistent === true}
            disabled={busy}
            onChange={(disabled) =>
              void change(
                () => invoke("set_ui_hardware_acceleration_disabled", { disabled }),
                (answer) => answer && setRendering(answer as RenderingStatus),
              )
            }
          />
        </Card>
      ) : null}
      <Card title={translate("appSettings.systemInfo")}>
        {info ? (
          <>
            <dl className="system-metrics">
              {systemMetrics(info, noActive, (key, values) => translate(key, values)).map((metric) => (
                <div key={metric.label}>
                  <dt>{metric.label}</dt>
                  <dd>{metric.value}</dd>
                </div>
              ))}
            </dl>
            {(info.warnings ?? []).map((warning, index) => {
              const texts = warningTexts(warning, (key, values) => translate(key, values));
              return (
                <div key={`${warning.code ?? ""}-${index}`} className={`alert alert--${warning.severity === "error" ? "error" : "warning"}`}>
                  <p>{texts.message}</p>
                  {texts.advice ? <small>{texts.advice}</small> : null}
                </div>
              );
            })}
            <button
              type="button"
              className="btn btn-sm"
              onClick={() => {
                void navigator.clipboard?.writeText(supportText(info, noActive)).then(() => {
                  setCopied(true);
                  setTimeout(() => setCopied(false), 2_000);
                });
              }}
            >
              {translate(copied ? "appSettings.copiedSystemInfo" : "appSettings.copySystemInfo")}
            </button>
          </>
        ) : infoError ? (
          <p className="alert alert--warning" role="alert">{infoError}</p>
        ) : (
          <p className="hint">{translate("splash.loading")}</p>
        )}
      </Card>
    </div>
  );
}

export function AboutTab({ appVersion, onRestartOnboarding }: { appVersion: string; onRestartOnboarding?: () => void }) {
  const analytics = pageAnalytics();
  const optedOut = useSyncExternalStore(
    (listener) => analytics.onOptOutChange(listener),
    () => analytics.isOptedOut(),
  );
  return (
    <div className="app-settings-tab" data-testid="about-tab">
      <Card title="Kivo Daze">
        <p className="hint">{translate("appSettings.version", { version: appVersion })}</p>
      </Card>
      {onRestartOnboarding ? (
        <Card title={translate("appSettings.restartOnboarding")} description={translate("appSettings.restartOnboardingHint")}>
          <button type="button" className="btn btn-sm" onClick={onRestartOnboarding}>
            {translate("appSettings.restart")}
          </button>
        </Card>
      ) : null}
      <Card title={translate("appSettings.disableAnalytics")}>
        <Switch
          label={translate("appSettings.disableAnalytics")}
          hint={translate("appSettings.disableAnalyticsHint")}
          checked={optedOut}
          onChange={(value) => analytics.setOptedOut(value)}
        />
      </Card>
    </div>
  );
}
