// The seven response modes of an AI voice (block size, extra context and crossfade, in samples),
// how a configuration maps to a mode, and the starting mode a machine gets from its hardware.

import { backendClassOf, graphicsClassOf, isIntegratedGraphics } from "./graphicsClass";

export type ResponseModeId =
  | "minimum-delay"
  | "very-fast"
  | "responsive"
  | "balanced"
  | "stable"
  | "smooth"
  | "maximum-stability";

export interface ResponseMode {
  id: ResponseModeId;
  key: string;
  label: string;
  blockSize: number;
  extraSamples: number;
  crossfadeSize: number;
}

export interface ResponseConfig {
  blockSize: number;
  extraSamples: number;
  crossfadeSize: number;
}

// Ordered from the fastest to the smoothest.
export const RESPONSE_MODES: readonly ResponseMode[] = [
  { id: "minimum-delay", key: "ultraLow", label: "Minimum delay", blockSize: 2048, extraSamples: 8192, crossfadeSize: 1024 },
  { id: "very-fast", key: "lowLatency", label: "Very fast", blockSize: 3072, extraSamples: 8192, crossfadeSize: 2048 },
  { id: "responsive", key: "fasterResponse", label: "Responsive", blockSize: 4096, extraSamples: 4096, crossfadeSize: 2048 },
  { id: "balanced", key: "balanced", label: "Balanced", blockSize: 6144, extraSamples: 4096, crossfadeSize: 4096 },
  { id: "stable", key: "conservative", label: "Stable", blockSize: 8192, extraSamples: 4096, crossfadeSize: 4096 },
  { id: "smooth", key: "moreStability", label: "Smooth", blockSize: 10240, extraSamples: 4096, crossfadeSize: 4096 },
  { id: "maximum-stability", key: "cpuSafe", label: "Maximum stability", blockSize: 16384, extraSamples: 4096, crossfadeSize: 2048 },
];

export function modeById(id: ResponseModeId): ResponseMode {
  return RESPONSE_MODES.find((mode) => mode.id === id) ?? RESPONSE_MODES[3];
}

export function modeIndex(mode: ResponseMode | null): number {
  return mode ? RESPONSE_MODES.findIndex((entry) => entry.id === mode.id) : -1;
}

export function exactMode(config: ResponseConfig): ResponseMode | null {
  return (
    RESPONSE_MODES.find(
      (mode) => mode.blockSize === config.blockSize && mode.extraSamples === config.extraSamples && mode.crossfadeSize === config.crossfadeSize,
    ) ?? null
  );
}

// The mode closest to a configuration; the first of equal distances wins.
export function nearestMode(config: ResponseConfig): ResponseMode {
  let best = RESPONSE_MODES[0];
  let bestDistance = Number.POSITIVE_INFINITY;
  for (const mode of RESPONSE_MODES) {
    const distance =
      Math.abs(mode.blockSize - config.blockSize) +
      0.25 * Math.abs(mode.extraSamples - config.extraSamples) +
      0.25 * Math.abs(mode.crossfadeSize - config.crossfadeSize);
    if (distance < bestDistance) {
      best = mode;
      bestDistance = distance;
    }
  }
  return best;
}

export function nextSmootherMode(blockSize: number): ResponseMode | null {
  return RESPONSE_MODES.find((mode) => mode.blockSize > blockSize) ?? null;
}

export function nextFasterMode(blockSize: number): ResponseMode | null {
  return [...RESPONSE_MODES].reverse().find((mode) => mode.blockSize < blockSize) ?? null;
}

export function configOf(mode: ResponseMode): ResponseConfig {
  return { blockSize: mode.blockSize, extraSamples: mode.extraSamples, crossfadeSize: mode.crossfadeSize };
}

export function sameConfig(a: ResponseConfig, b: ResponseConfig): boolean {
  return a.blockSize === b.blockSize && a.extraSamples === b.extraSamples && a.crossfadeSize === b.crossfadeSize;
}

export interface SystemInfo {
  cpuCores?: number | null;
  gpuName?: string | null;
  gpuVramMb?: number | null;
  gpuBackend?: string | null;
  osName?: string | null;
  cpuBrand?: string | null;
}

export interface StartingMode {
  mode: ResponseMode;
  policy: "hardware_class" | "legacy";
  reason: string;
}

