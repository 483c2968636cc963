import { describe, expect, it } from "vitest";
import type { AudioDevice } from "../voice/deviceRules";
import {
  COMPLETE_KEY,
  endingOutcome,
  forgetFirstRun,
  isFirstRunDone,
  landingTab,
  landingWithInstalledVoices,
  listeningOutputs,
  markCompleted,
  markDeferred,
  meterValue,
  runPreparation,
  offeredEffects,
  previewVoiceLive,
  resumeStep,
  storeStep,
} from "./onboardingRules";

function memoryStorage() {
  const values = new Map<string, string>();
  return {
    values,
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
    removeItem: (key: string) => void values.delete(key),
  };
}

const device = (name: string): AudioDevice => ({ name }) as AudioDevice;

describe("first-run flow rules", () => {
  it("lists no virtual outputs as headphones", () => {
    const outputs = [device("Headphones (USB Audio)"), device("Kivo Daze Virtual Cable"), device("Speakers")];
    expect(listeningOutputs(outputs, []).map((entry) => entry.name)).not.toContain("Kivo Daze Virtual Cable");
  });

  it.each([
    [null, ["chord_singer", "deep_voice", "military_radio"]],
    ["graph", ["chord_singer", "deep_voice", "military_radio"]],
    ["classic", ["robot", "deep_voice", "military_radio"]],
  ])("offers effects for the engine %s", (engine, expected) => expect(offeredEffects(engine)).toEqual(expected));

  it.each([
    [null, 0],
    [0, 0],
    [0.0008, Math.log10(1.08) / 2],
    [0.99, 1],
  ])("meter of level %s", (level, expected) => expect(meterValue(level)).toBeCloseTo(expected, 6));

  it("an unplugged microphone gives no level and so no detection", () => {
    expect(meterValue(undefined) >= 0.08).toBe(false);
  });

  it.each([
    [{ ai: { engine: "hyperlite", id: "gojo" }, bypass: false }, true],
    [{ ai: { engine: "hyperlite", id: "gojo" }, bypass: true }, false],
    [{ ai: { engine: "hyperlite", id: "goth_mommy" }, bypass: false }, false],
    [{ ai: { engine: "rvc", id: "gojo" }, bypass: false }, false],
    [{ ai: null }, false],
    [null, false],
  ])("preview snapshot %j is live: %s", (snapshot, expected) => expect(previewVoiceLive(snapshot, "gojo")).toBe(expected));

  it.each([
    [true, true, "voice", "deferred"],
    [false, false, "audio", "deferred"],
    [false, false, "routing", "completed"],
    [false, true, "success", "completed"],
  ] as const)("ending (explicit %s, heard %s, at %s) is %s", (explicit, heard, step, outcome) =>
    expect(endingOutcome(explicit, heard, step)).toBe(outcome),
  );

  it("a skip is deferred, hides the flow, and Restart onboarding brings it back", () => {
    const storage = memoryStorage();
    expect(isFirstRunDone(storage)).toBe(false);
    storeStep(storage, "voice");
    expect(resumeStep(storage)).toBe("audio");
    markDeferred(storage);
    expect(isFirstRunDone(storage)).toBe(true);
    forgetFirstRun(storage);
    expect(isFirstRunDone(storage)).toBe(false);
    storeStep(storage, "routing");
    expect(resumeStep(storage)).toBe("routing");
    markCompleted(storage);
    expect([...storage.values.keys()]).toEqual([COMPLETE_KEY]);
  });

  it.each([
    [null, "gpu", "hyperlite"],
    [{ cpuCores: 2 }, "gpu", "effects"],
    [{ cpuCores: 8, gpuVramMb: 8192, gpuName: "GeForce RTX 3070" }, "cpu", "hyperlite"],
    [{ cpuCores: 8, gpuVramMb: 8192, gpuName: "GeForce RTX 3070" }, "gpu", "high-quality"],
    [{ cpuCores: 8, gpuVramMb: 2048, gpuName: "Intel UHD Graphics 620" }, "gpu", "hyperlite"],
    [{ cpuCores: 8, gpuVramMb: 4096, gpuName: "GeForce GTX 1650" }, "gpu", "hyperlite"],
  ] as const)("lands %j (%s) on %s", (info, preference, tab) => expect(landingTab(info, preference).tab).toBe(tab));

  // A fast-voice landing without a fast voice on the computer is a dead end: the effects tab.
  it.each([
    ["no fast voice installed", { cpuCores: 8, gpuName: "Intel UHD Graphics 620" }, false, "effects"],
    ["a fast voice installed", { cpuCores: 8, gpuName: "Intel UHD Graphics 620" }, true, "hyperlite"],
    ["an unknown fast-voice status", { cpuCores: 8, gpuName: "Intel UHD Graphics 620" }, null, "hyperlite"],
    ["a dedicated GPU", { cpuCores: 8, gpuVramMb: 8192, gpuName: "GeForce RTX 3070" }, false, "high-quality"],
  ] as const)("with %s lands on the right tab", (_name, info, installed, tab) =>
    expect(landingWithInstalledVoices(landingTab(info, "gpu"), installed).tab).toBe(tab),
  );
});

describe("background preparation", () => {
  const notSetUp = (what: string) => `[DOWNLOAD_NOT_SET_UP] ${what} can't be downloaded: downloads are not set up in this build.`;
  it.each([
    ["every step downloads", {}, { failed: null, notInBuild: [] }, 3],
    [
      "a build without download hosts passes over each step without a failure",
      { prepare_onboarding_voice_models: notSetUp("The onboarding voices"), download_models: notSetUp("The AI engine files"), download_starter_voices: notSetUp("The starter voice") },
      { failed: null, notInBuild: ["onboarding", "core", "starter"] },
      3,
    ],
    ["a real failure stops the rest", { download_models: "[DOWNLOAD_STREAM_INTERRUPTED] cut" }, { failed: "core", notInBuild: [] }, 2],
    [
      "a step not in the build, then a real failure",
      { prepare_onboarding_voice_models: notSetUp("The onboarding voices"), download_starter_voices: new Error("[DOWNLOAD_DISK_FULL] full") },
      { failed: "starter", notInBuild: ["onboarding"] },
      3,
    ],
  ])("%s", async (_name, refusals: Record<string, unknown>, want, calls) => {
    const asked: string[] = [];
    const steps: string[] = [];
    const outcome = await runPreparation(
      async (name) => {
        asked.push(name);
        if (name in refusals) throw refusals[name];
        return null;
      },
      (step) => steps.push(step),
    );
    expect(outcome).toEqual(want);
    expect(asked.length).toBe(calls);
    expect(steps).toEqual(["onboarding", "core", "starter"].slice(0, calls));
  });
});
