// The settings window: a modal over the main window with its tabs; the Audio tab is drawn here,
// the other tabs belong to their own screens.

import { AudioLines, CircleUserRound, Info, Keyboard, Monitor, Palette, Sparkles } from "lucide-react";
import { lazy, Suspense, useEffect, useState } from "react";
import { playInterfaceSound } from "../shell/interfaceSounds";
import { translate } from "../shell/localization";
import type { LiveVoice } from "../voice/liveVoice";
import { AudioTab } from "./AudioTab";
import type { AiRoot } from "../ai/aiRoot";
import { AiVoicesTab } from "../ai/AiVoicesTab";
import type { AccountModule } from "../account/accountModule";
import type { ThemeId } from "../shell/navigation";

const ControlsTab = lazy(() => import("../controls/ControlsTab"));
const AccountTab = lazy(() => import("../account/AccountTab"));
const AppearanceTab = lazy(() => import("../appsettings/AppSettingsTabs").then((module) => ({ default: module.AppearanceTab })));
const SystemTab = lazy(() => import("../appsettings/AppSettingsTabs").then((module) => ({ default: module.SystemTab })));
const AboutTab = lazy(() => import("../appsettings/AppSettingsTabs").then((module) => ({ default: module.AboutTab })));

export const SETTINGS_TABS = [
  { id: "audio", labelKey: "settings.tabAudio", icon: AudioLines },
  { id: "ai", labelKey: "settings.tabAi", icon: Sparkles },
  { id: "appearance", labelKey: "settings.tabAppearance", icon: Palette },
  { id: "controls", labelKey: "controls.tab", icon: Keyboard },
  { id: "system", labelKey: "settings.tabSystem", icon: Monitor },
  { id: "account", labelKey: "settings.tabAccount", icon: CircleUserRound },
  { id: "about", labelKey: "settings.tabAbout", icon: Info },
] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number]["id"];

export interface SettingsWindowProps {
  voice: LiveVoice;
  // Each opening with a tab switches to it; `openCount` tells openings apart.
  defaultTab: SettingsTab | null;
  openCount: number;
  onClose: () => void;
  appVersion: string;
  ai?: AiRoot;
  // Closes the window and shows the voice section.
  onShowVoices?: () => void;
  // The application's own settings, the account and the first-run flow's restart.
  invoke?: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  account?: AccountModule;
  onThemeChange?: (theme: ThemeId) => void;
  onRestartOnboarding?: () => void;
}

export default function SettingsWindow({ voice, defaultTab, openCount, onClose, appVersion, ai, onShowVoices, invoke, account, onThemeChange, onRestartOnboarding }: SettingsWindowProps) {
  const [tab, setTab] = useState<SettingsTab>(defaultTab ?? "audio");
  useEffect(() => {
    if (defaultTab) setTab(defaultTab);
  }, [defaultTab, openCount]);
  useEffect(() => {
    void voice.refreshDevices();
  }, [voice, openCount]);
  const close = () => {
    playInterfaceSound("modalClose");
    onClose();
  };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && close();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
  return (
    <div className="modal-backdrop settings-backdrop" role="presentation" onMouseDown={(event) => event.target === event.currentTarget && close()}>
      <div className="settings-window" role="dialog" aria-modal="true" aria-label={translate("settings.title")}>
        <header className="settings-header">
          <h2>{translate("settings.title")}</h2>
          <button type="button" className="settings-close" aria-label={translate("settings.close")} title={translate("settings.close")} onClick={close}>
            ×
          </button>
        </header>
        <div className="settings-body">
          <nav className="settings-tabs" role="tablist" aria-orientation="vertical">
            {SETTINGS_TABS.map((entry) => (
              <button
                key={entry.id}
                type="button"
                role="tab"
                className="settings-tab"
                aria-selected={tab === entry.id}
                onClick={() => setTab(entry.id)}
              >
                <entry.icon className="settings-tab-icon" size={16} aria-hidden="true" />
                {translate(entry.labelKey)}
              </button>
            ))}
          </nav>
          <div className="settings-content" role="tabpanel">
            {tab === "audio" ? (
              <AudioTab voice={voice} appVersion={appVersion} />
            ) : tab === "controls" ? (
              <Suspense fallback={null}>
                <ControlsTab />
              </Suspense>
            ) : tab === "ai" && ai ? (
              <AiVoicesTab voice={voice} ai={ai} onShowVoices={() => (onShowVoices ?? onClose)()} onOpenAudioTab={() => setTab("audio")} />
            ) : tab === "appearance" && onThemeChange ? (
              <Suspense fallback={null}>
                <AppearanceTab onThemeChange={onThemeChange} />
              </Suspense>
            ) : tab === "system" && invoke ? (
              <Suspense fallback={null}>
                <SystemTab invoke={invoke} />
              </Suspense>
            ) : tab === "about" ? (
              <Suspense fallback={null}>
                <AboutTab appVersion={appVersion} onRestartOnboarding={onRestartOnboarding} />
              </Suspense>
            ) : tab === "account" && account && invoke ? (
              <Suspense fallback={null}>
                <AccountTab account={account} openUrl={(url) => invoke("plugin:opener|open_url", { url })} />
              </Suspense>
            ) : (
              <div className="settings-placeholder" />
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
