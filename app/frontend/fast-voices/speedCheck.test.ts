import { describe, expect, it } from "vitest";
import { evaluateSpeed, HyperliteSpeedCheck, readSpeedRecord, sampleSpeed, SPEED_RECORD_KEY, type SpeedSample } from "./speedCheck";

// A histogram with `count` inferences at `ms` milliseconds each.
function at(ms: number, count: number): number[] {
  const buckets = new Array(ms + 1).fill(0);
  buckets[ms] = count;
  return buckets;
}

describe("speed evaluation", () => {
  it.each([
    { name: "p95 of exactly 35 ms is ok", b: { inferences: 40, bucketsMs: at(35, 40) }, outcome: "ok", p95: 35 },
    { name: "p95 above 35 ms is slow", b: { inferences: 40, bucketsMs: at(36, 40) }, outcome: "slow", p95: 36 },
    { name: "30 inferences in the 40 ms bucket", b: { inferences: 30, bucketsMs: at(40, 30) }, outcome: "slow", p95: 40 },
    { name: "4 inferences are inconclusive", b: { inferences: 4, bucketsMs: at(60, 4) }, outcome: "inconclusive", p95: 60 },
    { name: "few but slow inferences", b: { inferences: 6, bucketsMs: at(60, 6) }, outcome: "slow", p95: 60 },
    { name: "few fast inferences", b: { inferences: 10, bucketsMs: at(20, 10) }, outcome: "inconclusive", p95: 20 },
    { name: "nothing counted", b: { inferences: 30, bucketsMs: [] }, outcome: "inconclusive", p95: null },
  ])("$name", ({ b, outcome, p95 }) => {
    const result = evaluateSpeed({ inferences: 0, bucketsMs: [] }, b);
    expect(result.outcome).toBe(outcome);
    expect(result.p95Ms).toBe(p95);
  });

  it("counts only the inferences between the two samples", () => {
    const a = { inferences: 10, bucketsMs: at(80, 10) };
    const b = { inferences: 50, bucketsMs: [...at(80, 10).slice(0, 30), ...new Array(51).fill(0)].map((v, i) => (i === 30 ? 40 : i === 80 ? 10 : v)) };
    expect(evaluateSpeed(a, b)).toEqual({ outcome: "ok", samples: 40, p50Ms: 30, p95Ms: 30 });
  });
});

// A fake voice that runs `rate` inferences per 100 ms at `ms` milliseconds each.
function fakeVoice(rate: number, ms: number, liveUntilMs = Number.POSITIVE_INFINITY) {
  let now = 0;
  const calls: number[] = [];
  return {
    calls,
    host: {
      now: () => now,
      wait: async (step: number) => {
        now += step;
      },
      stillLive: () => now < liveUntilMs,
      sample: async (): Promise<SpeedSample> => {
        const inferences = Math.floor(now / 100) * rate;
        calls.push(inferences);
        return { inferences, bucketsMs: at(ms, inferences) };
      },
    },
  };
}

describe("speed sampling", () => {
  it("takes its baseline after 8 inferences and decides 40 after it", async () => {
    const voice = fakeVoice(4, 30);
    const result = await sampleSpeed(voice.host);
    expect(voice.calls).toEqual([0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48]);
    expect(result).toEqual({ outcome: "ok", samples: 40, p50Ms: 30, p95Ms: 30 });
  });

  it("fewer than 5 inferences in 2 s are inconclusive", async () => {
    const voice = fakeVoice(0, 30);
    expect((await sampleSpeed(voice.host))?.outcome).toBe("inconclusive");
  });

  it("leaving live listening ends without a result", async () => {
    expect(await sampleSpeed(fakeVoice(1, 60, 500).host)).toBeNull();
  });
});

class MemoryStorage {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

function check(rate: number, ms: number, options: { enabled?: boolean; answer?: string; liveUntilMs?: number; storage?: MemoryStorage } = {}) {
  const voice = fakeVoice(rate, ms, options.liveUntilMs);
  const storage = options.storage ?? new MemoryStorage();
  const events: string[] = [];
  const opened: string[] = [];
  let warnings = 0;
  const speed = new HyperliteSpeedCheck({
    ...voice.host,
    storage: storage as unknown as Storage,
    invoke: async (name) => {
      if (name === "get_audio_runtime_switches") return { hyperliteSpeedCheck: options.enabled ?? true };
      if (name === "get_system_info") return { gpuName: "NVIDIA GeForce RTX 3060" };
      return voice.host.sample();
    },
    capture: (event) => events.push(event),
    warn: async () => {
      warnings += 1;
      return (options.answer ?? "dismissed") as "dismissed";
    },
    openMode: (target) => opened.push(target),
    gpuClassOf: () => "nvidia_rtx20_30",
  });
  return { speed, storage, events, opened, warnings: () => warnings };
}

describe("Hyperlite speed check", () => {
  it("an ok outcome is remembered and the check never runs again", async () => {
    const first = check(4, 20);
    expect((await first.speed.run())?.outcome).toBe("ok");
    expect(readSpeedRecord(first.storage as unknown as Storage)).toEqual({ passed: true });
    const again = check(4, 60, { storage: first.storage });
    expect(await again.speed.run()).toBeNull();
    expect(again.events).toEqual([]);
  });

  it("a slow outcome warns; Don't show again stops the check for good", async () => {
    const first = check(4, 60, { answer: "dont_show_again" });
    expect((await first.speed.run())?.outcome).toBe("slow");
    await Promise.resolve();
    expect(first.warnings()).toBe(1);
    expect(first.events).toEqual(["hyperlite_speed_check_completed", "hyperlite_speed_warning_shown", "hyperlite_speed_warning_action"]);
    expect(JSON.parse(first.storage.values.get(SPEED_RECORD_KEY) ?? "{}")).toEqual({ warnings: 1, dismissedForever: true });
    expect(await check(4, 60, { storage: first.storage }).speed.run()).toBeNull();
  });

  it("the warning's action opens the suggested mode", async () => {
    const slow = check(4, 60, { answer: "high_quality" });
    await slow.speed.run();
    await Promise.resolve();
    expect(slow.opened).toEqual(["high_quality"]);
  });

  it("leaving listening stores nothing and allows another run", async () => {
    const left = check(1, 60, { liveUntilMs: 300 });
    expect(await left.speed.run()).toBeNull();
    expect(left.storage.values.size).toBe(0);
    expect(left.events).toEqual([]);
  });

  it.each([
    { name: "switch off", enabled: false },
  ])("does not run with the $name", async ({ enabled }) => {
    const off = check(4, 60, { enabled });
    expect(await off.speed.run()).toBeNull();
    expect(off.events).toEqual([]);
  });
});
