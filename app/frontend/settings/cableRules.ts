// The guided cable setup's rules without a screen: its stage, install mode and recovery note, the
// failure kinds of installs and selections, the install progress, and the records the guide keeps
// in local storage.
//
// On this platform the virtual microphone is made by the program's own installer
// (`install_vb_cable` loads and keeps a null sink and its remap source), so the guide installs in
// the window whenever the native side says it can.

import { errorCodeOf } from "../shell/errors";
import { type CableCandidate, type CableInventory, isUsableCandidate } from "../voice/liveVoice";

export type GuideStage = "install" | "connect" | "test" | "done";
export type InstallMode = "in_app" | "browser" | "mac_installer" | "command" | "none";
export type InstallPhase =
  | "idle"
  | "downloading"
  | "verifying"
  | "extracting"
  | "waiting_for_approval"
  | "installer_running"
  | "waiting_for_device"
  | "restart_needed"
  | "failed";

export const confirmedKeyOf = (candidate: Pick<CableCandidate, "providerId" | "instanceKey">) =>
  `${candidate.providerId}:${candidate.instanceKey}`;

export function guideStage(inventory: CableInventory, confirmedKey: string | null): GuideStage {
  const usable = inventory.candidates.filter(isUsableCandidate);
  if (usable.length === 0) return "install";
  const selected = usable.find((candidate) => candidate.status === "ready_selected");
  if (!selected) return "connect";
  return confirmedKey !== null && confirmedKeyOf(selected) === confirmedKey ? "done" : "test";
}

export function installMode(platform: CableInventory["platform"], inAppSupported: boolean): InstallMode {
  if (platform === "macos") return "mac_installer";
  if (platform === "windows" || platform === "linux") return inAppSupported ? "in_app" : "browser";
  return "none";
}

export interface PendingInstall {
  providerId: string;
  surface: string;
  mode: InstallMode;
  startedAt: number;
  installerClosedAt: number | null;
}

export interface LastReady {
  providerId: string;
  appVersion: string;
  at: number;
}

export const PENDING_KEY = "kivo-cable-install-pending-v1";
export const LAST_READY_KEY = "kivo-cable-last-ready-v1";
export const CONFIRMED_KEY = "kivo-cable-confirmed-v1";

const DAY_MS = 86_400_000;
const MODES: readonly InstallMode[] = ["in_app", "browser", "mac_installer", "command", "none"];

export function readPending(text: string | null, nowMs: number): PendingInstall | null {
  if (!text) return null;
  try {
    const record = JSON.parse(text) as Partial<PendingInstall>;
    if (typeof record.providerId !== "string" || typeof record.startedAt !== "number") return null;
    if (record.startedAt < nowMs - 14 * DAY_MS || record.startedAt > nowMs + 60_000) return null;
    return {
      providerId: record.providerId,
      surface: typeof record.surface === "string" ? record.surface : "settings",
      mode: MODES.includes(record.mode as InstallMode) ? (record.mode as InstallMode) : "browser",
      startedAt: record.startedAt,
      installerClosedAt: typeof record.installerClosedAt === "number" ? record.installerClosedAt : null,
    };
  } catch {
    return null;
  }
}

export type RecoveryKind = "restart_pending" | "needs_repair" | "missing_after_update" | "driver_missing";

export const RESTART_AFTER_MS = 45_000;

export function recoveryNote(
  inventory: CableInventory,
  pending: PendingInstall | null,
  lastReady: LastReady | null,
  appVersion: string,
  phase: InstallPhase,
  nowMs: number,
): RecoveryKind | null {
  const anyUsable = inventory.candidates.some(isUsableCandidate);
  if (
    phase !== "restart_needed" &&
    pending?.installerClosedAt != null &&
    nowMs - pending.installerClosedAt >= RESTART_AFTER_MS &&
    !anyUsable
  ) {
    return "restart_pending";
  }
  const selected = inventory.candidates.find((candidate) => candidate.selected);
  if (selected && !isUsableCandidate(selected)) return "needs_repair";
  const byVersion = (): RecoveryKind => (lastReady && lastReady.appVersion !== appVersion ? "missing_after_update" : "driver_missing");
  const saved = inventory.selectedProviderId;
  if (saved) {
    const own = inventory.candidates.filter((candidate) => candidate.providerId === saved);
    if (own.some((candidate) => candidate.status !== "missing" && !isUsableCandidate(candidate))) return "needs_repair";
    if (own.length === 0) return byVersion();
    return null;
  }
  if (!anyUsable && lastReady && inventory.candidates.every((candidate) => candidate.status === "missing")) return byVersion();
  return null;
}

const INSTALL_FAILURES: Record<string, string> = {
  CABLE_INSTALL_BUSY: "busy",
  CABLE_INSTALL_UNSUPPORTED: "unsupported",
  CABLE_DOWNLOAD_FAILED: "download_failed",
  CABLE_DOWNLOAD_TOO_LARGE: "too_large",
  CABLE_VERIFY_FAILED: "verify_failed",
  CABLE_EXTRACT_FAILED: "extract_failed",
  CABLE_INSTALL_DECLINED: "declined",
  CABLE_INSTALL_LAUNCH_FAILED: "launch_failed",
};

export function installFailureKind(text: string): string {
  return INSTALL_FAILURES[errorCodeOf(text) ?? ""] ?? "other";
}

