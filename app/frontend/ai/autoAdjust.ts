// The window-wide automatic adjustment of the response mode. While an effect is set or a High
// Quality voice is chosen it reads the processing figures every second and, depending on the
// "When audio struggles" switch, steps to a smoother mode by itself (with Undo), asks first, or
// suggests going back to the Classic audio buffer or to another engine. At most one prompt is
// pending; an unanswered one expires after 45 s and then nothing more is offered in this session.

import type { ToastInput } from "../shell/toasts";
import type { ProcessingStatus } from "./processingStatus";
import { type ResponseConfig, type ResponseMode, RESPONSE_MODES, configOf, nextSmootherMode, sameConfig } from "./responseModes";
import type { AudioSwitches } from "./runtimeSwitches";

export const AUTO_POLL_MS = 1_000;
export const PROMPT_EXPIRY_MS = 45_000;
const PROMPT_TOAST_MS = 30_000;
const AUTO_NOTICE_MS = 12_000;
const ACCEPT_NOTICE_MS = 6_000;
const REVERT_HISTORY_MS = 120_000;
const REVERT_SPAN_MS = 115_000;
const SEGMENT_WARMUP_MS = 5_000;
const SLICE_MS = 5_000;
const SLICE_KEEP = 6;
const STEP_SPACING_MS = 30_000;
const STEP_LIMIT = 3;
const ASK_HISTORY_MS = 10_000;
const ASK_SPACING_MS = 30_000;

export interface AutoAdjustHost {
  now(): number;
  currentConfig(): ResponseConfig;
  // Sends the configuration with `source` "auto" and stores it; rejects on failure.
  applyAuto(config: ResponseConfig): Promise<void>;
  addToast(input: ToastInput): string;
  translate(key: string, values?: Record<string, string>): string;
  setJitterOff(): Promise<void>;
  showHyperlite(): void;
  showEffects(): void;
  capture?(event: string, properties?: Record<string, unknown>): void;
}

interface Counters {
  atMs: number;
  blocks: number;
  misses: number;
  gaps: number;
}

interface Slice {
  atMs: number;
  kind: "over" | "ok" | "near";
}

const num = (value: number | undefined) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

// The upper bound of the bucket in which the running sum reaches ceil(0.95 × total); 999 beyond
// the last bound. Null for fewer than 3 counts.
export function sliceP95(counts: readonly number[], bounds: readonly number[]): number | null {
  const total = counts.reduce((sum, count) => sum + Math.max(0, count), 0);
  if (total < 3) return null;
  const target = Math.ceil(0.95 * total);
  let running = 0;
  for (let index = 0; index < counts.length; index += 1) {
    running += Math.max(0, counts[index]);
    if (running >= target) return index < bounds.length ? bounds[index] : 999;
  }
  return 999;
}

export function sliceKind(p95: number): "over" | "ok" | "near" {
  if (p95 > 100) return "over";
  if (p95 <= 80) return "ok";
  return "near";
}

function gapsOf(status: ProcessingStatus): number {
  return num(status.primaryPlaybackStarvationGaps) + num(status.monitorPlaybackStarvationGaps);
}

function isConservativeDefault(switches: AudioSwitches | null): boolean {
  return (
    switches?.jitterMode === "conservative" &&
    (switches.jitterModeSource === "builtin_default" || switches.jitterModeSource === "remote_default")
  );
}

export class AutomaticAdjustment {
  private locked = false;
  private promptPending = false;
  private promptExpiresAt = 0;
  private anyPromptOffered = false;
  private blockPromptsClosed = false;
  private revertOffered = false;
  private engineOffered = false;
  private revertHistory: Counters[] = [];
  private askHistory: Counters[] = [];
  private askSegmentStart = 0;
  private lastSuggestionAt = Number.NEGATIVE_INFINITY;
  private slices: Slice[] = [];
  private sliceBase: { atMs: number; counts: number[] } | null = null;
  private stepSegmentStart = 0;
  private lastStepAt = Number.NEGATIVE_INFINITY;
  private steps = 0;
  private lastConfig: ResponseConfig | null = null;

  constructor(private readonly host: AutoAdjustHost) {}

  get isLocked(): boolean {
    return this.locked;
  }

  get isPromptPending(): boolean {
    return this.promptPending;
  }

  get stepCount(): number {
    return this.steps;
  }

  // A manual response change: no more suggestions or automatic steps until the window restarts.
  lockForSession(): void {
    this.locked = true;
  }

  // True when the status should be read now (no prompt pending). Expires an unanswered prompt.
  shouldPoll(): boolean {
    if (this.promptPending && this.host.now() >= this.promptExpiresAt) {
      this.promptPending = false;
      this.locked = true;
    }
    return !this.promptPending;
  }

