// The rating prompt's record and schedule: active use is counted second by second, and after ten
// minutes of it, at a quiet moment, the window asks for a rating, at most three times a week apart.

export const REVIEW_STORAGE_KEY = "kivo_app_review_v1";
export const REQUIRED_ACTIVE_MS = 600_000;
export const MAX_PROMPTS = 3;
export const PROMPT_GAP_MS = 604_800_000;
export const MIN_MESSAGE = 5;
export const MAX_MESSAGE = 2_000;
export const MAX_TICK_MS = 15_000;
export const QUIET_MS = 3_000;
export const INTERACTION_WINDOW_MS = 60_000;

export interface ReviewRecord {
  activeMs: number;
  promptCount: number;
  nextPromptAt: number;
  completed: boolean;
  rating: number | null;
  message: string;
}

export const START_RECORD: ReviewRecord = { activeMs: 0, promptCount: 0, nextPromptAt: 0, completed: false, rating: null, message: "" };

const clamp = (value: unknown, low: number, high: number, integer = false): number => {
  if (typeof value !== "number" || !Number.isFinite(value)) return low;
  const bounded = Math.min(high, Math.max(low, value));
  return integer ? Math.floor(bounded) : bounded;
};

export function reviewRecordOf(text: string | null | undefined): ReviewRecord {
  if (!text) return { ...START_RECORD };
  let raw: Record<string, unknown>;
  try {
    const parsed = JSON.parse(text) as unknown;
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return { ...START_RECORD };
    raw = parsed as Record<string, unknown>;
  } catch {
    return { ...START_RECORD };
  }
  const rating = typeof raw.rating === "number" && Number.isInteger(raw.rating) && raw.rating >= 1 && raw.rating <= 5 ? raw.rating : null;
  return {
    activeMs: clamp(raw.activeMs, 0, REQUIRED_ACTIVE_MS),
    promptCount: clamp(raw.promptCount, 0, MAX_PROMPTS, true),
    nextPromptAt: clamp(raw.nextPromptAt, 0, Number.MAX_SAFE_INTEGER),
    completed: raw.completed === true,
    rating,
    message: typeof raw.message === "string" ? raw.message.slice(0, MAX_MESSAGE) : "",
  };
}

export function canSendRating(rating: number | null, message: string): boolean {
  if (rating === null) return false;
  if (rating >= 4) return true;
  const length = message.trim().length;
  return length >= MIN_MESSAGE && length <= MAX_MESSAGE;
}

export function feedbackMessage(rating: number, message: string): string {
  return rating <= 3 ? `App rating: ${rating}/5\n\n${message.trim()}` : `App rating: ${rating}/5`;
}

export interface TickFacts {
  now: number;
  enabled: boolean;
  blocked: boolean;
  voiceActive: boolean;
  visible: boolean;
  focused: boolean;
  lastInteractionAt: number;
  dialogOpen: boolean;
  anyDialogInPage: boolean;
}

// The counter between ticks; `restartClock` after focus, blur or visibility changes.
export class ReviewScheduler {
  private lastTickAt: number;
  private previousActive = false;
  private quietSince: number;

  constructor(
    public record: ReviewRecord,
    now: number,
  ) {
    this.lastTickAt = now;
    this.quietSince = now;
  }

  isFinished(): boolean {
    return this.record.completed || this.record.promptCount >= MAX_PROMPTS;
  }

  restartClock(now: number): void {
    this.lastTickAt = now;
    this.previousActive = false;
  }

  // One tick: returns "save" when the record changed, "open" when the prompt is due now.
  tick(facts: TickFacts): "open" | "save" | null {
    const elapsed = facts.now - this.lastTickAt;
    this.lastTickAt = facts.now;
    const active =
      facts.enabled && (facts.voiceActive || (facts.visible && facts.focused && facts.now - facts.lastInteractionAt < INTERACTION_WINDOW_MS));
    let changed = false;
    if (active && this.previousActive && !facts.dialogOpen && elapsed > 0 && elapsed <= MAX_TICK_MS && this.record.activeMs < REQUIRED_ACTIVE_MS) {
      this.record = { ...this.record, activeMs: Math.min(REQUIRED_ACTIVE_MS, this.record.activeMs + elapsed) };
      changed = true;
    }
    this.previousActive = active;
    if (!facts.enabled || facts.blocked || facts.voiceActive || !facts.visible || !facts.focused || facts.anyDialogInPage || facts.dialogOpen) {
      this.quietSince = facts.now;
    }
    if (
      !facts.dialogOpen &&
      facts.now - this.quietSince >= QUIET_MS &&
      !this.record.completed &&
      this.record.activeMs >= REQUIRED_ACTIVE_MS &&
      this.record.promptCount < MAX_PROMPTS &&
      facts.now >= this.record.nextPromptAt
    ) {
      this.record = { ...this.record, promptCount: this.record.promptCount + 1, nextPromptAt: facts.now + PROMPT_GAP_MS };
      return "open";
    }
    return changed ? "save" : null;
  }

  // Opening from Help: a completed record starts a new rating; the count stays.
  openManually(now: number): void {
    const base = this.record.completed ? { ...this.record, rating: null, message: "" } : this.record;
    this.record = { ...base, nextPromptAt: now + PROMPT_GAP_MS };
  }
}
