import { describe, expect, it } from "vitest";
import type { ToastInput } from "../shell/toasts";
import { AutomaticAdjustment, sliceKind, sliceP95 } from "./autoAdjust";
import type { ProcessingStatus } from "./processingStatus";
import type { ResponseConfig } from "./responseModes";

function harness(start: ResponseConfig = { blockSize: 4096, extraSamples: 4096, crossfadeSize: 2048 }) {
  let now = 0;
  let config = { ...start };
  const toasts: ToastInput[] = [];
  const applied: ResponseConfig[] = [];
  const events: string[] = [];
  const auto = new AutomaticAdjustment({
    now: () => now,
    currentConfig: () => config,
    applyAuto: async (next) => {
      applied.push(next);
      config = { ...next };
    },
    addToast: (input) => {
      toasts.push(input);
      return String(toasts.length);
    },
    translate: (key, values) => (values?.mode ? `${key}:${values.mode}` : key),
    setJitterOff: async () => undefined,
    showHyperlite: () => events.push("hyperlite"),
    showEffects: () => events.push("effects"),
    capture: (event) => events.push(event),
  });
  return {
    auto,
    toasts,
    applied,
    events,
    config: () => config,
    advance: (ms: number) => {
      now += ms;
    },
    get now() {
      return now;
    },
  };
}

const hq: ProcessingStatus = { modelLoaded: true, audioRunning: true, hyperliteActive: false };
const BOUNDS = [50, 80, 100, 150];
// One second of voiced load in the "over" bucket (p95 150 %).
const overLoad = (second: number) => [0, 0, 0, second * 10];

describe("automatic stepping", () => {
  it("steps at most three times, at least 30 s apart, and Undo restores the exact values", async () => {
    const h = harness();
    const switches = { autoBlockMode: "automatic" };
    const stepTimes: number[] = [];
    for (let second = 0; second < 200; second += 1) {
      const before = h.applied.length;
      await h.auto.offer({ ...hq, voicedLoadBuckets: overLoad(second), voicedLoadBoundsPct: BOUNDS }, switches);
      if (h.applied.length > before) stepTimes.push(h.now);
      h.advance(1000);
    }
    expect(h.auto.stepCount).toBe(3);
    expect(h.applied.map((config) => config.blockSize)).toEqual([6144, 8192, 10240]);
    for (let index = 1; index < stepTimes.length; index += 1) expect(stepTimes[index] - stepTimes[index - 1]).toBeGreaterThanOrEqual(30_000);
    const notice = h.toasts[h.toasts.length - 1];
    expect(notice.message).toBe("aiVoicesTab.auto.notice:aiVoicesTab.modes.moreStability");
    notice.action?.();
    notice.action?.();
    await Promise.resolve();
    expect(h.applied.slice(3)).toEqual([{ blockSize: 8192, extraSamples: 4096, crossfadeSize: 4096 }]);
  });

  it("a manual change locks the detectors for the session", async () => {
    const h = harness();
    h.auto.lockForSession();
    for (let second = 0; second < 60; second += 1) {
      await h.auto.offer({ ...hq, voicedLoadBuckets: overLoad(second), voicedLoadBoundsPct: BOUNDS }, { autoBlockMode: "automatic" });
      h.advance(1000);
    }
    expect(h.applied).toEqual([]);
  });

  it.each([
    { counts: [0, 0], want: null },
    { counts: [10, 0, 0, 0], want: 50 },
    { counts: [0, 19, 1, 0], want: 80 },
    { counts: [0, 0, 0, 0, 5], want: 999 },
  ])("p95 of $counts is $want", ({ counts, want }) => {
    expect(sliceP95(counts, BOUNDS)).toBe(want);
  });

  it.each([
    [101, "over"],
    [100, "near"],
    [80, "ok"],
  ] as const)("a p95 of %d %% is %s", (p95, want) => {
    expect(sliceKind(p95)).toBe(want);
  });
});

describe("ask-first suggestion", () => {
  // Half the blocks miss their deadline.
  const struggling = (second: number): ProcessingStatus => ({ ...hq, completedBlocks: second * 10, deadlineMissCount: second * 5 });

  it("an unanswered prompt expires after 45 s and none follows", async () => {
    const h = harness();
    const switches = { autoBlockMode: "ask" };
    let second = 0;
    for (; second < 20 && h.toasts.length === 0; second += 1) {
      await h.auto.offer(struggling(second), switches);
      h.advance(1000);
    }
    expect(h.toasts.map((toast) => toast.message)).toEqual(["aiVoicesTab.auto.stepUpPrompt"]);
    expect(h.auto.isPromptPending).toBe(true);
    h.advance(43_000);
    expect(h.auto.shouldPoll()).toBe(false);
    h.advance(2_000);
    expect(h.auto.shouldPoll()).toBe(true);
    expect(h.auto.isLocked).toBe(true);
    for (; second < 200; second += 1) {
      await h.auto.offer(struggling(second), switches);
      h.advance(1000);
    }
    expect(h.toasts).toHaveLength(1);
    expect(h.applied).toEqual([]);
  });

  it("Switch steps to the smoother mode; at the smoothest a deadline trigger suggests another engine", async () => {
    const h = harness();
    const switches = { autoBlockMode: "ask" };
    for (let second = 0; second < 20 && h.toasts.length === 0; second += 1) {
      await h.auto.offer(struggling(second), switches);
      h.advance(1000);
    }
    h.toasts[0].action?.();
    await Promise.resolve();
    expect(h.applied).toEqual([{ blockSize: 6144, extraSamples: 4096, crossfadeSize: 4096 }]);
    const smoothest = harness({ blockSize: 16384, extraSamples: 4096, crossfadeSize: 2048 });
    for (let second = 0; second < 20 && smoothest.toasts.length === 0; second += 1) {
      await smoothest.auto.offer(struggling(second), switches);
      smoothest.advance(1000);
    }
    expect(smoothest.toasts.map((toast) => toast.message)).toEqual(["aiVoicesTab.auto.enginePrompt"]);
    smoothest.toasts[0].secondaryAction?.();
    expect(smoothest.events).toContain("effects");
    expect(smoothest.auto.isLocked).toBe(true);
  });

  it("nothing is asked while the switch is off", async () => {
    const h = harness();
    for (let second = 0; second < 60; second += 1) {
      await h.auto.offer(struggling(second), { autoBlockMode: "off" });
      h.advance(1000);
    }
    expect(h.toasts).toEqual([]);
  });
});

describe("audio buffer revert suggestion", () => {
  it("offers Classic once after two minutes of gaps on the default buffer", async () => {
    const h = harness();
    const switches = { jitterMode: "conservative", jitterModeSource: "builtin_default", autoBlockMode: "off" };
    for (let second = 0; second < 300; second += 1) {
      if (!h.auto.isPromptPending) await h.auto.offer({ ...hq, completedBlocks: second * 10, primaryPlaybackStarvationGaps: second / 5 }, switches);
      else h.toasts[0].secondaryAction?.();
      h.advance(1000);
    }
    expect(h.toasts.map((toast) => toast.message)).toEqual(["aiVoicesTab.auto.revertPrompt"]);
    expect(h.events).toEqual(["audio_buffer_revert_suggested", "audio_buffer_revert_declined"]);
  });
});
