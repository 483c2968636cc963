// Rules of the first-run setup flow: what is stored between runs, which effects and outputs it
// offers, the input meter, the preview voice check, how it ends and where the window lands.

import { type AudioDevice, outputKind } from "../voice/deviceRules";

export const COMPLETE_KEY = "kivo_onboarding_complete";
export const PROGRESS_KEY = "kivo_onboarding_progress_v2";
export const DEFERRED_KEY = "kivo_onboarding_deferred_v2";
export const PREPARATION_KEY = "kivo-first-run-model-preparation-v1";
export const SESSION_STEP_KEY = "kivo_onboarding_step";

export type FlowStep = "audio" | "voice" | "ai" | "success" | "routing";
export type FlowOutcome = "completed" | "deferred" | "account_only";

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

const safely = <T>(run: () => T, fallback: T): T => {
  try {
    return run();
  } catch {
    return fallback;
  }
};

export function isFirstRunDone(storage: Store | undefined): boolean {
  return safely(() => storage?.getItem(COMPLETE_KEY) === "true", false);
}

// A stored "routing" resumes there; anything else starts at the audio step.
export function resumeStep(storage: Store | undefined): FlowStep {
  return safely(() => (storage?.getItem(PROGRESS_KEY) === "routing" ? "routing" : "audio"), "audio");
}

export function storeStep(storage: Store | undefined, step: FlowStep): void {
  safely(() => storage?.setItem(PROGRESS_KEY, step), undefined);
}

export function markCompleted(storage: Store | undefined): void {
  safely(() => {
    storage?.setItem(COMPLETE_KEY, "true");
    storage?.removeItem(PROGRESS_KEY);
    storage?.removeItem(DEFERRED_KEY);
  }, undefined);
}

export function markDeferred(storage: Store | undefined): void {
  safely(() => {
    storage?.setItem(COMPLETE_KEY, "true");
    storage?.setItem(DEFERRED_KEY, "true");
  }, undefined);
}

// "Restart onboarding": the flow shows again on the next look.
export function forgetFirstRun(storage: Store | undefined, session?: Pick<Storage, "removeItem">): void {
  safely(() => {
    for (const key of [COMPLETE_KEY, PROGRESS_KEY, DEFERRED_KEY]) storage?.removeItem(key);
    session?.removeItem(SESSION_STEP_KEY);
  }, undefined);
}

export function offeredEffects(dspEngine: string | null | undefined): string[] {
  return [dspEngine === "classic" ? "robot" : "chord_singer", "deep_voice", "military_radio"];
}

export const EFFECT_NAMES: Record<string, string> = {
  chord_singer: "Chord Singer",
  robot: "Robot",
  deep_voice: "Deep Voice",
  military_radio: "Military Radio",
};

// Headphones to hear yourself through: every output but the virtual ones.
export function listeningOutputs(outputs: readonly AudioDevice[], inputs: readonly AudioDevice[]): AudioDevice[] {
  return outputs.filter((device) => outputKind(device, inputs) !== "virtual");
}

export const METER_SEGMENTS = 20;
export const DETECTED_AT = 0.08;

export function meterValue(level: number | null | undefined): number {
  if (typeof level !== "number" || !Number.isFinite(level) || level <= 0) return 0;
  return Math.min(1, Math.log10(level * 100 + 1) / 2);
}

// The preview voice is live only when the control state shows that Hyperlite voice unbypassed.
export function previewVoiceLive(snapshot: unknown, voiceId: string): boolean {
  if (!snapshot || typeof snapshot !== "object") return false;
  const state = snapshot as { ai?: { engine?: unknown; id?: unknown } | null; bypass?: unknown };
  return state.ai?.engine === "hyperlite" && state.ai.id === voiceId && state.bypass !== true;
}

