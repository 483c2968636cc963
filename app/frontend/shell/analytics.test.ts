import { describe, expect, it, vi } from "vitest";
import { AnalyticsClient, type AnalyticsHost, type OutgoingEvent, fetchTransport } from "./analytics";
import {
  fnv1a32,
  newLaunchId,
  outgoingProperties,
  recoveredSession,
  rvcErrorRate,
  sampleSegment,
  sanitiseSessionProperties,
  checkpointText,
} from "./analyticsRules";

const DAY_MS = 86_400_000;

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

interface Options {
  endpoint?: { host: string; key: string };
  nativeOptOut?: boolean;
  storedOptOut?: boolean;
}

function makeClient(options: Options = {}) {
  const storage = new MemoryStorage();
  if (options.storedOptOut) storage.setItem("kivo_telemetry_opt_out", "true");
  const sent: OutgoingEvent[] = [];
  const calls: string[] = [];
  const warn = vi.fn();
  const host: AnalyticsHost = {
    invoke: (name) => {
      calls.push(name);
      if (name === "get_machine_id") return Promise.reject(new Error("[MACHINE_ID_UNAVAILABLE] unknown"));
      if (name === "get_native_preferences") return Promise.resolve({ telemetryOptedOut: options.nativeOptOut === true });
      return Promise.reject(new Error("Command not found"));
    },
    storage,
    endpoint: options.endpoint ?? { host: "", key: "" },
    transport: async (_endpoint, events) => {
      sent.push(...events);
    },
    nowMs: () => 1_700_000_000_000,
    userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15",
    locale: () => "EN",
    appVersion: () => Promise.resolve("1.4.0"),
    warn,
  };
  return { client: new AnalyticsClient(host), sent, calls, warn, storage };
}

const LOCAL = { host: "http://127.0.0.1:9", key: "test-key" };
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("AnalyticsClient", () => {
  it("delivers events captured before start in order, the 101st dropping the first", async () => {
    const { client, sent } = makeClient({ endpoint: LOCAL });
    for (let index = 0; index < 101; index += 1) client.captureEvent("custom_event", { index });
    await client.start();
    await settle();
    expect(sent.map((event) => event.properties.index)).toEqual(Array.from({ length: 100 }, (_unused, index) => index + 1));
    expect(sent[0].properties).toMatchObject({
      app_product: "kivo_daze_desktop",
      app_locale: "en",
      os: "linux",
      app_version: "1.4.0",
      telemetry_budget_bucket: "core",
      telemetry_implementation: "desktop_baseline",
    });
  });

  it("adopts the native opt-out before anything is sent and never starts the service", async () => {
    const { client, sent, calls, storage } = makeClient({ endpoint: LOCAL, nativeOptOut: true });
    const heard = vi.fn();
    client.onOptOutChange(heard);
    client.captureEvent("app_launched");
    await client.start();
    client.captureEvent("ui_ready");
    await settle();
    expect(storage.getItem("kivo_telemetry_opt_out")).toBe("true");
    expect(heard).toHaveBeenCalledWith(true);
    expect(client.isLoaded()).toBe(false);
    expect(sent).toEqual([]);
    expect(calls).toContain("clear_remote_audio_defaults");
  });

  it("with an empty endpoint warns, keeps the events queued and loads no flags", async () => {
    const { client, sent, warn } = makeClient();
    client.captureEvent("app_launched");
    await client.start();
    await settle();
    expect(warn).toHaveBeenCalledOnce();
    expect(client.isLoaded()).toBe(false);
    expect(sent).toEqual([]);
    expect(client.featureFlag("desktop-dsp-scenes")).toBeUndefined();
    expect(await client.whenFlagsReady(1_000)).toBe(false);
  });

  it("counts section views every time but never sends them", async () => {
    const { client, sent } = makeClient({ endpoint: LOCAL });
    await client.start();
    client.captureEvent("section_viewed", { section: "lab" });
    client.captureEvent("section_viewed", { section: "lab" });
    await settle();
    expect(sent).toEqual([]);
    expect(client.counterValues().section_view_count).toBe(2);
    expect(client.counterValues().soundboard_play_count).toBe(0);
  });

  it("sends a reduced failure once per run for its stage and code", async () => {
    const { client, sent } = makeClient({ endpoint: LOCAL });
    await client.start();
    const failure = { failure_code: "disk_full", failure_stage: "download", path: "/home/someone/x" };
    client.captureEvent("tts_model_download_failed", failure);
    client.captureEvent("tts_model_download_failed", failure);
    client.captureEvent("tts_model_download_failed", { failure_code: "odd", failure_stage: "download" });
    await settle();
    expect(sent.map((event) => [event.properties.failure_code, event.properties.path])).toEqual([
      ["disk_full", undefined],
      ["unknown", undefined],
    ]);
  });

  it("sends a troubled hardware segment always, marked as an anomaly", async () => {
    const { client, sent } = makeClient({ endpoint: LOCAL });
    await client.start();
    client.captureEvent("hardware_voice_segment_summary", { rt_stalls: 1, voice_session_id: "s1" });
    await settle();
    expect(sent[0].properties).toMatchObject({ telemetry_sample_rate: 1, telemetry_sampling: "anomaly" });
  });

  it("drops everything while opted out and clears the queues when opting out", async () => {
    const { client, sent } = makeClient({ endpoint: LOCAL });
    client.captureEvent("app_launched");
    client.setOptedOut(true);
    await client.start();
    client.captureEvent("ui_ready");
    await settle();
    expect(sent).toEqual([]);
  });
});

