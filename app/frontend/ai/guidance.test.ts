import { describe, expect, it } from "vitest";
import { cardGuidance, comparePaths, FreshnessTracker, headlineKey } from "./processingStatus";
import { modeById } from "./responseModes";
import { ClippingTracker, ResponseGuidanceTracker, widgetHeadlineKey } from "./voiceResponse";

const running = { modelLoaded: true, audioRunning: true, chunkWindowMs: 128, blockSizeSamples: 6144, extraSamples: 4096, crossfadeSize: 4096 };

describe("voice response widget guidance", () => {
  // Each reading adds 10 blocks a second; `ratio` is smoothed time over the chunk window.
  function run(tracker: ResponseGuidanceTracker, ratios: number[], start = 0) {
    return ratios.map((ratio, index) =>
      tracker.offer({ ...running, completedBlocks: (start + index + 1) * 10, smoothedProcessingMs: ratio * 128 }, (start + index) * 1000, modeById("balanced"))
        .guidance,
    );
  }

  it("a single limited reading after a stable run changes nothing; two in a row do", () => {
    const tracker = new ResponseGuidanceTracker();
    expect(run(tracker, [0.7, 0.7, 0.7, 0.7])).toEqual(["checking", "checking", "stable", "stable"]);
    expect(run(tracker, [0.85, 0.7], 4)).toEqual(["stable", "stable"]);
    expect(run(tracker, [0.85, 0.85], 6)).toEqual(["stable", "limited"]);
  });

  it("a better guidance needs three readings in a row", () => {
    const tracker = new ResponseGuidanceTracker();
    run(tracker, [1.2, 1.2, 1.2]);
    expect(tracker.result.guidance).toBe("behind");
    expect(tracker.result.recommendation?.id).toBe("stable");
    expect(run(tracker, [0.7, 0.7, 0.7], 3)).toEqual(["behind", "behind", "stable"]);
  });

  it("forgets its history without a model or audio", () => {
    const tracker = new ResponseGuidanceTracker();
    run(tracker, [1.2, 1.2, 1.2]);
    expect(tracker.offer({ ...running, audioRunning: false }, 5000, null).guidance).toBe("idle");
    expect(tracker.offer({ ...running, completedBlocks: 5 }, 6000, null).guidance).toBe("checking");
  });

  it.each([
    { name: "starvation on both paths", delta: { primary: 2, monitor: 1 }, path: "both", headline: "starvedBoth" },
    { name: "starvation on the monitor", delta: { primary: 0, monitor: 3 }, path: "monitor", headline: "starvedMonitor" },
  ])("$name", ({ delta, path, headline }) => {
    const tracker = new ResponseGuidanceTracker();
    const reading = (blocks: number, underruns: { primary: number; monitor: number }, at: number) =>
      tracker.offer(
        {
          ...running,
          completedBlocks: blocks,
          smoothedProcessingMs: 40,
          primaryPlaybackActive: true,
          monitorPlaybackActive: true,
          primaryPlaybackUnderrunCallbacks: underruns.primary,
          primaryPlaybackStarvedFrames: underruns.primary * 100,
          monitorPlaybackUnderrunCallbacks: underruns.monitor,
          monitorPlaybackStarvedFrames: underruns.monitor * 100,
        },
        at,
        modeById("balanced"),
      );
    reading(1, { primary: 0, monitor: 0 }, 0);
    const result = reading(30, delta, 1000);
    expect(result.reason).toBe("playback_starvation");
    expect(result.path).toBe(path);
    expect(widgetHeadlineKey(result)).toBe(`aiVoicesTab.widget.${headline}`);
  });

  it("clipping turns on after 2 readings and off after 4 clear ones", () => {
    const clip = new ClippingTracker();
    expect([true, false, true, true, false, false, false, false].map((value) => clip.offer(value))).toEqual([
      false, false, false, true, true, true, true, false,
    ]);
  });
});

describe("Daze AI processing card", () => {
  it.each([
    { name: "no reading yet", status: null, fresh: false, headline: "splash.loading", guide: "guideDefault" },
    { name: "recovering", status: { ...running, recoveryPhase: "restarting_worker" }, fresh: true, headline: "aiVoicesTab.processing.recovering", guide: "checkingText" },
    { name: "audio off", status: { ...running, audioRunning: false }, fresh: false, headline: "aiVoicesTab.processing.start", guide: "guideStart" },
    { name: "not fresh", status: running, fresh: false, headline: "aiVoicesTab.processing.speak", guide: "guideSpeak" },
    { name: "behind", status: { ...running, completedBlocks: 40, health: "behind" }, fresh: true, headline: "aiVoicesTab.processing.behind", guide: "behindText", offer: "stable" },
    {
      name: "room to respond faster",
      status: { ...running, completedBlocks: 40, health: "stable", deadlineMissCount: 0, processingHeadroomMs: 45 },
      fresh: true,
      headline: "aiVoicesTab.processing.stable",
      guide: "headroomText",
      offer: "responsive",
    },
    { name: "stable without headroom", status: { ...running, completedBlocks: 40, health: "stable", processingHeadroomMs: 20 }, fresh: true, headline: "aiVoicesTab.processing.stable", guide: "reliableText" },
  ])("$name", ({ status, fresh, headline, guide, offer }) => {
    expect(headlineKey(status, fresh)).toBe(headline);
    const guidance = cardGuidance(status, fresh);
    expect(guidance.textKey).toBe(`aiVoicesTab.processing.${guide}`);
    expect(guidance.offer?.id).toBe(offer);
  });

  it("a reading is fresh only while the block count keeps changing", () => {
    const tracker = new FreshnessTracker();
    expect(tracker.isFresh({ ...running, completedBlocks: 3 }, 0)).toBe(true);
    expect(tracker.isFresh({ ...running, completedBlocks: 3 }, 2000)).toBe(true);
    expect(tracker.isFresh({ ...running, completedBlocks: 3 }, 2001)).toBe(false);
    expect(tracker.isFresh({ ...running, completedBlocks: 4 }, 2500)).toBe(true);
  });

  it.each([
    { name: "hear yourself slower", primary: 80, monitor: 200, want: "monitor_slower" },
    { name: "output slower", primary: 200, monitor: 80, want: "primary_slower" },
    { name: "within the threshold", primary: 100, monitor: 120, want: "similar" },
  ])("$name", ({ primary, monitor, want }) => {
    const estimate = (typicalMs: number) => ({ typicalMs, minimumMs: typicalMs - 10, maximumMs: typicalMs + 10, coverage: 0.9, measuredBlocks: 30 });
    expect(comparePaths(estimate(primary), estimate(monitor))).toBe(want);
  });
});
