import { describe, expect, it } from "vitest";
import { type CableCandidate, type CableInventory, EMPTY_INVENTORY } from "../voice/liveVoice";
import {
  IDLE_PROGRESS,
  applyProgressEvent,
  autoConnectPick,
  guideStage,
  installFailureKind,
  installMode,
  progressPercent,
  readPending,
  recoveryNote,
  selectFailureKind,
  selectWithStaleRetry,
  signalOutcomeOf,
} from "./cableRules";

const endpoints = (key: string) => ({ renderEndpoint: { id: `r-${key}`, name: `Play ${key}` }, captureEndpoint: { id: `c-${key}`, name: `Rec ${key}` } });
const candidate = (key: string, status: string, extra: Partial<CableCandidate> = {}): CableCandidate => ({
  providerId: "linux_kivo_daze_sink",
  providerName: "Kivo Daze virtual microphone",
  instanceKey: key,
  status,
  selected: status === "ready_selected",
  topology: "paired_cable",
  ...endpoints(key),
  ...extra,
});
const inventory = (candidates: CableCandidate[], extra: Partial<CableInventory> = {}): CableInventory => ({
  ...EMPTY_INVENTORY,
  platform: "linux",
  candidates,
  ...extra,
});

describe("guide stage", () => {
  it.each([
    { name: "no usable cable", list: [candidate("a", "needs_repair")], confirmed: null, want: "install" },
    { name: "a usable unselected cable", list: [candidate("a", "ready_unselected")], confirmed: null, want: "connect" },
    { name: "a selected cable", list: [candidate("a", "ready_selected")], confirmed: null, want: "test" },
    { name: "the confirmed cable", list: [candidate("a", "ready_selected")], confirmed: "linux_kivo_daze_sink:a", want: "done" },
    { name: "a reinstalled cable", list: [candidate("b", "ready_selected")], confirmed: "linux_kivo_daze_sink:a", want: "test" },
    { name: "a cable without its recording side", list: [candidate("a", "ready_selected", { captureEndpoint: null })], confirmed: null, want: "install" },
  ])("$name is $want", ({ list, confirmed, want }) => {
    expect(guideStage(inventory(list), confirmed)).toBe(want);
  });

  it("installs in the window whenever the native side can, on Windows and here", () => {
    expect(installMode("linux", true)).toBe("in_app");
    expect(installMode("linux", false)).toBe("browser");
    expect(installMode("windows", true)).toBe("in_app");
    expect(installMode("macos", true)).toBe("mac_installer");
    expect(installMode("other", true)).toBe("none");
  });
});

describe("recovery note", () => {
  const now = 1_000_000_000;
  const lastReady = (appVersion: string) => ({ providerId: "linux_kivo_daze_sink", appVersion, at: now - 1 });
  it.each([
    { name: "a cable gone after an update", last: lastReady("1.3.9"), want: "missing_after_update" },
    { name: "a cable gone with the same version", last: lastReady("1.4.0"), want: "driver_missing" },
  ])("$name gives $want", ({ last, want }) => {
    expect(recoveryNote(inventory([], { selectedProviderId: "linux_kivo_daze_sink" }), null, last, "1.4.0", "idle", now)).toBe(want);
    expect(recoveryNote(inventory([candidate("a", "missing")]), null, last, "1.4.0", "idle", now)).toBe(want);
  });

  it("says a restart is pending 45 s after the installer closed without a cable", () => {
    const pending = { providerId: "vb_audio_cable", surface: "settings", mode: "in_app" as const, startedAt: now - 60_000, installerClosedAt: now - 45_000 };
    expect(recoveryNote(inventory([]), pending, null, "1.4.0", "waiting_for_device", now)).toBe("restart_pending");
    expect(recoveryNote(inventory([]), { ...pending, installerClosedAt: now - 44_000 }, null, "1.4.0", "waiting_for_device", now)).toBeNull();
  });

  it("asks for repair when the selected cable cannot be used", () => {
    expect(recoveryNote(inventory([{ ...candidate("a", "degraded_disabled"), selected: true }]), null, null, "1.4.0", "idle", now)).toBe("needs_repair");
  });
});

