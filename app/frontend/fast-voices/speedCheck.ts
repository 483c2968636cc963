// The one-off Hyperlite speed check: while a Hyperlite voice runs live, it samples the voice's
// inference-time histogram for up to 2 s, judges whether the 95th percentile stays within 35 ms,
// and remembers the answer on this computer so that the check does not repeat needlessly.

export interface SpeedSample {
  inferences: number;
  bucketsMs: number[];
}

export interface SpeedResult {
  outcome: "ok" | "slow" | "inconclusive";
  samples: number;
  p50Ms: number | null;
  p95Ms: number | null;
}

export interface SpeedRecord {
  passed?: boolean;
  warnings?: number;
  dismissedForever?: boolean;
}

export const SPEED_RECORD_KEY = "kivo_hyperlite_speed_check_v1";
export const SPEED_LIMIT_MS = 35;
const WARMUP_INFERENCES = 8;
const MEASURED_INFERENCES = 40;
export const SAMPLE_EVERY_MS = 100;
export const SAMPLE_FOR_MS = 2_000;

function percentile(counts: readonly number[], total: number, p: number): number | null {
  if (total === 0) return null;
  const target = Math.ceil(p * total);
  let running = 0;
  for (let ms = 0; ms < counts.length; ms += 1) {
    running += counts[ms];
    if (running >= target) return ms;
  }
  return counts.length - 1;
}

export function evaluateSpeed(a: SpeedSample, b: SpeedSample): SpeedResult {
  const samples = Math.max(0, b.inferences - a.inferences);
  const length = Math.max(a.bucketsMs.length, b.bucketsMs.length);
  const counts: number[] = [];
  for (let ms = 0; ms < length; ms += 1) counts.push(Math.max(0, (b.bucketsMs[ms] ?? 0) - (a.bucketsMs[ms] ?? 0)));
  const total = counts.reduce((sum, count) => sum + count, 0);
  const p50Ms = percentile(counts, total, 0.5);
  const p95Ms = percentile(counts, total, 0.95);
  let outcome: SpeedResult["outcome"];
  if (samples < 20 || p95Ms === null) outcome = samples >= 5 && p95Ms !== null && p95Ms > SPEED_LIMIT_MS ? "slow" : "inconclusive";
  else outcome = p95Ms > SPEED_LIMIT_MS ? "slow" : "ok";
  return { outcome, samples, p50Ms, p95Ms };
}

export interface SamplingHost {
  now(): number;
  wait(ms: number): Promise<void>;
  sample(): Promise<SpeedSample>;
  // Whether the check's condition still holds (live listening with a Hyperlite voice).
  stillLive(): boolean;
}

// Samples as the check does; null when the condition ended before a result.
export async function sampleSpeed(host: SamplingHost): Promise<SpeedResult | null> {
  const start = host.now();
  const s0 = await host.sample();
  let baseline: SpeedSample | null = null;
  while (host.now() - start < SAMPLE_FOR_MS) {
    await host.wait(SAMPLE_EVERY_MS);
    if (host.now() - start >= SAMPLE_FOR_MS) break;
    if (!host.stillLive()) return null;
    const sample = await host.sample();
    if (!baseline) {
      if (sample.inferences - s0.inferences >= WARMUP_INFERENCES) baseline = sample;
    } else if (sample.inferences - baseline.inferences >= MEASURED_INFERENCES) {
      return evaluateSpeed(baseline, sample);
    }
  }
  if (!host.stillLive()) return null;
  return evaluateSpeed(baseline ?? s0, await host.sample());
}

export function readSpeedRecord(storage: Storage | undefined): SpeedRecord {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(SPEED_RECORD_KEY) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as SpeedRecord) : {};
  } catch {
    return {};
  }
}

export function writeSpeedRecord(storage: Storage | undefined, record: SpeedRecord): void {
  try {
    storage?.setItem(SPEED_RECORD_KEY, JSON.stringify(record));
  } catch {
    // the record only saves repeating the check
  }
}

export type SpeedTarget = "high_quality" | "effects";

export function speedTargetFor(gpuClass: string): SpeedTarget {
  return ["nvidia_rtx40_50", "nvidia_rtx20_30", "amd_discrete", "intel_arc", "apple"].includes(gpuClass) ? "high_quality" : "effects";
}

export interface SpeedCheckHost extends Omit<SamplingHost, "sample"> {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  storage: Storage | undefined;
  capture?(event: string, properties?: Record<string, unknown>): void;
  // Shows the warning; resolves with the user's answer.
  warn(target: SpeedTarget): Promise<SpeedTarget | "dont_show_again" | "dismissed">;
  openMode(target: SpeedTarget): void;
  gpuClassOf(name: string | null | undefined): string;
}

// The check for one window session; `run` does nothing after it has had a result.
export class HyperliteSpeedCheck {
  private ran = false;

  constructor(private readonly host: SpeedCheckHost) {}

  async run(): Promise<SpeedResult | null> {
    if (this.ran) return null;
    let enabled = false;
    try {
      const switches = (await this.host.invoke("get_audio_runtime_switches")) as { hyperliteSpeedCheck?: unknown } | null;
      enabled = switches?.hyperliteSpeedCheck === true;
    } catch {
      enabled = false;
    }
    const record = readSpeedRecord(this.host.storage);
    if (!enabled || this.ran || record.passed || record.dismissedForever) return null;
    this.ran = true;
    let result: SpeedResult | null;
    try {
      result = await sampleSpeed({
        now: () => this.host.now(),
        wait: (ms) => this.host.wait(ms),
        stillLive: () => this.host.stillLive(),
        sample: async () => {
          const raw = (await this.host.invoke("get_hyperlite_speed_sample")) as Partial<SpeedSample> | null;
          return {
            inferences: typeof raw?.inferences === "number" ? raw.inferences : 0,
            bucketsMs: Array.isArray(raw?.bucketsMs) ? raw.bucketsMs.map((count) => (typeof count === "number" ? count : 0)) : [],
          };
        },
      });
    } catch {
      result = null;
    }
    if (!result) {
      this.ran = false;
      return null;
    }
    const stored = readSpeedRecord(this.host.storage);
    if (result.outcome === "ok") stored.passed = true;
    if (result.outcome === "slow") stored.warnings = (stored.warnings ?? 0) + 1;
    writeSpeedRecord(this.host.storage, stored);
    let gpuClass = "unknown";
    try {
      const info = (await this.host.invoke("get_system_info")) as { gpuName?: string | null } | null;
      gpuClass = this.host.gpuClassOf(info?.gpuName);
    } catch {
      gpuClass = "unknown";
    }
    this.host.capture?.("hyperlite_speed_check_completed", {
      outcome: result.outcome,
      samples: result.samples,
      p50_ms: result.p50Ms,
      p95_ms: result.p95Ms,
      gpu_class: gpuClass,
    });
    if (result.outcome === "slow") {
      const target = speedTargetFor(gpuClass);
      const shown = { p95_ms: result.p95Ms, gpu_class: gpuClass, target };
      this.host.capture?.("hyperlite_speed_warning_shown", shown);
      void this.host.warn(target).then((action) => {
        this.host.capture?.("hyperlite_speed_warning_action", { ...shown, action });
        if (action === "dont_show_again") writeSpeedRecord(this.host.storage, { ...readSpeedRecord(this.host.storage), dismissedForever: true });
        else if (action !== "dismissed") this.host.openMode(action);
      });
    }
    return result;
  }
}
