import { describe, expect, it, vi } from "vitest";
import {
  type InstallReceipt,
  InstallReceiptSteps,
  installChannelOf,
  isVersion,
  launchOrigin,
  recordPendingInAppUpdate,
  usesBuiltInUpdater,
} from "./launchOrigin";

class MemoryStorage {
  readonly values = new Map<string, string>();
  getItem(key: string): string | null {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.values.set(key, value);
  }
  removeItem(key: string): void {
    this.values.delete(key);
  }
}

const receipt = (overrides: Partial<InstallReceipt> = {}): InstallReceipt => ({
  receiptId: "r1",
  installKind: "fresh",
  installChannel: "linux_deb",
  recordedAt: "2026-01-01T00:00:00+00:00",
  appVersion: "1.4.0",
  firstOpen: true,
  telemetryAccepted: false,
  ...overrides,
});

const pending = (from: string, to: string) => JSON.stringify({ schema_version: 1, from_version: from, to_version: to });

describe("launchOrigin", () => {
  it.each([
    { name: "a fresh install's first open", stored: {}, receipt: receipt(), want: { launch_origin: "first_open" } },
    {
      name: "a reinstall's first open",
      stored: {},
      receipt: receipt({ installKind: "reinstall" }),
      want: { launch_origin: "reinstall_first_open" },
    },
    {
      name: "a first-open receipt of another version",
      stored: { kivo_last_launched_app_version_v1: "1.4.0" },
      receipt: receipt({ appVersion: "1.3.0" }),
      want: { launch_origin: "returning" },
    },
    {
      name: "an in-app update",
      stored: { kivo_pending_in_app_update_v1: pending("1.3.2", "1.4.0"), kivo_last_launched_app_version_v1: "1.3.2" },
      receipt: null,
      want: { launch_origin: "in_app_update", previous_app_version: "1.3.2" },
    },
    {
      name: "a pending update to another version",
      stored: { kivo_pending_in_app_update_v1: pending("1.3.2", "1.5.0"), kivo_last_launched_app_version_v1: "1.3.9" },
      receipt: null,
      want: { launch_origin: "manual_version_transition", previous_app_version: "1.3.9" },
    },
    {
      name: "an unreadable pending record",
      stored: { kivo_pending_in_app_update_v1: "{nope", kivo_last_launched_app_version_v1: "1.4.0" },
      receipt: null,
      want: { launch_origin: "returning" },
    },
    {
      name: "an onboarded machine without a last version",
      stored: { kivo_onboarding_complete: "true" },
      receipt: null,
      want: { launch_origin: "legacy_unknown" },
    },
    { name: "a machine never onboarded", stored: {}, receipt: null, want: { launch_origin: "first_observed" } },
    {
      name: "a stored last version that is no version",
      stored: { kivo_last_launched_app_version_v1: "latest" },
      receipt: null,
      want: { launch_origin: "first_observed" },
    },
  ])("$name", ({ stored, receipt: given, want }) => {
    const storage = new MemoryStorage();
    for (const [key, value] of Object.entries(stored)) storage.setItem(key, value);
    expect(launchOrigin("1.4.0", given, storage)).toEqual(want);
    expect(storage.getItem("kivo_pending_in_app_update_v1")).toBeNull();
    expect(storage.getItem("kivo_last_launched_app_version_v1")).toBe("1.4.0");
  });

  it("reports a fresh install's second start of the same version as returning, and an update once", () => {
    const storage = new MemoryStorage();
    expect(launchOrigin("1.4.0", receipt(), storage).launch_origin).toBe("first_open");
    expect(launchOrigin("1.4.0", receipt({ firstOpen: false }), storage).launch_origin).toBe("returning");
    storage.setItem("kivo_pending_in_app_update_v1", pending("1.4.0", "1.4.1"));
    expect(launchOrigin("1.4.1", null, storage).launch_origin).toBe("in_app_update");
    expect(launchOrigin("1.4.1", null, storage).launch_origin).toBe("returning");
  });

  it.each([
    { name: "an unknown running version", version: "unknown", throwing: false },
    { name: "a storage failure", version: "1.4.0", throwing: true },
  ])("gives legacy_unknown for $name", ({ version, throwing }) => {
    const storage = new MemoryStorage();
    if (throwing) storage.getItem = () => { throw new Error("denied"); };
    expect(launchOrigin(version, receipt(), storage)).toEqual({ launch_origin: "legacy_unknown" });
  });
});

describe("versions and channels", () => {
  it.each([
    ["1.4.0", true],
    [" 1.4.0-beta.2 ", true],
    ["1.4", false],
    ["1.4.0-", false],
    [`1.4.0-${"a".repeat(25)}`, false],
    ["v1.4.0", false],
  ])("%s is a version: %s", (text, want) => {
    expect(isVersion(text)).toBe(want);
  });

  it.each([
    ["linux_deb", "linux_deb", false],
    ["steam", "steam", false],
    ["direct", "direct", true],
    ["anything", "direct", true],
  ])("channel %s reads as %s, updater %s", (text, channel, updater) => {
    expect(installChannelOf(text)).toBe(channel);
    expect(usesBuiltInUpdater(installChannelOf(text))).toBe(updater);
  });

  it("records a pending update only between two different versions", () => {
    const storage = new MemoryStorage();
    expect(recordPendingInAppUpdate("1.4.0", "1.4.0", storage)).toBe(false);
    expect(recordPendingInAppUpdate("1.4.0", "next", storage)).toBe(false);
    expect(recordPendingInAppUpdate("1.4.0", "1.4.1", storage)).toBe(true);
    expect(JSON.parse(storage.getItem("kivo_pending_in_app_update_v1") ?? "")).toEqual({
      schema_version: 1,
      from_version: "1.4.0",
      to_version: "1.4.1",
    });
  });
});

describe("InstallReceiptSteps", () => {
  it.each([
    { name: "accepted", optedOut: false, answer: "accepted", calls: 1, accepted: true },
    { name: "retry later", optedOut: false, answer: "retry_later", calls: 1, accepted: false },
    { name: "opted out", optedOut: true, answer: "accepted", calls: 0, accepted: false },
  ])("submits the install telemetry: $name", async ({ optedOut, answer, calls, accepted }) => {
    const invoke = vi.fn(async () => answer);
    const steps = new InstallReceiptSteps(receipt(), invoke);
    await steps.submitTelemetry(optedOut);
    expect(invoke).toHaveBeenCalledTimes(calls);
    expect(steps.current()?.telemetryAccepted).toBe(accepted);
  });

  it("marks the first open observed even when opted out, and only once recorded", async () => {
    const invoke = vi.fn(async (_name: string, _args?: Record<string, unknown>) => true);
    const steps = new InstallReceiptSteps(receipt(), invoke);
    await steps.markFirstOpenObserved();
    await steps.markFirstOpenObserved();
    expect(invoke.mock.calls).toEqual([["mark_install_first_open_observed", { receiptId: "r1" }]]);
    expect(steps.current()?.firstOpen).toBe(false);
  });

  it("survives a refused command", async () => {
    const steps = new InstallReceiptSteps(receipt(), () => Promise.reject(new Error("Command not found")));
    await steps.submitTelemetry(false);
    await steps.markFirstOpenObserved();
    expect(steps.current()).toMatchObject({ telemetryAccepted: false, firstOpen: true });
  });
});
