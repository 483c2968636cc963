import { describe, expect, it } from "vitest";
import { graphicsDescriptionKeys, showsStartupCard, startupChoice, startupNoteKey, supportText, type LifecycleStatus } from "./appSettingsRules";

describe("start-up row", () => {
  it.each<[string, LifecycleStatus, string, string | null]>([
    ["registered but turned off by the system", { startupMode: "tray", registration: { supported: true, registered: true, pointsToThisApp: true, disabledByWindows: true } }, "tray", "appSettings.startupDisabledBySystem"],
    ["a mode chosen but the entry missing", { startupMode: "window", registration: { supported: true, registered: false } }, "window", "appSettings.startupNotRegistered"],
    ["an entry pointing elsewhere", { startupMode: "tray", registration: { supported: true, registered: true, pointsToThisApp: false } }, "tray", "appSettings.startupNotRegistered"],
    ["no mode stored but an entry", { registration: { supported: true, registered: true, pointsToThisApp: true } }, "tray", null],
    ["no mode and no entry", { registration: { supported: true, registered: false } }, "off", null],
    ["handled by Steam", { registration: { supported: false, unsupportedReason: "steam" } }, "off", "appSettings.startupUnavailableSteam"],
    ["unsupported otherwise", { registration: { supported: false, unsupportedReason: "sandbox" } }, "off", "appSettings.startupUnavailable"],
  ])("%s", (_name, status, choice, note) => {
    expect(startupChoice(status)).toBe(choice);
    expect(startupNoteKey(status)).toBe(note);
  });

  it("hides the card before the status is known and on an unsupported platform", () => {
    expect(showsStartupCard(null)).toBe(false);
    expect(showsStartupCard({ registration: { supported: false, unsupportedReason: "platform" } })).toBe(false);
    expect(showsStartupCard({ registration: { supported: false, unsupportedReason: "steam" } })).toBe(true);
  });
});

describe("window graphics description", () => {
  it.each([
    [{ currentMode: "software", reason: "external_environment" }, ["appSettings.graphicsSaferFromSystem"]],
    [{ currentMode: "software", reason: "persistent_setting", restartRequired: true }, ["appSettings.graphicsSafer", "appSettings.graphicsRestart"]],
    [{ currentMode: "hardware" }, ["appSettings.graphicsHint"]],
  ])("%o", (status, keys) => expect(graphicsDescriptionKeys(status)).toEqual(keys));
});

describe("support text", () => {
  const info = {
    cpuBrand: "Ryzen 5",
    cpuCores: 6,
    cpuThreads: 12,
    totalRamGb: 15.94,
    availableRamGb: 7.25,
    gpuName: "RX 6600",
    gpuVramMb: 8192,
    gpuBackend: "cpu",
    activeVoiceBackend: null,
    osName: "Debian",
    osVersion: "12",
    appDataDiskType: "SSD",
    appDataFreeGb: 120.4,
  };

  it("has no driver line and no warnings block when neither is known", () => {
    expect(supportText(info, "No active voice")).toBe(
      [
        "CPU: Ryzen 5 (6C/12T)",
        "RAM: 15.9 GB (7.3 GB available)",
        "GPU: RX 6600 (8 GB VRAM)",
        "Backend: cpu",
        "Active voice processing: No active voice",
        "OS: Debian 12",
        "Disk: SSD · 120 GB free",
      ].join("\n"),
    );
  });

  it("adds the driver and the warnings", () => {
    const text = supportText({ ...info, gpuDriverVersion: "23.1", activeVoiceBackend: "cuda", activeGpuName: "RX 6600", warnings: [{ severity: "warning", message: "Low disk" }] }, "-");
    expect(text).toContain("GPU Driver: 23.1\nBackend: cpu\nActive voice processing: cuda · RX 6600");
    expect(text.endsWith("Disk: SSD · 120 GB free\n\nWarnings:\n  WARNING: Low disk")).toBe(true);
  });
});
