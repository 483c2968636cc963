// Pure rules of the browser sign-in: the hand-off poll cadence, the sign-in page address, the
// waiting stages of the first-run flow and the texts a failed validation ends with.

export const VALIDATION_TIMEOUT_MS = 45_000;
export const VALIDATION_TIMEOUT_TEXT = "[AUTH_CHECK_UNAVAILABLE] Sign-in validation timed out.";
export const FIRST_POLL_MS = 2_000;
const EARLY_WINDOW_MS = 120_000;

export const TERMINAL_STATUSES = ["complete", "expired", "consumed", "cancelled", "not_found", "unavailable", "none"] as const;

export interface PollReply {
  status?: string;
  token?: string | null;
  retryAfterMs?: number | null;
  completion?: string | null;
  reason?: string | null;
}

export function isTerminalStatus(status: string | undefined): boolean {
  return (TERMINAL_STATUSES as readonly string[]).includes(status ?? "");
}

// Milliseconds until the next poll, given the time since the poller started and the last reply.
export function handoffPollDelay(elapsedMs: number, lastReply: PollReply | null): number {
  const base = elapsedMs < EARLY_WINDOW_MS ? 2_000 : 4_000;
  const retryAfter = typeof lastReply?.retryAfterMs === "number" && Number.isFinite(lastReply.retryAfterMs) ? lastReply.retryAfterMs : null;
  switch (lastReply?.status) {
    case "registering":
      return 1_000;
    case "rate_limited":
      return Math.max(base, retryAfter ?? 15_000);
    case "error":
      return Math.max(base, 5_000);
    default:
      return Math.max(base, retryAfter ?? 0);
  }
}

const HANDOFF_ID = /^[A-Za-z0-9_-]{43}$/;

// The address with the "handoff=" fragment when the id has the hand-off id's exact form.
export function withHandoffFragment(address: string, handoffId: string | null | undefined): string {
  const url = new URL(address);
  url.hash = handoffId && HANDOFF_ID.test(handoffId) ? `handoff=${handoffId}` : "";
  return url.toString();
}

// The sign-in page on `origin` with the query keys given (`from` first); null without an origin.
export function signinPageAddress(origin: string | null | undefined, query: Record<string, string>): string | null {
  if (!origin) return null;
  let url: URL;
  try {
    url = new URL("/signin", origin);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  for (const [key, value] of Object.entries(query)) url.searchParams.set(key, value);
  return url.toString();
}

export type WaitStage = "waiting" | "slow" | "troubleshoot";

const stageBounds = (method: string | null | undefined) => [60_000, method === "email" ? 180_000 : 120_000];

export function signinWaitStage(elapsedMs: number, method?: string | null): WaitStage {
  const [slow, trouble] = stageBounds(method);
  return elapsedMs >= trouble ? "troubleshoot" : elapsedMs >= slow ? "slow" : "waiting";
}

// Milliseconds until the next stage, or null once the last stage is reached.
export function signinNextStageIn(elapsedMs: number, method?: string | null): number | null {
  const next = stageBounds(method).find((bound) => elapsedMs < bound);
  return next === undefined ? null : next - elapsedMs;
}

export const AUTH_ERROR_TEXTS = {
  rejected: "This sign-in link is no longer valid. Sign in again to get a new one.",
  invalid: "Kivo received an unexpected sign-in response. Try again in a moment.",
  unreachable: "Kivo could not reach the sign-in service. Check your connection and try again.",
  listener: "Kivo could not start browser sign-in. Restart Kivo and try again.",
} as const;

export function errorTextOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}
