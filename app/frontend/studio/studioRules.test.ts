import { describe, expect, it } from "vitest";
import { VoiceLoadQueue, clock, conversionFailureCode, conversionRequest, cropRanges, pitchText, waveformLines } from "./studioRules";
import { StudioSession } from "./studioSession";

function loader(fail: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const settled: Array<[string, boolean, string | null]> = [];
  const gates = new Map<string, () => void>();
  const queue = new VoiceLoadQueue({
    invoke: async (name, args) => {
      if (name === "check_models_status") return { ready: true };
      if (name !== "activate_rvc_voice") return null;
      const id = String(args?.id);
      calls.push(id);
      await new Promise<void>((resolve) => gates.set(id, resolve));
      if (fail[id]) throw fail[id];
      return null;
    },
    translate: (key, values) => `${key} ${values?.error ?? ""}`.trim(),
    capture: () => undefined,
    settled: (id, loaded, error) => settled.push([id, loaded, error]),
  });
  const finish = async (id: string) => {
    for (let i = 0; i < 20 && !gates.has(id); i += 1) await Promise.resolve();
    gates.get(id)!();
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  };
  return { queue, calls, settled, finish };
}

describe("studio voice loading", () => {
  it("loads A then C when B and C are chosen while A loads, and hides A's failure", async () => {
    const { queue, calls, settled, finish } = loader({ A: "[WORKER_EXITED] gone" });
    queue.choose("A");
    queue.choose("B");
    queue.choose("C");
    await finish("A");
    await finish("C");
    expect(calls).toEqual(["A", "C"]);
    expect(settled).toEqual([["C", true, null]]);
  });

  it("shows a failure when nothing newer waits", async () => {
    const { queue, settled, finish } = loader({ A: "model file broken" });
    queue.choose("A");
    await finish("A");
    expect(settled).toEqual([["A", false, "studio.failedToLoad model file broken"]]);
  });

  it("reports a superseded load without a message", async () => {
    const { queue, settled, finish } = loader({ A: "[VOICE_ACTIVATION_CANCELLED] replaced" });
    queue.choose("A");
    await finish("A");
    expect(settled).toEqual([["A", false, null]]);
  });

  it("choosing the loading id again clears the queue", async () => {
    const { queue, calls, finish } = loader();
    queue.choose("A");
    queue.choose("B");
    queue.choose("A");
    await finish("A");
    expect(calls).toEqual(["A"]);
  });
});

describe("studio crop editor", () => {
  it.each([
    ["a clip under 0.2 s", 0.15, 0, 0.15, { start: { min: 0, max: 0.1 }, end: { min: 0.1, max: 0.15 } }],
    ["a longer clip", 10, 2, 8, { start: { min: 0, max: 7.9 }, end: { min: 2.1, max: 10 } }],
  ])("keeps the ranges of %s valid", (_, duration, start, end, expected) => {
    const ranges = cropRanges(duration, start, end);
    expect(ranges.start.min).toBe(expected.start.min);
    expect(ranges.start.max).toBeCloseTo(expected.start.max);
    expect(ranges.end.min).toBeCloseTo(expected.end.min);
    expect(ranges.end.max).toBe(expected.end.max);
    expect(ranges.start.max).toBeGreaterThanOrEqual(0.1);
  });

  it("draws each bin as a line with a minimum height", () => {
    expect(waveformLines([{ min: 0, max: 0 }, { min: -1, max: 1 }])).toEqual([
      { x: 250, y1: 50 - 0.02 * 44, y2: 50 + 0.02 * 44 },
      { x: 750, y1: 6, y2: 94 },
    ]);
  });

  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [-3, "0:00"],
  ])("shows %d s as %s", (seconds, text) => {
    expect(clock(seconds)).toBe(text);
  });

  it("writes the pitch with a sign", () => {
    expect([pitchText(0), pitchText(3), pitchText(-2)]).toEqual(["+0st", "+3st", "-2st"]);
  });
});

