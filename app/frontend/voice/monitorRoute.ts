// The monitor route observer: statuses of the Hear Yourself route arrive from the one-second
// poll, from control snapshots and from commands, possibly out of order; the highest revision
// wins, and a route that failed by itself (not by the user's own command) is reported once.

export type MonitorPhase = "disabled" | "opening" | "active" | "failed";

export interface MonitorRouteStatus {
  revision?: number | string;
  generation?: number;
  configuredDevice?: string | null;
  configuredDeviceId?: string | null;
  requestedEnabled?: boolean;
  verifiedDevice?: string | null;
  verifiedDeviceId?: string | null;
  verifiedEnabled?: boolean;
  activeDevice?: string | null;
  activeEnabled?: boolean;
  phase?: MonitorPhase;
  failureCode?: string | null;
}

export interface MonitorView {
  device: string | null;
  requested: boolean;
  playing: boolean;
}

const REPORTED_FAILURES = new Set([
  "MONITOR_STREAM_FAILED",
  "MONITOR_REOPEN_FAILED",
  "MONITOR_STREAM_STALLED",
  "MONITOR_START_TIMEOUT",
  "MONITOR_DEVICE_NOT_FOUND",
]);

function revisionOf(status: MonitorRouteStatus): bigint | null {
  const value = status.revision;
  if (typeof value === "number" && Number.isSafeInteger(value) && value >= 0) return BigInt(value);
  if (typeof value === "string" && /^[0-9]{1,20}$/.test(value)) return BigInt(value);
  return null;
}

export class MonitorRouteObserver {
  private highest: bigint | null = null;
  private lastReported: string | null = null;
  private commandFailure: string | null = null;
  // Format keys (name, rate, channels) of devices that were seen playing, by device id.
  readonly formatKeys = new Map<string, string>();

  constructor(
    private readonly onView: (view: MonitorView) => void,
    private readonly onFailure: (code: string) => void,
  ) {}

  // The code of the user's own failed Hear Yourself command; its route failure is not shown again.
  noteCommandFailure(code: string | null): void {
    this.commandFailure = code;
  }

  offer(status: MonitorRouteStatus | null | undefined, formatKey?: string): boolean {
    if (!status || typeof status !== "object") return false;
    const revision = revisionOf(status);
    if (revision !== null) {
      if (this.highest !== null && revision < this.highest) return false;
      this.highest = revision;
    }
    if (status.phase === "failed" && status.failureCode && REPORTED_FAILURES.has(status.failureCode)) {
      const key = `${String(status.revision ?? "")}:${status.failureCode}`;
      if (key !== this.lastReported && status.failureCode !== this.commandFailure) {
        this.lastReported = key;
        this.onFailure(status.failureCode);
      } else {
        this.lastReported = key;
      }
    }
    if (status.phase !== "failed") this.commandFailure = null;
    const configuredId = status.configuredDeviceId ?? null;
    const device = configuredId?.startsWith("coreaudio:") ? configuredId : (status.configuredDevice ?? null);
    const playing =
      status.phase === "active" &&
      status.activeEnabled === true &&
      (status.activeDevice ?? null) === (status.configuredDevice ?? null) &&
      (status.verifiedDeviceId ?? null) === configuredId;
    if (status.phase === "active" && configuredId && formatKey) this.formatKeys.set(configuredId, formatKey);
    this.onView({ device, requested: status.activeEnabled === true, playing });
    return true;
  }
}

