import { describe, expect, it, vi } from "vitest";
import { ErrorShownTracker, ToastStore, type Timers, insertToast, lookUpError, toastView, type Toast } from "./toasts";

// Renders a key with its values so a test sees which catalogue key was chosen.
const translate = (key: string, values?: Record<string, string>) => (values ? `${key} ${JSON.stringify(values)}` : key);

class ManualTimers implements Timers {
  private nowMs = 0;
  private pending: Array<{ at: number; callback: () => void; handle: number }> = [];
  private next = 0;

  setTimeout(callback: () => void, ms: number): unknown {
    this.next += 1;
    this.pending.push({ at: this.nowMs + ms, callback, handle: this.next });
    return this.next;
  }

  clearTimeout(handle: unknown): void {
    this.pending = this.pending.filter((timer) => timer.handle !== handle);
  }

  advance(ms: number): void {
    this.nowMs += ms;
    const due = this.pending.filter((timer) => timer.at <= this.nowMs);
    this.pending = this.pending.filter((timer) => timer.at > this.nowMs);
    for (const timer of due) timer.callback();
  }

  count(): number {
    return this.pending.length;
  }
}

function toast(id: string, message: string, type: Toast["type"] = "error"): Toast {
  return { id, type, message };
}

describe("insertToast", () => {
  it.each([
    {
      name: "three identical errors leave one",
      steps: ["a", "a", "a"],
      want: ["t3"],
    },
    {
      name: "four different errors leave the newest three",
      steps: ["a", "b", "c", "d"],
      want: ["t2", "t3", "t4"],
    },
    {
      name: "a repeat moves to the end and keeps the others",
      steps: ["a", "b", "a"],
      want: ["t2", "t3"],
    },
  ])("$name", ({ steps, want }) => {
    let list: Toast[] = [];
    steps.forEach((message, index) => {
      list = insertToast(list, toast(`t${index + 1}`, message));
    });
    expect(list.map((item) => item.id)).toEqual(want);
  });

  it("keeps a warning and an error with the same message apart", () => {
    const list = insertToast([toast("t1", "same", "warning")], toast("t2", "same"));
    expect(list.map((item) => item.id)).toEqual(["t1", "t2"]);
  });
});

describe("lookUpError", () => {
  it.each([
    {
      name: "a mapped monitor code",
      text: "[MONITOR_OPEN_FAILED] Could not open the output stream.",
      want: { titleKey: "errorToast.monitorOpenFailedTitle", descriptionKey: "errorToast.monitorOpenFailedDesc" },
    },
    {
      name: "a code behind the error object's colon",
      text: "Error: [AUDIO_ROUTE_BUSY] Busy.",
      want: { titleKey: "errorToast.routeBusyTitle" },
    },
    {
      name: "the monitor time-out's own description",
      text: "[MONITOR_TIMEOUT] x",
      want: { titleKey: "errorToast.monitorStartTimeoutTitle", descriptionKey: "errorToast.monitorTimeoutDesc" },
    },
    {
      name: "the monitor's microphone code",
      text: "[MONITOR_AUDIO_START_FAILED] x",
      want: { titleKey: "errorToast.audioNotReadyTitle", descriptionKey: "errorToast.monitorMicStartFailedDesc" },
    },
    { name: "an unmapped monitor code", text: "[MONITOR_SOMETHING_NEW] Permission denied by the device.", want: null },
    { name: "an unmapped device code in the middle", text: "Failed: see [AUDIO_DEVICE_GONE]", want: null },
    {
      name: "a sentence holding a text row",
      text: "Start failed: no input device available on this machine",
      want: { titleKey: "errorToast.noMicrophoneTitle", actionLabelKey: "settings.refreshDevices" },
    },
    {
      name: "a code word without brackets",
      text: "stream refused: MONITOR_DEVICE_REQUIRED",
      want: { titleKey: "errorToast.noSpeakersTitle", descriptionKey: "errorToast.noSpeakersDesc" },
    },
    {
      name: "the first text row in table order",
      text: "Unknown error: File not found",
      want: { titleKey: "errorToast.modelMissingTitle" },
    },
    {
      name: "disk full with both sizes",
      text: "[DOWNLOAD_DISK_FULL][DISK_FREE_UP_BYTES=1610612736][DISK_SIZE_BYTES=500000000] Free some space.",
      want: {
        titleKey: "errorToast.diskFullTitle",
        descriptionKey: "errorToast.diskFullDesc",
        values: { freeUp: "1.5 GB", size: "477 MB" },
      },
    },
    {
      name: "disk full with one size",
      text: "[DOWNLOAD_DISK_FULL][DISK_SIZE_BYTES=500000000] Free some space.",
      want: { titleKey: "errorToast.diskFullTitle", descriptionKey: "errorToast.diskFullUnknownDesc" },
    },
    { name: "an unknown sentence", text: "The model went away.", want: null },
  ])("$name", ({ text, want }) => {
    const found = lookUpError(text);
    if (want === null) expect(found).toBeNull();
    else expect(found).toMatchObject(want);
  });
});