describe("studio conversion", () => {
  it.each([
    ["[WORKER_TIMEOUT] slow", "WORKER_TIMEOUT"],
    ["[WORKER_SOMETHING] odd", "WORKER_UNKNOWN_FAILURE"],
    ["No RVC model loaded", "NO_MODEL_LOADED"],
    ["Resample failed", "RESAMPLE_FAILED"],
    ["could not write MP3", "OUTPUT_WRITE_FAILED"],
    ["boom", "STUDIO_CONVERSION_FAILED"],
  ])("classifies %j", (text, code) => {
    expect(conversionFailureCode(text)).toBe(code);
  });

  it("asks for the effect only when one is chosen", () => {
    const base = { inputPath: "/s/in.wav", pitchShift: 2, start: 1, end: 3, format: "mp3" as const };
    expect(conversionRequest({ ...base, effectId: null })).toMatchObject({ useRvc: true, useDsp: false, dspPresetId: null, trimStartSecs: 1 });
    expect(conversionRequest({ ...base, effectId: "robot" })).toMatchObject({ useDsp: true, dspPresetId: "robot", outputFormat: "mp3" });
  });
});

function session(native: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const calls: Array<{ name: string; args?: Record<string, unknown> }> = [];
  let outputs = 0;
  const studio = new StudioSession({
    invoke: async (name, args) => {
      calls.push({ name, args });
      if (native[name]) return native[name](args);
      if (name === "studio_import_audio" || name === "studio_stop_recording") return { path: "/w/in.wav", duration_secs: 4, sample_rate: 48000, channels: 1 };
      if (name === "studio_get_waveform") return [{ min: -0.5, max: 0.5 }];
      if (name === "studio_convert_file") return { output_path: `/w/out${++outputs}.wav`, duration_secs: 4, sample_rate: 48000, format: "wav" };
      return null;
    },
    translate: (key) => key,
    capture: () => undefined,
  });
  return { studio, calls };
}

describe("studio session", () => {
  const choice = { voiceSource: "library", effectId: null, pitchShift: 0, format: "wav" as const };

  it("discards the previous output before converting again", async () => {
    const { studio, calls } = session();
    await studio.importFile("/home/me/a.wav");
    await studio.convert(choice, false);
    await studio.convert(choice, false);
    const names = calls.map((call) => `${call.name}${call.args?.path ? ` ${call.args.path}` : ""}`);
    expect(names.slice(-2)).toEqual(["studio_discard_media /w/out1.wav", "studio_convert_file"]);
    expect(studio.state.result?.output_path).toBe("/w/out2.wav");
  });

  it("converts nothing while live listening runs", async () => {
    const { studio, calls } = session();
    await studio.importFile("/home/me/a.wav");
    await studio.convert(choice, true);
    expect(calls.map((call) => call.name)).not.toContain("studio_convert_file");
    expect(studio.state.convertError).toBe("studio.stopDazeFirst");
  });

  it("stops the recording when the screen is left", async () => {
    const { studio, calls } = session();
    await studio.toggleRecording(false);
    studio.leave();
    expect(calls.map((call) => call.name)).toEqual(["studio_start_recording", "studio_stop_recording"]);
    expect(studio.state.recording).toBe(false);
  });

  it("records only once the start answers, and a screen left meanwhile ends the recording at once", async () => {
    let answer: () => void = () => undefined;
    const { studio, calls } = session({ studio_start_recording: () => new Promise<null>((resolve) => (answer = () => resolve(null))) });
    const started = studio.toggleRecording(false);
    expect(studio.state.starting).toBe(true);
    expect(studio.state.recording).toBe(false);
    expect(await Promise.race([started.then(() => "answered"), Promise.resolve("waiting")])).toBe("waiting");
    answer();
    expect(await started).toBe(true);
    expect(studio.state).toMatchObject({ starting: false, recording: true });

    const again = session({ studio_start_recording: () => new Promise<null>((resolve) => (answer = () => resolve(null))) });
    const pending = again.studio.toggleRecording(false);
    again.studio.leave();
    answer();
    expect(await pending).toBe(false);
    expect(again.studio.state).toMatchObject({ starting: false, recording: false });
    expect(again.calls.map((call) => call.name)).toEqual(["studio_start_recording", "studio_stop_recording"]);
    expect(calls.map((call) => call.name)).toEqual(["studio_start_recording"]);
  });

  it("refuses to record while live listening runs", async () => {
    const { studio, calls } = session();
    expect(await studio.toggleRecording(true)).toBe(false);
    expect(calls).toEqual([]);
    expect(studio.state.inputError).toBe("studio.stopDazeMode");
  });

  it("shows an import failure in the input card", async () => {
    const { studio } = session({
      studio_import_audio: () => {
        throw "Unsupported audio file";
      },
    });
    await studio.importFile("/home/me/a.txt");
    expect(studio.state).toMatchObject({ inputError: "Unsupported audio file", importing: false, clip: null });
  });
});