describe("fetchTransport", () => {
  it("posts the batch with the key to the host's batch address and reports a refusal", async () => {
    const fetchImpl = vi.fn(async () => new Response("", { status: 200 }));
    await fetchTransport(fetchImpl as unknown as typeof fetch)(LOCAL, [{ event: "e", properties: {}, timestamp: "t" }]);
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:9/batch/");
    expect(JSON.parse(String(init.body))).toEqual({ api_key: "test-key", batch: [{ event: "e", properties: {}, timestamp: "t" }] });
    const refusing = vi.fn(async () => new Response("", { status: 503 }));
    await expect(fetchTransport(refusing as unknown as typeof fetch)(LOCAL, [])).rejects.toThrow("503");
  });
});

describe("rules", () => {
  it.each([
    [3, 997, 0.3],
    [0, 100, 0],
    [5, 0, 0],
    [1, 2, 33.33],
  ])("rvc error rate of %d errors and %d frames is %d", (errors, ok, want) => {
    expect(rvcErrorRate(errors, ok)).toBe(want);
  });

  it.each([
    { name: "a stall", segment: { rt_stalls: 1 }, want: "anomaly" },
    { name: "a capture reopen", segment: { end_reason: "capture_reopened" }, want: "anomaly" },
    { name: "a deadline-miss ratio above 5 %", segment: { deadline_miss_count: 6, processed_blocks: 100 }, want: "anomaly" },
    { name: "starvation on the dsp path", segment: { voice_engine: "dsp", primary_playback_starvation_gaps: 2 }, want: "anomaly" },
    { name: "starvation elsewhere", segment: { voice_engine: "rvc", primary_playback_starvation_gaps: 2 }, want: "sampled" },
  ])("$name", ({ segment, want }) => {
    const sampled = sampleSegment(segment, "machine", "session", 1);
    if (want === "anomaly") expect(sampled?.telemetry_sampling).toBe("anomaly");
    else expect(sampled?.telemetry_sampling ?? null).not.toBe("anomaly");
  });

  it("sends some healthy segments, marked with their rate, the same ones every time", () => {
    const picks = Array.from({ length: 2_000 }, (_unused, index) => sampleSegment({}, "machine", "session", index));
    const sent = picks.filter((pick) => pick !== null);
    expect(sent.length).toBeGreaterThan(0);
    expect(sent.length).toBeLessThan(picks.length / 4);
    expect(sent[0]).toEqual({ telemetry_sample_rate: 0.05, telemetry_sampling: "deterministic_healthy_segment" });
    const again = Array.from({ length: 2_000 }, (_unused, index) => sampleSegment({}, "machine", "session", index));
    expect(again).toEqual(picks);
  });

  it("hashes with 32-bit FNV-1a", () => {
    expect(fnv1a32("")).toBe(0x811c9dc5);
    expect(fnv1a32("a")).toBe(0xe40c292c);
    expect(fnv1a32("foobar")).toBe(0xbf9cf968);
  });

  it("makes a launch id of base-36 time and eight base-36 characters", () => {
    expect(newLaunchId(36 ** 3, () => 0.5)).toBe("1000-iiiiiiii");
  });

  it("removes page addresses from an event and its person properties", () => {
    const out = outgoingProperties(
      "desktop_feature_step",
      { $current_url: "kivo://x", $set: { $pathname: "/", gpu_class: "other" } },
      { locale: "de", appVersion: "1.4.0", os: "linux", identified: true },
    );
    expect(out.$current_url).toBeUndefined();
    expect(out.$set).toEqual({ gpu_class: "other" });
    expect(out).toMatchObject({ identity_contract_version: 1, telemetry_implementation: "desktop_product_v1" });
  });
});

describe("app session checkpoints", () => {
  const now = 2_000_000_000_000;
  const stored = (savedAgoMs: number, launchId = "earlier") =>
    checkpointText({ version: 1, launch_id: launchId, saved_at: now - savedAgoMs, app_version: "1.3.9", properties: { duration_seconds: 120.4 } });

  it.each([
    { name: "another launch's checkpoint of 13 days", text: stored(13 * DAY_MS), want: true },
    { name: "one of 15 days", text: stored(15 * DAY_MS), want: false },
    { name: "this launch's own", text: stored(1_000, "now"), want: false },
    { name: "an unreadable one", text: "{", want: false },
  ])("$name is recovered: $want", ({ text, want }) => {
    const recovered = recoveredSession(text, "now", now);
    if (want) expect(recovered).toEqual({ duration_seconds: 120, recovered: true, session_app_version: "1.3.9" });
    else expect(recovered).toBeNull();
  });

  it("keeps only safe keys and values", () => {
    expect(
      sanitiseSessionProperties({
        ok_flag: true,
        count: -5,
        big: 5e12,
        Bad_Key: 1,
        label: "hq-1.0",
        spaced: "a b",
        sections: ["voice", "lab", "no good"],
        nested: { a: 1 },
      }),
    ).toEqual({ ok_flag: true, count: 0, big: 1_000_000_000, label: "hq-1.0", sections: ["voice", "lab"] });
  });

  it("refuses a checkpoint over 8,192 characters", () => {
    const properties = Object.fromEntries(Array.from({ length: 60 }, (_unused, index) => [`key_${index}`, "x".repeat(64)]));
    expect(checkpointText({ version: 1, launch_id: "l", saved_at: 0, app_version: "1.4.0", properties })).not.toBeNull();
    const longer = Object.fromEntries(Array.from({ length: 64 }, (_unused, index) => [`key_${"k".repeat(50)}_${index}`, Array(32).fill("y".repeat(64))]));
    expect(checkpointText({ version: 1, launch_id: "l", saved_at: 0, app_version: "1.4.0", properties: longer })).toBeNull();
  });
});
