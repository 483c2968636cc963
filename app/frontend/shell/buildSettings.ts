// The front end's build settings: the install channel and the addresses of the outside services,
// as the native build was configured (each address empty unless a packager or a test names one).
// The native shell publishes them with the page's command bridge before any script runs
// (window.__KIVO_BUILD_SETTINGS__), the same values the page's security policy admits. In a plain
// browser there is nothing published and every address stays empty.

import { type InstallChannel, installChannelOf } from "./launchOrigin";

export interface BuildSettings {
  installChannel: InstallChannel;
  makerSiteOrigin: string;
  downloadServerOrigin: string;
  accountOrigin: string;
  soundboardSiteOrigin: string;
  // Host names of the starter voices' delivery network, of the outside voice catalogue and of the
  // community voices' model files.
  starterVoiceHost: string;
  voiceSearchHost: string;
  communityVoiceHost: string;
  analyticsHost: string;
  analyticsKey: string;
  crashReportIngest: string;
  crashReportKey: string;
}

declare global {
  interface Window {
    __KIVO_BUILD_SETTINGS__?: Partial<Record<keyof BuildSettings, unknown>>;
  }
}

const textOf = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

// Unknown or missing values fall back to empty addresses and the Debian channel.
export function buildSettingsOf(published: Partial<Record<keyof BuildSettings, unknown>> | undefined): BuildSettings {
  const raw = published ?? {};
  return {
    installChannel: raw.installChannel === undefined ? "linux_deb" : installChannelOf(raw.installChannel),
    makerSiteOrigin: textOf(raw.makerSiteOrigin).replace(/\/+$/, ""),
    downloadServerOrigin: textOf(raw.downloadServerOrigin).replace(/\/+$/, ""),
    accountOrigin: textOf(raw.accountOrigin).replace(/\/+$/, ""),
    soundboardSiteOrigin: textOf(raw.soundboardSiteOrigin).replace(/\/+$/, ""),
    starterVoiceHost: textOf(raw.starterVoiceHost),
    voiceSearchHost: textOf(raw.voiceSearchHost),
    communityVoiceHost: textOf(raw.communityVoiceHost),
    analyticsHost: textOf(raw.analyticsHost),
    analyticsKey: textOf(raw.analyticsKey),
    crashReportIngest: textOf(raw.crashReportIngest),
    crashReportKey: textOf(raw.crashReportKey),
  };
}

export function buildSettings(): BuildSettings {
  return buildSettingsOf(typeof window === "undefined" ? undefined : window.__KIVO_BUILD_SETTINGS__);
}

// The address of a page on one of the outside sites, or null when the build names no such site:
// a control that would open it is then not shown.
export function siteAddress(origin: string, path: string): string | null {
  if (!origin) return null;
  return `${origin}${path.startsWith("/") ? path : `/${path}`}`;
}