type HardwareClass = "apple" | "cuda" | "nvidia_rtx40_50" | "nvidia_rtx20_30" | "amd_discrete" | "nvidia_gtx_mx";

const CLASS_MODES: Record<HardwareClass, ResponseModeId> = {
  cuda: "balanced",
  nvidia_rtx40_50: "stable",
  nvidia_rtx20_30: "stable",
  amd_discrete: "smooth",
  nvidia_gtx_mx: "maximum-stability",
  apple: "smooth",
};

export function hardwareClassOf(info: SystemInfo, preference: "gpu" | "cpu"): HardwareClass | null {
  if (preference === "cpu") return null;
  const graphics = graphicsClassOf(info.gpuName);
  const os = (info.osName ?? "").toLowerCase();
  if (graphics === "apple" || (os.includes("mac") && graphics !== "amd_discrete")) return "apple";
  const backend = backendClassOf(info.gpuBackend);
  const nvidia = graphics === "nvidia_rtx40_50" || graphics === "nvidia_rtx20_30" || graphics === "nvidia_gtx_mx";
  if (nvidia && (backend === "cuda" || backend === "tensorrt")) return "cuda";
  if (nvidia || graphics === "amd_discrete") return graphics as HardwareClass;
  return null;
}

function legacyMode(info: SystemInfo, preference: "gpu" | "cpu"): { id: ResponseModeId; reason: string } {
  const cores = info.cpuCores ?? 0;
  const vram = info.gpuVramMb ?? 0;
  const gpuName = (info.gpuName ?? "").trim();
  if (preference === "cpu") {
    return { id: cores >= 12 ? "stable" : cores >= 6 ? "smooth" : "maximum-stability", reason: "cpu_selected" };
  }
  if ((info.osName ?? "").toLowerCase().includes("mac") || graphicsClassOf(gpuName) === "apple") {
    return { id: "smooth", reason: "apple_shared_memory" };
  }
  if (gpuName !== "" && isIntegratedGraphics(gpuName)) return { id: "maximum-stability", reason: "integrated_gpu" };
  if (cores >= 1 && cores <= 4) return { id: vram >= 4096 ? "smooth" : "maximum-stability", reason: "low_cpu_core_count" };
  if (vram > 0 && vram < 4096) return { id: "smooth", reason: "low_vram" };
  if (vram >= 4096 && vram <= 8191) return { id: "stable", reason: "midrange_hardware" };
  if (vram <= 0 || gpuName === "") return { id: "stable", reason: "unknown_hardware" };
  return { id: "balanced", reason: "balanced_baseline" };
}

// The mode a new installation starts with on this machine.
export function startingModeFor(info: SystemInfo, preference: "gpu" | "cpu", hwBlockDefaults: boolean): StartingMode {
  const hardware = hwBlockDefaults ? hardwareClassOf(info, preference) : null;
  if (hardware) return { mode: modeById(CLASS_MODES[hardware]), policy: "hardware_class", reason: `class_${hardware}` };
  const legacy = legacyMode(info, preference);
  return { mode: modeById(legacy.id), policy: "legacy", reason: legacy.reason };
}

export interface StartingModeServices {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  store: (config: ResponseConfig) => void;
  capture?: (event: string, properties?: Record<string, unknown>) => void;
  log?: (message: string, detail?: unknown) => void;
}

let startingModeApplied = false;

// Run from the first-run flow, once per launch: reads the hardware, applies the starting mode and
// stores it. A failure is logged and leaves a later attempt in the same run possible.
export async function applyStartingMode(
  services: StartingModeServices,
  preference: "gpu" | "cpu",
  hwBlockDefaults: boolean,
): Promise<StartingMode | null> {
  if (startingModeApplied) return null;
  startingModeApplied = true;
  try {
    const info = ((await services.invoke("get_system_info")) ?? {}) as SystemInfo;
    const chosen = startingModeFor(info, preference, hwBlockDefaults);
    const config = configOf(chosen.mode);
    await services.invoke("set_rvc_response_config", { ...config });
    services.store(config);
    services.capture?.("voice_response_starting_mode_selected", {
      mode: chosen.mode.id,
      policy: chosen.policy,
      reason: chosen.reason,
      block_size: config.blockSize,
    });
    return chosen;
  } catch (error) {
    startingModeApplied = false;
    services.log?.("Could not apply the starting response mode:", error);
    return null;
  }
}

export function forgetStartingModeForTesting(): void {
  startingModeApplied = false;
}
