// Rules of the application settings tabs: the start-up choice and its note, the window graphics
// description and the system information shown and copied for support.

import { type Translate, translateGiven } from "../locales/givenTexts";

export type StartupMode = "tray" | "window" | "off";

export interface StartupRegistration {
  supported?: boolean;
  unsupportedReason?: string | null;
  registered?: boolean;
  pointsToThisApp?: boolean;
  disabledByWindows?: boolean;
}

export interface LifecycleStatus {
  startupMode?: StartupMode | null;
  registration?: StartupRegistration | null;
  closeAction?: "quit" | "tray";
  minimizeAction?: "taskbar" | "tray";
  trayAvailable?: boolean;
  launchTrigger?: string;
}

export function startupChoice(status: LifecycleStatus): StartupMode {
  if (status.startupMode === "tray" || status.startupMode === "window" || status.startupMode === "off") return status.startupMode;
  return status.registration?.registered ? "tray" : "off";
}

// The catalogue key of the note under the start-up selector, or null for none.
export function startupNoteKey(status: LifecycleStatus): string | null {
  const registration = status.registration ?? {};
  if (registration.supported === false) {
    return registration.unsupportedReason === "steam" ? "appSettings.startupUnavailableSteam" : "appSettings.startupUnavailable";
  }
  if (registration.registered && registration.disabledByWindows) return "appSettings.startupDisabledBySystem";
  if (startupChoice(status) !== "off" && (!registration.registered || registration.pointsToThisApp === false)) {
    return "appSettings.startupNotRegistered";
  }
  return null;
}

// The startup card shows once the status is known, unless the platform has no start-up at all.
export function showsStartupCard(status: LifecycleStatus | null): boolean {
  return status !== null && !(status.registration?.supported === false && status.registration.unsupportedReason === "platform");
}

export interface RenderingStatus {
  supported?: boolean;
  currentMode?: string;
  reason?: string;
  persistent?: boolean;
  restartRequired?: boolean;
}

export function graphicsDescriptionKeys(status: RenderingStatus): string[] {
  const keys = [
    status.currentMode === "software"
      ? status.reason === "external_environment"
        ? "appSettings.graphicsSaferFromSystem"
        : "appSettings.graphicsSafer"
      : "appSettings.graphicsHint",
  ];
  if (status.restartRequired) keys.push("appSettings.graphicsRestart");
  return keys;
}

export interface SystemInfo {
  cpuBrand?: string;
  cpuCores?: number;
  cpuThreads?: number;
  totalRamGb?: number;
  availableRamGb?: number;
  gpuName?: string;
  gpuVramMb?: number;
  gpuDriverVersion?: string | null;
  gpuBackend?: string;
  activeVoiceBackend?: string | null;
  activeGpuName?: string | null;
  osName?: string;
  osVersion?: string;
  appDataDiskType?: string;
  appDataFreeGb?: number;
  warnings?: SystemWarning[];
}

export interface SystemWarning {
  severity?: string;
  code?: string;
  message?: string;
  recommendation?: string;
}

const fixed = (value: number | undefined, digits: number) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(digits) : "?");

export function activeVoiceText(info: SystemInfo, noActive: string): string {
  const backend = info.activeVoiceBackend || noActive;
  return info.activeGpuName ? `${backend} · ${info.activeGpuName}` : backend;
}

export interface SystemMetric {
  label: string;
  value: string;
}

// The system information as the System tab shows it, in the language of `translate`; the native
// side's placeholders for what it could not read ("Unknown GPU") are shown in that language too.
export function systemMetrics(info: SystemInfo, noActive: string, translate: Translate): SystemMetric[] {
  const metric = (name: string) => `appSettings.systemMetrics.${name}`;
  const known = (name: string, given: string | undefined) => (given === undefined ? "?" : translateGiven(metric(name), given, translate));
  const driver = info.gpuDriverVersion ? ` · ${translate(metric("driver"), { version: info.gpuDriverVersion })}` : "";
  return [
    { label: "CPU", value: `${known("unknownCpu", info.cpuBrand)} (${info.cpuCores ?? "?"}C/${info.cpuThreads ?? "?"}T)` },
    { label: "RAM", value: translate(metric("ramValue"), { total: fixed(info.totalRamGb, 1), available: fixed(info.availableRamGb, 1) }) },
    { label: "GPU", value: `${known("unknownGpu", info.gpuName)} (${fixed((info.gpuVramMb ?? NaN) / 1024, 0)} GB)${driver}` },
    { label: translate("appSettings.activeVoice"), value: activeVoiceText(info, noActive) },
    // The native side names the system with its kernel ("Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)").
    { label: "OS", value: `${info.osName ?? ""} ${info.osVersion === undefined ? "" : translateGiven(metric("osWithKernel"), known("unknown", info.osVersion), translate)}`.trim() },
    { label: translate(metric("disk")), value: translate(metric("diskValue"), { type: known("unknown", info.appDataDiskType), free: fixed(info.appDataFreeGb, 0) }) },
  ];
}

// A hardware warning's sentence and advice in the language of `translate`, by its code; a warning
// this catalogue does not know keeps the native side's English.
export function warningTexts(warning: SystemWarning, translate: Translate): { message: string; advice: string } {
  const stem = `appSettings.systemWarnings.${warning.code ?? ""}`;
  // A device the native side could not name ("Unknown GPU") is named in the same language.
  const withNames: Translate = (key, values) =>
    translate(key, Object.fromEntries(Object.entries(values ?? {}).map(([name, value]) => [name, translateGiven("appSettings.systemMetrics.unknownGpu", value, translate)])));
  return {
    message: translateGiven(`${stem}.message`, warning.message ?? "", withNames),
    advice: translateGiven(`${stem}.advice`, warning.recommendation ?? "", translate),
  };
}

// The lines "Copy for Support" puts on the clipboard.
export function supportText(info: SystemInfo, noActive: string): string {
  const lines: Array<string | null> = [
    `CPU: ${info.cpuBrand ?? "?"} (${info.cpuCores ?? "?"}C/${info.cpuThreads ?? "?"}T)`,
    `RAM: ${fixed(info.totalRamGb, 1)} GB (${fixed(info.availableRamGb, 1)} GB available)`,
    `GPU: ${info.gpuName ?? "?"} (${fixed((info.gpuVramMb ?? NaN) / 1024, 0)} GB VRAM)`,
    info.gpuDriverVersion ? `GPU Driver: ${info.gpuDriverVersion}` : null,
    `Backend: ${info.gpuBackend ?? "?"}`,
    `Active voice processing: ${activeVoiceText(info, noActive)}`,
    `OS: ${info.osName ?? ""} ${info.osVersion ?? ""}`.trim(),
    `Disk: ${info.appDataDiskType ?? "?"} · ${fixed(info.appDataFreeGb, 0)} GB free`,
  ];
  const warnings = info.warnings ?? [];
  if (warnings.length > 0) {
    lines.push("", "Warnings:", ...warnings.map((warning) => `  ${(warning.severity ?? "info").toUpperCase()}: ${warning.message ?? ""}`));
  }
  // Lines with nothing known are dropped; the blank line before the warnings stays.
  return lines.filter((line): line is string => line !== null && !/^[A-Za-z ]+: $/.test(line)).join("\n");
}