const SELECT_FAILURES: ReadonlyArray<[string, readonly string[]]> = [
  ["busy", ["AUDIO_ROUTE_BUSY", "AUDIO_DEVICE_DISCOVERY_BUSY"]],
  ["not_ready", ["VIRTUAL_CABLE_NOT_READY"]],
  ["endpoint_unavailable", ["VIRTUAL_CABLE_ENDPOINT_UNAVAILABLE", "VIRTUAL_CABLE_OUTPUT_MISSING", "VIRTUAL_CABLE_INPUT_MISSING"]],
  ["stale", ["VIRTUAL_CABLE_NOT_FOUND", "VIRTUAL_CABLE_OUTPUT_NOT_FOUND", "VIRTUAL_CABLE_INPUT_NOT_FOUND"]],
  ["microphone_missing", ["AUDIO_DEVICE_NOT_FOUND", "AUDIO_DEVICE_AMBIGUOUS", "AUDIO_NO_INPUT_DEVICES"]],
  ["timeout", ["AUDIO_DEVICE_TIMEOUT"]],
  ["interrupted", ["AUDIO_COMMAND_FAILED"]],
  [
    "open_failed",
    ["AUDIO_ROUTE_START_FAILED", "AUDIO_ROUTE_RECOVERY_FAILED", "AUDIO_PRIMARY_OUTPUT_DEGRADED", "AUDIO_OUTPUT_NOT_FOUND", "AUDIO_OUTPUT_PAIR_INCOMPLETE"],
  ],
];

// A route that could not start because the microphone did not open says so by its route role; the
// cable is then not the one to blame.
const MICROPHONE_ROLE = "[AUDIO_ROUTE_ROLE=input]";

export function selectFailureKind(text: string): string {
  const code = /\[([A-Z][A-Z0-9_]{2,63})\]/.exec(text)?.[1] ?? "";
  const kind = SELECT_FAILURES.find(([, codes]) => codes.includes(code))?.[0] ?? "other";
  return kind === "open_failed" && text.includes(MICROPHONE_ROLE) ? "microphone_failed" : kind;
}

export interface InstallProgress {
  phase: InstallPhase;
  receivedBytes: number;
  totalBytes: number;
  failure: string | null;
}

export const IDLE_PROGRESS: InstallProgress = { phase: "idle", receivedBytes: 0, totalBytes: 0, failure: null };

const PROGRESS_STAGES: readonly InstallPhase[] = ["downloading", "verifying", "extracting", "waiting_for_approval", "installer_running"];

export function applyProgressEvent(progress: InstallProgress, event: { stage?: unknown; receivedBytes?: unknown; totalBytes?: unknown }): InstallProgress {
  if (!PROGRESS_STAGES.includes(event.stage as InstallPhase)) return progress;
  const count = (value: unknown, previous: number, positive: boolean) =>
    typeof value === "number" && Number.isFinite(value) && (positive ? value > 0 : value >= 0) ? value : previous;
  return {
    ...progress,
    phase: event.stage as InstallPhase,
    receivedBytes: count(event.receivedBytes, progress.receivedBytes, false),
    totalBytes: count(event.totalBytes, progress.totalBytes, true),
  };
}

export function progressPercent(progress: InstallProgress): number | null {
  if (progress.phase !== "downloading" || progress.totalBytes <= 0) return null;
  return Math.max(0, Math.min(100, Math.round((progress.receivedBytes / progress.totalBytes) * 100)));
}

// The only ready, unselected paired cable to connect by itself: the pending provider's first,
// else the only one, else the only recommended one.
export function autoConnectPick(inventory: CableInventory, pendingProvider: string | null): CableCandidate | null {
  const ready = inventory.candidates.filter(
    (candidate) => candidate.status === "ready_unselected" && isUsableCandidate(candidate) && candidate.topology !== "matrix_router",
  );
  const own = ready.filter((candidate) => candidate.providerId === pendingProvider);
  if (own.length === 1) return own[0];
  if (ready.length === 1) return ready[0];
  const recommended = ready.filter((candidate) => candidate.recommended);
  return recommended.length === 1 ? recommended[0] : null;
}

export const SIGNAL_OUTCOMES = ["tone_detected", "tone_weak", "no_signal", "voice_detected", "silent", "capture_unavailable", "check_failed"] as const;
export type SignalOutcome = (typeof SIGNAL_OUTCOMES)[number];

export function signalOutcomeOf(result: { outcome?: unknown } | null | undefined): SignalOutcome {
  const outcome = result?.outcome;
  return SIGNAL_OUTCOMES.includes(outcome as SignalOutcome) ? (outcome as SignalOutcome) : "check_failed";
}

export const signalPassed = (outcome: SignalOutcome) => outcome === "tone_detected" || outcome === "voice_detected";

// Selects a cable; when the list was stale, refreshes it once and selects the same provider and
// instance again with its fresh endpoints. Resolves to null, or the failure kind to show.
export async function selectWithStaleRetry(
  candidate: CableCandidate,
  select: (candidate: CableCandidate) => Promise<unknown>,
  refresh: () => Promise<CableInventory>,
  textOf: (error: unknown) => string,
): Promise<string | null> {
  try {
    await select(candidate);
    return null;
  } catch (first) {
    const kind = selectFailureKind(textOf(first));
    if (kind !== "stale") return kind;
    const fresh = (await refresh()).candidates.find(
      (entry) => entry.providerId === candidate.providerId && entry.instanceKey === candidate.instanceKey,
    );
    if (!fresh) return kind;
    try {
      await select(fresh);
      return null;
    } catch (second) {
      return selectFailureKind(textOf(second));
    }
  }
}