  // One reading of the processing figures and the audio switches.
  async offer(status: ProcessingStatus, switches: AudioSwitches | null): Promise<void> {
    if (!this.shouldPoll()) return;
    const now = this.host.now();
    const hqActive = status.modelLoaded === true && status.audioRunning === true && status.hyperliteActive !== true;
    const config = this.host.currentConfig();
    if (!this.lastConfig || !sameConfig(this.lastConfig, config)) {
      this.lastConfig = config;
      this.startSegments(now);
    }
    const counters: Counters = { atMs: now, blocks: num(status.completedBlocks), misses: num(status.deadlineMissCount), gaps: gapsOf(status) };
    if (!hqActive) {
      this.revertHistory = [];
      this.askHistory = [];
      this.sliceBase = null;
      return;
    }
    this.rememberRevert(counters);
    if (this.checkRevert(switches)) return;
    if (this.locked) return;
    const stepUp = status.autoBlockStepUpEnabled !== false;
    const autoMode = switches?.autoBlockMode;
    if (autoMode === "automatic" && stepUp) {
      await this.checkStep(status, now);
      return;
    }
    if (autoMode === "off" || !stepUp) return;
    this.checkAsk(counters, status, switches);
  }

  private startSegments(now: number): void {
    this.askSegmentStart = now;
    this.askHistory = [];
    this.stepSegmentStart = now;
    this.sliceBase = null;
  }

  private rememberRevert(counters: Counters): void {
    const last = this.revertHistory[this.revertHistory.length - 1];
    if (last && (counters.blocks < last.blocks || counters.misses < last.misses || counters.gaps < last.gaps)) this.revertHistory = [];
    this.revertHistory.push(counters);
    this.revertHistory = this.revertHistory.filter((entry) => counters.atMs - entry.atMs <= REVERT_HISTORY_MS);
  }

  private checkRevert(switches: AudioSwitches | null): boolean {
    if (this.revertOffered || this.anyPromptOffered || !isConservativeDefault(switches)) return false;
    const first = this.revertHistory[0];
    const last = this.revertHistory[this.revertHistory.length - 1];
    if (!first || last.atMs - first.atMs < REVERT_SPAN_MS) return false;
    const blocks = last.blocks - first.blocks;
    if (blocks <= 0) return false;
    const gapsPerMinute = ((last.gaps - first.gaps) * 60_000) / (last.atMs - first.atMs);
    const missRatio = (last.misses - first.misses) / blocks;
    if (gapsPerMinute < 6 || missRatio >= 0.1) return false;
    this.revertOffered = true;
    this.blockPromptsClosed = true;
    this.prompt("audio_buffer_revert", {
      message: this.host.translate("aiVoicesTab.auto.revertPrompt"),
      actionLabel: this.host.translate("aiVoicesTab.auto.switch"),
      action: () => {
        this.answered("audio_buffer_revert", true);
        void this.host.setJitterOff().catch(() => undefined);
      },
      secondaryActionLabel: this.host.translate("aiVoicesTab.auto.keep"),
      secondaryAction: () => this.answered("audio_buffer_revert", false),
    });
    return true;
  }

  private async checkStep(status: ProcessingStatus, now: number): Promise<void> {
    const counts = Array.isArray(status.voicedLoadBuckets) ? status.voicedLoadBuckets : [];
    const bounds = Array.isArray(status.voicedLoadBoundsPct) ? status.voicedLoadBoundsPct : [];
    if (this.sliceBase && counts.some((count, index) => count < (this.sliceBase?.counts[index] ?? 0))) {
      this.stepSegmentStart = now;
      this.sliceBase = null;
      this.slices = [];
    }
    if (now - this.stepSegmentStart < SEGMENT_WARMUP_MS) return;
    if (!this.sliceBase) {
      this.sliceBase = { atMs: now, counts: [...counts] };
      return;
    }
    if (now - this.sliceBase.atMs < SLICE_MS) return;
    const base = this.sliceBase.counts;
    const difference = counts.map((count, index) => Math.max(0, count - (base[index] ?? 0)));
    this.sliceBase = { atMs: now, counts: [...counts] };
    const p95 = sliceP95(difference, bounds);
    if (p95 === null) return;
    this.slices.push({ atMs: now, kind: sliceKind(p95) });
    this.slices = this.slices.filter((slice) => now - slice.atMs <= REVERT_HISTORY_MS).slice(-SLICE_KEEP);
    const over = this.slices.filter((slice) => slice.kind === "over").length;
    const ok = this.slices.filter((slice) => slice.kind === "ok").length;
    const newest = this.slices[this.slices.length - 1];
    if (this.slices.length < 4 || over < 3 || ok > 1 || newest.kind === "ok") return;
    if (now - this.lastStepAt < STEP_SPACING_MS || this.steps >= STEP_LIMIT) return;
    const previous = this.host.currentConfig();
    const next = nextSmootherMode(previous.blockSize);
    if (!next) {
      if (!this.engineOffered && !this.blockPromptsClosed) this.offerEngine(Math.round((over / this.slices.length) * 100));
      return;
    }
    this.lastStepAt = now;
    this.steps += 1;
    this.slices = [];
    try {
      await this.host.applyAuto(configOf(next));
    } catch {
      return;
    }
    this.host.capture?.("audio_auto_block_adjusted", { from_block: previous.blockSize, to_block: next.blockSize, step: this.steps });
    let undone = false;
    this.host.addToast({
      type: "info",
      message: this.host.translate("aiVoicesTab.auto.notice", { mode: modeName(next, this.host) }),
      actionLabel: this.host.translate("aiVoicesTab.auto.undo"),
      action: () => {
        if (undone) return;
        undone = true;
        this.host.capture?.("audio_auto_block_undone", { block: previous.blockSize });
        void this.host.applyAuto(previous).catch(() => undefined);
      },
      duration: AUTO_NOTICE_MS,
    });
  }