it("reads a pending install only while it is fresh", () => {
  const now = 2_000_000_000_000;
  const record = (startedAt: number, mode = "in_app") => JSON.stringify({ providerId: "p", surface: "settings", mode, startedAt, installerClosedAt: null });
  expect(readPending(record(now - 1000), now)?.mode).toBe("in_app");
  expect(readPending(record(now - 1000, "odd"), now)?.mode).toBe("browser");
  expect(readPending(record(now - 15 * 86_400_000), now)).toBeNull();
  expect(readPending(record(now + 61_000), now)).toBeNull();
  expect(readPending("{not json", now)).toBeNull();
});

it.each([
  ["[CABLE_INSTALL_DECLINED] The user said no.", "declined"],
  ["[CABLE_INSTALL_LAUNCH_FAILED] x", "launch_failed"],
  ["Something else", "other"],
])("install failure %s is %s", (text, kind) => {
  expect(installFailureKind(text)).toBe(kind);
});

it.each([
  ["[AUDIO_ROUTE_BUSY] x", "busy"],
  ["Error: [VIRTUAL_CABLE_NOT_FOUND] gone", "stale"],
  ["[AUDIO_PRIMARY_OUTPUT_DEGRADED] x", "open_failed"],
  ["Error: [AUDIO_ROUTE_START_FAILED][AUDIO_ROUTE_ROLE=input] x", "microphone_failed"],
  ["[AUDIO_ROUTE_START_FAILED][AUDIO_ROUTE_ROLE=primary_output] x", "open_failed"],
  ["[VIRTUAL_CABLE_NOT_FOUND][AUDIO_ROUTE_ROLE=input] x", "stale"],
  ["[VIRTUAL_CABLE_INPUT_MISSING] x", "endpoint_unavailable"],
  ["plain", "other"],
])("selection failure %s is %s", (text, kind) => {
  expect(selectFailureKind(text)).toBe(kind);
});

it("follows the install progress and ignores unknown stages and bad counts", () => {
  let progress = applyProgressEvent(IDLE_PROGRESS, { stage: "downloading", receivedBytes: 50, totalBytes: 200 });
  expect(progressPercent(progress)).toBe(25);
  progress = applyProgressEvent(progress, { stage: "downloading", receivedBytes: -1, totalBytes: 0 });
  expect(progress).toMatchObject({ receivedBytes: 50, totalBytes: 200 });
  expect(applyProgressEvent(progress, { stage: "finished" })).toBe(progress);
  progress = applyProgressEvent(progress, { stage: "installer_running" });
  expect(progressPercent(progress)).toBeNull();
});

it("connects only the one fitting cable by itself", () => {
  expect(autoConnectPick(inventory([candidate("a", "ready_unselected")]), null)?.instanceKey).toBe("a");
  expect(autoConnectPick(inventory([candidate("a", "ready_unselected"), candidate("b", "ready_unselected")]), null)).toBeNull();
  const own = candidate("b", "ready_unselected", { providerId: "vb_audio_cable" });
  expect(autoConnectPick(inventory([candidate("a", "ready_unselected"), own]), "vb_audio_cable")?.instanceKey).toBe("b");
  expect(autoConnectPick(inventory([candidate("a", "ready_unselected", { topology: "matrix_router" })]), null)).toBeNull();
});

it("selects a cable from a stale list after one refresh without an error", async () => {
  const selected: string[] = [];
  const kind = await selectWithStaleRetry(
    candidate("a", "ready_unselected"),
    async (chosen) => {
      selected.push(chosen.renderEndpoint?.id ?? "");
      if (chosen.renderEndpoint?.id === "r-a") throw new Error("[VIRTUAL_CABLE_OUTPUT_NOT_FOUND] The cable changed.");
    },
    async () => inventory([candidate("a", "ready_unselected", { renderEndpoint: { id: "r-new", name: "Play" } })]),
    (error) => String(error),
  );
  expect(kind).toBeNull();
  expect(selected).toEqual(["r-a", "r-new"]);
});

it("reports a stale cable that is gone after the refresh", async () => {
  const kind = await selectWithStaleRetry(
    candidate("a", "ready_unselected"),
    async () => {
      throw new Error("[VIRTUAL_CABLE_NOT_FOUND] gone");
    },
    async () => inventory([]),
    (error) => String(error),
  );
  expect(kind).toBe("stale");
});

it("counts an unknown signal outcome as a failed check", () => {
  expect(signalOutcomeOf({ outcome: "tone_detected" })).toBe("tone_detected");
  expect(signalOutcomeOf({ outcome: "weird" })).toBe("check_failed");
  expect(signalOutcomeOf(null)).toBe("check_failed");
});
