// The voice response widget's judgement: from a 30 s history of the processing figures it decides
// whether the current mode keeps up, with a hysteresis so that one odd reading changes nothing,
// and from the output level whether the voice clips. Pure; the widget polls and renders.

import { type ResponseMode, RESPONSE_MODES, exactMode, nextFasterMode, nextSmootherMode } from "./responseModes";
import type { ProcessingStatus } from "./processingStatus";

export type Guidance = "idle" | "checking" | "behind" | "limited" | "stable";
export type GuidanceReason = "playback_starvation" | "deadline_pressure" | "processing_pressure" | "available_headroom" | null;
export type StarvedPath = "both" | "primary" | "monitor" | null;

export interface GuidanceResult {
  guidance: Guidance;
  reason: GuidanceReason;
  path: StarvedPath;
  recommendation: ResponseMode | null;
  blocks: number;
}

interface Sample {
  atMs: number;
  blocks: number;
  misses: number;
  primaryUnderruns: number;
  primaryStarved: number;
  monitorUnderruns: number;
  monitorStarved: number;
  processingRatio: number;
  primaryActive: boolean;
  monitorActive: boolean;
}

const HISTORY_MS = 30_000;
const num = (value: number | undefined) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const RANK: Record<Guidance, number> = { idle: -1, checking: -1, stable: 0, limited: 1, behind: 2 };

export function computeGuidance(oldest: Sample, newest: Sample, current: ResponseMode | null): GuidanceResult {
  const blocks = newest.blocks - oldest.blocks;
  const misses = newest.misses - oldest.misses;
  const ratio = newest.processingRatio;
  const underruns = (active: boolean, underrunDelta: number, starvedDelta: number) => (active && starvedDelta > 0 ? underrunDelta : 0);
  const primary = underruns(newest.primaryActive, newest.primaryUnderruns - oldest.primaryUnderruns, newest.primaryStarved - oldest.primaryStarved);
  const monitor = underruns(newest.monitorActive, newest.monitorUnderruns - oldest.monitorUnderruns, newest.monitorStarved - oldest.monitorStarved);
  const base = { blocks, path: null as StarvedPath, recommendation: null as ResponseMode | null };
  if (blocks < 20) return { ...base, guidance: "checking", reason: null };
  const missRatio = blocks > 0 ? misses / blocks : 0;
  const path: StarvedPath = primary > 0 && monitor > 0 ? "both" : primary > 0 ? "primary" : monitor > 0 ? "monitor" : null;
  const smoother = current && current.id !== "maximum-stability" ? nextSmootherMode(current.blockSize) : null;
  const judge = (starved: boolean, deadline: boolean, processing: boolean, guidance: Guidance): GuidanceResult | null => {
    if (!starved && !deadline && !processing) return null;
    const reason: GuidanceReason = starved ? "playback_starvation" : deadline ? "deadline_pressure" : "processing_pressure";
    return { blocks, guidance, reason, path: starved ? path : null, recommendation: smoother };
  };
  const behind = judge(primary + monitor >= 3, misses >= 3 && missRatio >= 0.05, ratio >= 1, "behind");
  if (behind) return behind;
  const limited = judge(primary + monitor >= 2, misses >= 2 && missRatio >= 0.01, ratio >= 0.8, "limited");
  if (limited) return limited;
  const faster = current ? nextFasterMode(current.blockSize) : null;
  if (blocks >= 40 && misses === 0 && ratio <= 0.65 && faster) {
    return { ...base, guidance: "stable", reason: "available_headroom", recommendation: faster };
  }
  return { ...base, guidance: "stable", reason: null };
}

// Keeps the history and the accepted guidance between readings.
export class ResponseGuidanceTracker {
  private history: Sample[] = [];
  private accepted: GuidanceResult = { guidance: "idle", reason: null, path: null, recommendation: null, blocks: 0 };
  private candidate: Guidance | null = null;
  private candidateCount = 0;

  get result(): GuidanceResult {
    return this.accepted;
  }

  offer(status: ProcessingStatus, nowMs: number, current: ResponseMode | null): GuidanceResult {
    if (!status.modelLoaded || !status.audioRunning) {
      this.history = [];
      this.candidate = null;
      this.candidateCount = 0;
      this.accepted = { guidance: "idle", reason: null, path: null, recommendation: null, blocks: 0 };
      return this.accepted;
    }
    const window = num(status.chunkWindowMs);
    const sample: Sample = {
      atMs: nowMs,
      blocks: num(status.completedBlocks),
      misses: num(status.deadlineMissCount),
      primaryUnderruns: num(status.primaryPlaybackUnderrunCallbacks),
      primaryStarved: num(status.primaryPlaybackStarvedFrames),
      monitorUnderruns: num(status.monitorPlaybackUnderrunCallbacks),
      monitorStarved: num(status.monitorPlaybackStarvedFrames),
      processingRatio: window > 0 ? num(status.smoothedProcessingMs) / window : 0,
      primaryActive: status.primaryPlaybackActive === true,
      monitorActive: status.monitorPlaybackActive === true,
    };
    const last = this.history[this.history.length - 1];
    if (last && sample.blocks < last.blocks) this.history = [];
    this.history.push(sample);
    this.history = this.history.filter((entry) => nowMs - entry.atMs <= HISTORY_MS);
    const computed = computeGuidance(this.history[0], sample, current);
    this.accept(computed);
    return this.accepted;
  }

  private accept(computed: GuidanceResult): void {
    const now = this.accepted.guidance;
    if (computed.guidance === "checking" || computed.guidance === "idle") {
      this.accepted = computed;
      this.candidate = null;
      this.candidateCount = 0;
      return;
    }
    if (computed.guidance === now) {
      this.candidate = null;
      this.candidateCount = 0;
      this.accepted = computed;
      return;
    }
    if (this.candidate === computed.guidance) this.candidateCount += 1;
    else {
      this.candidate = computed.guidance;
      this.candidateCount = 1;
    }
    const needed = now === "idle" || now === "checking" ? 1 : RANK[computed.guidance] > RANK[now] ? 2 : 3;
    if (this.candidateCount >= needed) {
      this.accepted = computed;
      this.candidate = null;
      this.candidateCount = 0;
    }
  }
}

// Clipping of the output: on after 2 clipping readings in a row, off after 4 clear ones.
export class ClippingTracker {
  private clipping = false;
  private run = 0;

  offer(clipped: boolean): boolean {
    if (clipped === this.clipping) {
      this.run = 0;
      return this.clipping;
    }
    this.run += 1;
    if (this.run >= (clipped ? 2 : 4)) {
      this.clipping = clipped;
      this.run = 0;
    }
    return this.clipping;
  }
}

export function widgetHeadlineKey(result: GuidanceResult): string {
  const key = (name: string) => `aiVoicesTab.widget.${name}`;
  if (result.guidance === "checking" && result.blocks > 0) return key("checkingCount");
  if (result.reason === "playback_starvation") {
    return key(result.path === "monitor" ? "starvedMonitor" : result.path === "primary" ? "starvedPrimary" : "starvedBoth");
  }
  if (result.reason === "available_headroom") return key("headroom");
  if (result.guidance === "behind") return key("behind");
  if (result.guidance === "limited") return key("limited");
  if (result.guidance === "stable") return key("stable");
  if (result.guidance === "checking") return key("checking");
  return key("speak");
}

export function modeForConfig(config: { blockSize: number; extraSamples: number; crossfadeSize: number }): ResponseMode | null {
  return exactMode(config);
}

export const SMOOTHEST = RESPONSE_MODES[RESPONSE_MODES.length - 1];
