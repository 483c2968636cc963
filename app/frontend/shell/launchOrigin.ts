// Why this launch happened in terms of the installation's history, sent with `app_launched`, and
// the two steps of the native install receipt: submitting the install telemetry once, and
// reporting that the first open after an install was seen.

export type InstallChannel = "direct" | "microsoft_store" | "steam" | "linux_deb";

// This build is distributed as a Debian package: no account gate, and the built-in updater never
// checks.
export const BUILD_INSTALL_CHANNEL: InstallChannel = "linux_deb";

export function installChannelOf(text: unknown): InstallChannel {
  return text === "microsoft_store" || text === "steam" || text === "linux_deb" ? text : "direct";
}

export function usesBuiltInUpdater(channel: InstallChannel): boolean {
  return channel === "direct";
}

export interface InstallReceipt {
  receiptId: string;
  installKind: "fresh" | "reinstall" | "update";
  installChannel: string;
  recordedAt: string;
  appVersion: string;
  firstOpen: boolean;
  telemetryAccepted: boolean;
}

export type LaunchOrigin =
  | "first_open"
  | "reinstall_first_open"
  | "in_app_update"
  | "manual_version_transition"
  | "returning"
  | "first_observed"
  | "legacy_unknown";

export interface LaunchProperties {
  launch_origin: LaunchOrigin;
  previous_app_version?: string;
}

export const LAST_VERSION_KEY = "kivo_last_launched_app_version_v1";
export const PENDING_UPDATE_KEY = "kivo_pending_in_app_update_v1";
export const ONBOARDING_COMPLETE_KEY = "kivo_onboarding_complete";
const PENDING_MAX_CHARS = 256;

const VERSION = /^\d+\.\d+\.\d+(-[A-Za-z0-9.-]{1,24})?$/;

export function isVersion(text: unknown): text is string {
  if (typeof text !== "string") return false;
  const trimmed = text.trim();
  return trimmed.length <= 40 && VERSION.test(trimmed);
}

export type LaunchStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

function pendingPreviousVersion(stored: string | null, running: string): string | null {
  if (stored === null || stored.length > PENDING_MAX_CHARS) return null;
  try {
    const record = JSON.parse(stored) as { schema_version?: unknown; from_version?: unknown; to_version?: unknown };
    if (record.schema_version !== 1 || !isVersion(record.from_version) || record.to_version !== running) return null;
    return record.from_version === running ? null : record.from_version;
  } catch {
    return null;
  }
}

export function launchOrigin(appVersion: string, receipt: InstallReceipt | null, storage: LaunchStorage): LaunchProperties {
  if (!isVersion(appVersion)) return { launch_origin: "legacy_unknown" };
  try {
    const previous = pendingPreviousVersion(storage.getItem(PENDING_UPDATE_KEY), appVersion);
    storage.removeItem(PENDING_UPDATE_KEY);
    const storedLast = storage.getItem(LAST_VERSION_KEY);
    const last = isVersion(storedLast) ? storedLast : null;
    const onboarded = storage.getItem(ONBOARDING_COMPLETE_KEY) === "true";
    storage.setItem(LAST_VERSION_KEY, appVersion);
    if (receipt?.firstOpen && receipt.appVersion === appVersion) {
      if (receipt.installKind === "fresh") return { launch_origin: "first_open" };
      if (receipt.installKind === "reinstall") return { launch_origin: "reinstall_first_open" };
    }
    if (previous !== null) return { launch_origin: "in_app_update", previous_app_version: previous };
    if (last !== null && last !== appVersion) return { launch_origin: "manual_version_transition", previous_app_version: last };
    if (last === appVersion) return { launch_origin: "returning" };
    return { launch_origin: onboarded ? "legacy_unknown" : "first_observed" };
  } catch {
    return { launch_origin: "legacy_unknown" };
  }
}

export function recordPendingInAppUpdate(fromVersion: string, toVersion: string, storage: LaunchStorage | undefined): boolean {
  if (!isVersion(fromVersion) || !isVersion(toVersion) || fromVersion === toVersion) return false;
  try {
    if (!storage) return false;
    storage.setItem(PENDING_UPDATE_KEY, JSON.stringify({ schema_version: 1, from_version: fromVersion, to_version: toVersion }));
    return true;
  } catch {
    return false;
  }
}

type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

// The receipt as this page knows it; the native side's answers update it.
export class InstallReceiptSteps {
  constructor(
    private receipt: InstallReceipt | null,
    private readonly invoke: Invoke,
  ) {}

  current(): InstallReceipt | null {
    return this.receipt;
  }

  async submitTelemetry(optedOut: boolean): Promise<void> {
    const receipt = this.receipt;
    if (!receipt || receipt.telemetryAccepted || optedOut) return;
    try {
      const answer = await this.invoke("submit_install_telemetry", { receiptId: receipt.receiptId });
      if ((answer === "accepted" || answer === "already_accepted") && this.receipt?.receiptId === receipt.receiptId) {
        this.receipt = { ...this.receipt, telemetryAccepted: true };
      }
    } catch {
      // The next launch tries again.
    }
  }

  async markFirstOpenObserved(): Promise<void> {
    const receipt = this.receipt;
    if (!receipt?.firstOpen) return;
    try {
      const recorded = await this.invoke("mark_install_first_open_observed", { receiptId: receipt.receiptId });
      if (recorded === true && this.receipt?.receiptId === receipt.receiptId) this.receipt = { ...this.receipt, firstOpen: false };
    } catch {
      // The next launch tries again.
    }
  }
}