describe("toastView", () => {
  it.each([
    {
      name: "a mapped code shows the catalogue, not the native sentence",
      toast: { type: "error" as const, message: "[MONITOR_OPEN_FAILED] Native." },
      want: { title: "errorToast.monitorOpenFailedTitle", message: "errorToast.monitorOpenFailedDesc", actionLabel: null },
    },
    {
      name: "an unmapped code shows the sentence without code or annotations",
      toast: { type: "error" as const, message: "[MONITOR_NEW][ERROR_DETAIL=x] The headphones left." },
      want: { title: "errorToast.types.error", message: "The headphones left.", actionLabel: null },
    },
    {
      name: "a catalogue label without an action still shows a button",
      toast: { type: "error" as const, message: "Oops: No input device available" },
      want: { title: "errorToast.noMicrophoneTitle", actionLabel: "settings.refreshDevices" },
    },
    {
      name: "the caller's label wins",
      toast: { type: "error" as const, message: "Models not loaded", action: () => {}, actionLabel: "Pick one" },
      want: { actionLabel: "Pick one" },
    },
    {
      name: "a warning is never looked up",
      toast: { type: "warning" as const, message: "Models not loaded" },
      want: { title: "errorToast.types.warning", message: "Models not loaded", actionLabel: null },
    },
    {
      name: "a second button needs both its label and its handler",
      toast: { type: "info" as const, message: "x", secondaryActionLabel: "Later" },
      want: { secondaryActionLabel: null },
    },
  ])("$name", ({ toast: input, want }) => {
    expect(toastView(input, translate)).toMatchObject(want);
  });
});

describe("ErrorShownTracker", () => {
  it("reports a code once in ten minutes, and again for another detail or after the interval", () => {
    let now = 0;
    const capture = vi.fn();
    const tracker = new ErrorShownTracker(capture, () => now);
    tracker.report("[AUDIO_ROUTE_BUSY] Busy.", "toast");
    now = 599_999;
    tracker.report("[AUDIO_ROUTE_BUSY] Busy again.", "toast");
    tracker.report("[AUDIO_ROUTE_BUSY][ERROR_DETAIL=device_lost] Lost.", "dialog");
    now = 600_000;
    tracker.report("[AUDIO_ROUTE_BUSY] Busy.", "toast");
    tracker.report("No code here.", "toast");
    expect(capture.mock.calls).toEqual([
      ["error_shown", { code: "AUDIO_ROUTE_BUSY", surface: "toast" }],
      ["error_shown", { code: "AUDIO_ROUTE_BUSY", surface: "dialog", error_detail: "device_lost" }],
      ["error_shown", { code: "AUDIO_ROUTE_BUSY", surface: "toast" }],
    ]);
  });

  it("stops tracking new codes at 200 keys but still repeats known ones", () => {
    let now = 0;
    const capture = vi.fn();
    const tracker = new ErrorShownTracker(capture, () => now);
    for (let index = 0; index < 200; index += 1) tracker.report(`[CODE_${index}] x`, "other");
    tracker.report("[CODE_NEW] x", "other");
    expect(capture).toHaveBeenCalledTimes(200);
    now = 600_000;
    tracker.report("[CODE_0] x", "other");
    expect(capture).toHaveBeenCalledTimes(201);
  });
});

describe("ToastStore", () => {
  function makeStore() {
    const timers = new ManualTimers();
    const report = vi.fn();
    const sounds: string[] = [];
    const store = new ToastStore({ report }, (cue) => sounds.push(cue), timers);
    return { store, timers, report, sounds };
  }

  it("numbers toasts, reports only errors and plays the error and success cues", () => {
    const { store, report, sounds } = makeStore();
    expect(store.showError("[AUDIO_ROUTE_BUSY] Busy.")).toBe("toast-1");
    expect(store.showWarning("careful")).toBe("toast-2");
    expect(store.showSuccess("done")).toBe("toast-3");
    store.showInfo("fyi");
    expect(report.mock.calls).toEqual([["[AUDIO_ROUTE_BUSY] Busy.", "toast"]]);
    expect(sounds).toEqual(["error", "success"]);
    expect(store.list().map((item) => item.id)).toEqual(["toast-2", "toast-3", "toast-4"]);
  });

  it("closes a timed toast when its duration has passed, running onClose", () => {
    const { store, timers } = makeStore();
    const onClose = vi.fn();
    store.addToast({ type: "info", message: "x", duration: 3_000, onClose });
    timers.advance(2_999);
    expect(store.list()).toHaveLength(1);
    timers.advance(1);
    expect(store.list()).toHaveLength(0);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("keeps a toast of duration 0 until dismissed; its action does not run onClose", () => {
    const { store, timers } = makeStore();
    const onClose = vi.fn();
    const action = vi.fn();
    const kept = store.addToast({ type: "error", message: "a", duration: 0, onClose, action });
    const dismissed = store.addToast({ type: "error", message: "b", duration: 0, onClose });
    timers.advance(1_000_000);
    expect(store.list()).toHaveLength(2);
    store.pressAction(kept);
    expect(action).toHaveBeenCalledOnce();
    expect(onClose).not.toHaveBeenCalled();
    store.dismissToast(dismissed);
    expect(onClose).toHaveBeenCalledOnce();
    expect(store.list()).toHaveLength(0);
  });

  it("stops the timer of a toast that a newer one pushed out", () => {
    const { store, timers } = makeStore();
    const onClose = vi.fn();
    store.addToast({ type: "info", message: "old", duration: 5_000, onClose });
    for (const message of ["b", "c", "d"]) store.addToast({ type: "info", message });
    expect(timers.count()).toBe(0);
    timers.advance(5_000);
    expect(onClose).not.toHaveBeenCalled();
  });
});