  private checkAsk(counters: Counters, status: ProcessingStatus, switches: AudioSwitches | null): void {
    if (this.blockPromptsClosed) return;
    const last = this.askHistory[this.askHistory.length - 1];
    if (last && (counters.blocks < last.blocks || counters.misses < last.misses || counters.gaps < last.gaps)) {
      this.askSegmentStart = counters.atMs;
      this.askHistory = [];
    }
    if (counters.atMs - this.askSegmentStart < SEGMENT_WARMUP_MS) return;
    this.askHistory.push(counters);
    this.askHistory = this.askHistory.filter((entry) => counters.atMs - entry.atMs <= ASK_HISTORY_MS);
    if (this.askHistory.length < 2 || counters.atMs - this.lastSuggestionAt < ASK_SPACING_MS) return;
    const first = this.askHistory[0];
    const blocks = counters.blocks - first.blocks;
    const misses = counters.misses - first.misses;
    let trigger: "deadline_miss_ratio" | "starvation_gaps" | null = null;
    if (blocks >= 3 && misses / blocks > 0.3) trigger = "deadline_miss_ratio";
    else if (counters.gaps - first.gaps >= 3) trigger = "starvation_gaps";
    if (trigger === "starvation_gaps" && isConservativeDefault(switches) && num(status.deadlineMissRate) < 0.1) trigger = null;
    if (!trigger) return;
    this.lastSuggestionAt = counters.atMs;
    const next = nextSmootherMode(this.host.currentConfig().blockSize);
    if (!next) {
      if (trigger === "deadline_miss_ratio" && !this.engineOffered) this.offerEngine(null);
      return;
    }
    this.prompt(
      "audio_block_stepup",
      {
        message: this.host.translate("aiVoicesTab.auto.stepUpPrompt"),
        actionLabel: this.host.translate("aiVoicesTab.auto.switch"),
        action: () => {
          this.answered("audio_block_stepup", true, { trigger });
          this.host.applyAuto(configOf(next)).then(
            () =>
              this.host.addToast({
                type: "info",
                message: this.host.translate("aiVoicesTab.auto.notice", { mode: modeName(next, this.host) }),
                duration: ACCEPT_NOTICE_MS,
              }),
            () => undefined,
          );
        },
        secondaryActionLabel: this.host.translate("aiVoicesTab.auto.keepCurrent"),
        secondaryAction: () => this.answered("audio_block_stepup", false, { trigger }),
      },
      { trigger },
    );
  }

  private offerEngine(overPercent: number | null): void {
    this.engineOffered = true;
    this.blockPromptsClosed = true;
    this.prompt(
      "audio_engine_switch",
      {
        message: this.host.translate("aiVoicesTab.auto.enginePrompt"),
        actionLabel: this.host.translate("aiVoicesTab.auto.tryHyperlite"),
        action: () => {
          this.answered("audio_engine_switch", true, { target: "hyperlite" });
          this.locked = true;
          this.host.showHyperlite();
        },
        secondaryActionLabel: this.host.translate("aiVoicesTab.auto.useEffects"),
        secondaryAction: () => {
          this.answered("audio_engine_switch", true, { target: "effects" });
          this.locked = true;
          this.host.showEffects();
        },
      },
      overPercent === null ? {} : { over_percent: overPercent },
    );
  }

  private prompt(kind: string, toast: Omit<ToastInput, "type" | "duration">, properties: Record<string, unknown> = {}): void {
    this.anyPromptOffered = true;
    this.promptPending = true;
    this.promptExpiresAt = this.host.now() + PROMPT_EXPIRY_MS;
    this.host.capture?.(`${kind}_suggested`, properties);
    this.host.addToast({ type: "warning", duration: PROMPT_TOAST_MS, ...toast });
  }

  private answered(kind: string, accepted: boolean, properties: Record<string, unknown> = {}): void {
    this.promptPending = false;
    this.host.capture?.(`${kind}_${accepted ? "accepted" : "declined"}`, properties);
  }
}

function modeName(mode: ResponseMode, host: Pick<AutoAdjustHost, "translate">): string {
  return host.translate(`aiVoicesTab.modes.${mode.key}`);
}

export const SMOOTHEST_MODE = RESPONSE_MODES[RESPONSE_MODES.length - 1];
