// The live AI processing figures the native side reports, and what the "Daze AI Processing" card
// makes of them: the headline, the guidance with its offered mode, and the delay estimate. Pure.

import { type ResponseMode, RESPONSE_MODES, exactMode, nearestMode, nextFasterMode, nextSmootherMode } from "./responseModes";

export interface DelayEstimate {
  typicalMs: number;
  minimumMs: number;
  maximumMs: number;
  coverage: number;
  measuredBlocks: number;
}

export interface ProcessingStatus {
  modelLoaded?: boolean;
  audioRunning?: boolean;
  hyperliteActive?: boolean;
  completedBlocks?: number;
  deadlineMissCount?: number;
  deadlineMissRate?: number;
  chunkWindowMs?: number;
  smoothedProcessingMs?: number;
  lastProcessingMs?: number;
  processingHeadroomMs?: number;
  health?: "behind" | "limited" | "stable" | string;
  recoveryPhase?: string;
  activeBackend?: string | null;
  activationMode?: string | null;
  blockSizeSamples?: number;
  extraSamples?: number;
  crossfadeSize?: number;
  primaryEstimatedDelay?: DelayEstimate | null;
  monitorEstimatedDelay?: DelayEstimate | null;
  primaryPlaybackActive?: boolean;
  primaryPlaybackUnderrunCallbacks?: number;
  primaryPlaybackStarvedFrames?: number;
  primaryPlaybackStarvationGaps?: number;
  monitorPlaybackActive?: boolean;
  monitorPlaybackUnderrunCallbacks?: number;
  monitorPlaybackStarvedFrames?: number;
  monitorPlaybackStarvationGaps?: number;
  voicedLoadBuckets?: number[];
  voicedLoadBoundsPct?: number[];
  jitterMode?: string;
  jitterModeSource?: string;
  autoBlockMode?: string;
  autoBlockStepUpEnabled?: boolean;
}

export const GUIDANCE_TARGET_BLOCKS = 20;
const n = (value: number | undefined) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

// Tracks when the block count last changed, so that a reading can be judged fresh.
export class FreshnessTracker {
  private lastBlocks = -1;
  private changedAt = 0;

  isFresh(status: ProcessingStatus, nowMs: number): boolean {
    const blocks = n(status.completedBlocks);
    if (blocks !== this.lastBlocks) {
      this.lastBlocks = blocks;
      this.changedAt = nowMs;
    }
    if (!status.modelLoaded || !status.audioRunning || blocks < 1) return false;
    return nowMs - this.changedAt <= Math.max(2000, 3 * n(status.chunkWindowMs));
  }
}

export function headlineKey(status: ProcessingStatus | null, fresh: boolean): string {
  if (!status) return "splash.loading";
  if (status.recoveryPhase && status.recoveryPhase !== "ready" && status.recoveryPhase !== "faulted") return "aiVoicesTab.processing.recovering";
  if (!status.modelLoaded) return "aiVoicesTab.processing.loadVoice";
  if (!status.audioRunning) return "aiVoicesTab.processing.start";
  if (!fresh) return "aiVoicesTab.processing.speak";
  if (status.health === "behind") return "aiVoicesTab.processing.behind";
  if (status.health === "limited") return "aiVoicesTab.processing.tight";
  return "aiVoicesTab.processing.stable";
}

export interface CardGuidance {
  titleKey: string | null;
  textKey: string;
  values?: Record<string, string>;
  offer: ResponseMode | null;
}

function currentMode(status: ProcessingStatus): ResponseMode {
  const config = { blockSize: n(status.blockSizeSamples), extraSamples: n(status.extraSamples), crossfadeSize: n(status.crossfadeSize) };
  return exactMode(config) ?? nearestMode(config);
}

export function cardGuidance(status: ProcessingStatus | null, fresh: boolean): CardGuidance {
  const g = (titleKey: string | null, textKey: string, offer: ResponseMode | null = null, values?: Record<string, string>): CardGuidance => ({
    titleKey: titleKey && `aiVoicesTab.processing.${titleKey}`,
    textKey: `aiVoicesTab.processing.${textKey}`,
    offer,
    values,
  });
  if (!status) return g(null, "guideDefault");
  if (status.modelLoaded && !status.audioRunning) return g(null, "guideStart");
  if (status.audioRunning && !fresh) return g(null, "guideSpeak");
  if (!fresh) return g(null, "guideDefault");
  const blocks = n(status.completedBlocks);
  if (blocks < GUIDANCE_TARGET_BLOCKS) {
    return g("checkingTitle", "checkingText", null, { current: String(blocks), target: String(GUIDANCE_TARGET_BLOCKS) });
  }
  const mode = currentMode(status);
  if (status.health === "behind") return g("behindTitle", "behindText", nextSmootherMode(mode.blockSize));
  if (status.health === "limited") return g("limitedTitle", "limitedText", nextSmootherMode(mode.blockSize));
  const faster = nextFasterMode(mode.blockSize);
  const window = n(status.chunkWindowMs);
  if (status.health === "stable" && faster && n(status.deadlineMissCount) === 0 && window > 0 && n(status.processingHeadroomMs) >= 0.35 * window) {
    return g("headroomTitle", "headroomText", faster);
  }
  if (status.health === "stable") return g("reliableTitle", "reliableText");
  return g(null, "guideDefault");
}

export type PathComparison = "primary_slower" | "monitor_slower" | "similar" | null;

export function comparePaths(primary: DelayEstimate | null | undefined, monitor: DelayEstimate | null | undefined): PathComparison {
  const usable = (estimate: DelayEstimate | null | undefined): estimate is DelayEstimate =>
    !!estimate && estimate.measuredBlocks >= 20 && estimate.coverage >= 0.75;
  if (!usable(primary) || !usable(monitor)) return null;
  const difference = primary.typicalMs - monitor.typicalMs;
  const threshold = Math.max(30, 0.25 * Math.min(primary.typicalMs, monitor.typicalMs));
  if (difference >= threshold) return "primary_slower";
  if (difference <= -threshold) return "monitor_slower";
  return "similar";
}

export function estimateBadgeKey(estimate: DelayEstimate): "good" | "missing" | "keepSpeaking" {
  if (estimate.measuredBlocks >= 20 && estimate.coverage >= 0.8) return "good";
  if (estimate.coverage < 0.8) return "missing";
  return "keepSpeaking";
}

export const MODE_COUNT = RESPONSE_MODES.length;
