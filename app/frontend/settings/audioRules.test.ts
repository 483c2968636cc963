import { describe, expect, it } from "vitest";
import {
  ClippingIndicator,
  autoLevelValue,
  denoiserNote,
  denoiserOptions,
  readNoiseStatus,
  runAutoLevel,
  shownBackend,
  silenceThresholdPercent,
} from "./audioRules";

describe("auto level", () => {
  it("gives 140 % for rms 0.05 and peak 0.5 at 100 %", () => {
    expect(autoLevelValue(100, Array(10).fill(0.05), 0.5)).toBe(140);
  });

  it("needs five readings and clamps to 5..300", () => {
    expect(autoLevelValue(100, Array(4).fill(0.05), 0.5)).toBeNull();
    expect(autoLevelValue(100, Array(5).fill(0.0001), 0.0002)).toBe(300);
    expect(autoLevelValue(5, Array(5).fill(0.9), 1)).toBe(5);
  });

  const run = (readings: Array<{ rms: number; peak: number } | Error>, start: number) => {
    let value = start;
    const applied: number[] = [];
    let index = 0;
    return runAutoLevel({
      read: async () => {
        const next = readings[Math.min(index++, readings.length - 1)];
        if (next instanceof Error) throw next;
        return { ...next, peakDbfs: 0, clipping: false };
      },
      sleep: async () => {},
      current: () => value,
      apply: (next) => {
        value = next;
        applied.push(next);
      },
      progress: () => {},
    }).then((outcome) => ({ outcome, applied }));
  };

  it("raises a gain of 0 to 100 for the measurement and puts 0 back without speech", async () => {
    const { outcome, applied } = await run([{ rms: 0, peak: 0 }], 0);
    expect(outcome).toEqual({ kind: "no_speech" });
    expect(applied).toEqual([100, 0]);
  });

  it("measures at the raised gain and applies the result", async () => {
    const { outcome, applied } = await run([{ rms: 0.05, peak: 0.5 }], 0);
    expect(outcome).toEqual({ kind: "applied", value: 140, previous: 0 });
    expect(applied).toEqual([100, 140]);
  });

  it("puts 0 back when a reading fails", async () => {
    const { outcome, applied } = await run([new Error("x")], 0);
    expect(outcome).toEqual({ kind: "failed" });
    expect(applied).toEqual([100, 0]);
  });
});

describe("clipping indicator", () => {
  it.each([
    { name: "two clipping readings stay off", readings: [true, true], want: false },
    { name: "three clipping readings turn it on", readings: [true, true, true], want: true },
    { name: "nine clear readings keep it on", readings: [true, true, true, ...Array(9).fill(false)], want: true },
    { name: "ten clear readings turn it off", readings: [true, true, true, ...Array(10).fill(false)], want: false },
    { name: "a clear reading resets the count", readings: [true, true, false, true], want: false },
  ])("$name", ({ readings, want }) => {
    const indicator = new ClippingIndicator();
    let state = false;
    for (const reading of readings) state = indicator.offer(reading);
    expect(state).toBe(want);
  });
});

describe("denoiser", () => {
  it("offers WebRTC when it is missing but not Maxine", () => {
    const status = readNoiseStatus({ webrtc_available: false, maxineAvailable: false });
    const options = denoiserOptions(status);
    expect(options.find((o) => o.value === "webrtc")).toEqual({ value: "webrtc", labelKey: "settings.cleanupModeWebrtcUnavailable", disabled: false });
    expect(options.find((o) => o.value === "nvidia_maxine")).toEqual({
      value: "nvidia_maxine",
      labelKey: "settings.cleanupModeMaxineUnavailable",
      disabled: true,
    });
    expect(options.map((o) => o.value)).not.toContain("off");
    expect(shownBackend("off")).toBe("rnnoise");
  });

  it("reads snake and camel keys with their defaults", () => {
    expect(readNoiseStatus({ active_backend: "webrtc", fallbackReason: "maxine_not_linked" })).toMatchObject({
      activeBackend: "webrtc",
      fallbackReason: "maxine_not_linked",
      preferredBackend: "rnnoise",
      neuralDenoiseEnabled: false,
    });
  });

  it("names the reason, else the available denoisers", () => {
    const t = (key: string) => key;
    expect(denoiserNote(readNoiseStatus({ fallback_reason: "webrtc_not_compiled" }), t)).toBe("settings.denoiseReason.webrtcNotCompiled");
    expect(denoiserNote(readNoiseStatus({ fallback_reason: "odd_reason" }), t)).toBe("odd_reason");
    expect(denoiserNote(readNoiseStatus({ webrtc_available: true, rnnoise_available: true }), t)).toBe("settings.cleanupAvailable: WebRTC, RNNoise");
    expect(denoiserNote(readNoiseStatus({}), t)).toBe("settings.cleanupAvailable: settings.none");
  });

  it("shows a threshold of 0.0003 as 0.03", () => {
    expect(silenceThresholdPercent(0.0003)).toBe("0.03");
  });
});