// An ending is deferred when asked for, or before an effect was heard outside the routing step.
export function endingOutcome(explicitDeferral: boolean, effectConfirmed: boolean, step: FlowStep): "completed" | "deferred" {
  return explicitDeferral || (!effectConfirmed && step !== "routing") ? "deferred" : "completed";
}

export interface LandingInfo {
  cpuCores?: number;
  cpuBrand?: string;
  gpuName?: string;
  gpuVramMb?: number;
  osName?: string;
  integratedGpu?: boolean;
}

export interface Landing {
  tab: "hyperlite" | "high-quality" | "effects";
  tier: string;
  reason: string;
}

export function landingTab(info: LandingInfo | null, preference: "gpu" | "cpu"): Landing {
  if (!info) return { tab: "hyperlite", tier: "unknown", reason: "no_system_info" };
  const cores = info.cpuCores ?? 0;
  if (cores >= 1 && cores <= 2) return { tab: "effects", tier: "basic", reason: "few_cores" };
  if (preference === "cpu") return { tab: "hyperlite", tier: "cpu", reason: "cpu_preference" };
  const gpu = `${info.gpuName ?? ""}`.toLowerCase();
  const integrated = info.integratedGpu === true || /\b(intel|uhd|iris)\b/.test(gpu) || /radeon\(tm\) graphics|vega \d+ graphics/.test(gpu);
  if (integrated) return { tab: "hyperlite", tier: "basic", reason: "integrated_gpu" };
  if ((info.gpuVramMb ?? 0) >= 6144) return { tab: "high-quality", tier: "strong", reason: "dedicated_gpu" };
  if (cores >= 1 && cores <= 4) return { tab: "hyperlite", tier: "basic", reason: "few_cores" };
  if ((info.gpuVramMb ?? 0) > 0) return { tab: "hyperlite", tier: "low_vram", reason: "low_vram" };
  return { tab: "hyperlite", tier: "unknown", reason: "unknown_hardware" };
}

// The landing once the voices on this computer are known: a fast-voice tab without a fast voice
// installed is a dead end (this build may have no way to download one), so the window lands on the
// effects tab instead, where the effect chosen during the flow keeps running. An unknown status
// (null) keeps the hardware's choice.
export function landingWithInstalledVoices(landing: Landing, fastVoiceInstalled: boolean | null): Landing {
  if (landing.tab !== "hyperlite" || fastVoiceInstalled !== false) return landing;
  return { tab: "effects", tier: landing.tier, reason: "no_fast_voice" };
}

// The background preparation's downloads in order: the preview voices, the core models, the
// starter voices.
export type PreparationStep = "onboarding" | "core" | "starter";
const PREPARATION_COMMANDS: ReadonlyArray<[PreparationStep, string]> = [
  ["onboarding", "prepare_onboarding_voice_models"],
  ["core", "download_models"],
  ["starter", "download_starter_voices"],
];

// A download the build has no host or digest for: nothing was tried, so nothing is retried.
export const NOT_SET_UP_CODE = "DOWNLOAD_NOT_SET_UP";
export function isNotSetUp(error: unknown): boolean {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return text.includes(`[${NOT_SET_UP_CODE}]`);
}

export interface PreparationOutcome {
  failed: PreparationStep | null;  // the step that failed and stopped the rest
  notInBuild: PreparationStep[];   // steps this build cannot download, passed over
}

// Runs the steps one after another; a step this build cannot download is passed over, any other
// failure stops the rest.
export async function runPreparation(
  invoke: (name: string) => Promise<unknown>,
  onStep: (step: PreparationStep) => void,
): Promise<PreparationOutcome> {
  const notInBuild: PreparationStep[] = [];
  for (const [step, command] of PREPARATION_COMMANDS) {
    onStep(step);
    try {
      await invoke(command);
    } catch (error) {
      if (!isNotSetUp(error)) return { failed: step, notInBuild };
      notInBuild.push(step);
    }
  }
  return { failed: null, notInBuild };
}
