import { describe, expect, it } from "vitest";
import { FIRST_SESSION_KEY, FirstSessionPrompt, type PromptFacts, QA_ARM_KEY, assignFirstSession, assignmentOf } from "./firstSession";
import { type Arm, firstSessionPlan } from "./tourRules";

function memoryStorage(seed: Record<string, string> = {}) {
  const items = new Map(Object.entries(seed));
  return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value), items };
}

// A prompt over scripted live-voice services that record what they were asked.
function scripted(arm: Arm, options: { unresolved?: readonly string[]; armOff?: boolean; source?: "qa" | "flag" } = {}) {
  const calls: string[] = [];
  const events: Array<[string, Record<string, unknown>]> = [];
  const prompt = new FirstSessionPrompt(firstSessionPlan(arm, "hyperlite"), options.source ?? "flag", {
    effectsToOffer: () => [
      { id: "chord_singer", name: "Chord Singer" },
      { id: "deep_voice", name: "Deep Voice" },
      { id: "military_radio", name: "Military Radio" },
    ],
    resolvePresetId: async (name) => {
      calls.push(`resolve ${name}`);
      return options.unresolved?.includes(name) ? null : `preset-${name.toLowerCase().replace(" ", "-")}`;
    },
    selectEffect: async (preset) => {
      calls.push(preset ? `select ${preset.id}` : "clear effect");
      return true;
    },
    setAiEnabled: async (enabled) => void calls.push(`ai ${enabled ? "on" : "off"}`),
    turnOffAi: async () => void calls.push("turn off ai"),
    showTab: (tab) => void calls.push(`tab ${tab}`),
    armStillOn: () => !options.armOff,
    capture: (event, properties) => void events.push([event, properties]),
  });
  return { prompt, calls, events };
}

const aiRunning: PromptFacts = { aiLive: true, aiName: "Gojo", effectId: null, effectName: null, covered: false };
const effectRunning: PromptFacts = { aiLive: false, aiName: null, effectId: "preset-robot", effectName: "Robot", covered: false };

async function offeredAfterTwentySeconds(prompt: FirstSessionPrompt, facts: PromptFacts) {
  await prompt.observe(facts, 0);
  await prompt.observe(facts, 20_000);
}

describe("first-session assignment", () => {
  it.each([
    ["the test override", { [QA_ARM_KEY]: "effect_first" }, true, "try_both", { arm: "effect_first", source: "qa" }],
    ["the flag", {}, true, "try_both", { arm: "try_both", source: "flag" }],
    ["flags without the experiment", {}, true, undefined, { arm: "control", source: "default" }],
    ["no flags in time", {}, false, "try_both", { arm: "control", source: "unassigned" }],
    ["an unknown override", { [QA_ARM_KEY]: "everything" }, true, "nonsense", { arm: "control", source: "default" }],
  ])("%s", async (_name, seed, arrived, flag, expected) => {
    const storage = memoryStorage(seed);
    const assignment = await assignFirstSession(storage, { arrived: async () => arrived, arm: () => flag }, () => 1234);
    expect(assignment).toEqual({ ...expected, assignedAt: 1234 });
    expect(assignmentOf(storage.items.get(FIRST_SESSION_KEY))).toEqual(assignment);
  });

  it("reads an unknown arm or source as none", () => {
    expect(assignmentOf(JSON.stringify({ arm: "control", source: "flag", assignedAt: 5 }))).toEqual({ arm: "control", source: "flag", assignedAt: 5 });
    expect(assignmentOf(JSON.stringify({ arm: "both", source: "flag" }))).toBeNull();
    expect(assignmentOf(JSON.stringify({ arm: "control", source: "guess" }))).toBeNull();
    expect(assignmentOf("{")).toBeNull();
  });
});

describe("first-session prompt", () => {
  it("effect_first lands on the effects tab, keeps the first-run effect and offers an AI voice", async () => {
    expect(firstSessionPlan("effect_first", "high-quality")).toMatchObject({ landingTab: "effects", keepOnboardingEffect: true, prompt: "ai" });
    const { prompt, calls, events } = scripted("effect_first");
    await offeredAfterTwentySeconds(prompt, effectRunning);
    expect(prompt.state).toMatchObject({ phase: "offer", effectName: "Robot", effectPresetId: "preset-robot" });
    expect(events.at(-1)?.[0]).toBe("first_session_prompt_shown");
    await prompt.tryAi();
    expect(calls).toEqual(["clear effect", "tab hyperlite"]);
    expect(prompt.state.phase).toBe("trying");
    // "Back to Robot": the effects tab with the remembered effect again.
    await prompt.back();
    expect(calls.slice(2)).toEqual(["tab effects", "select preset-robot"]);
    expect(prompt.state.phase).toBe("done");
  });

  it("a break at 19 s waits a full 20 s again, and a covered workspace is a break", async () => {
    const { prompt } = scripted("try_both");
    await prompt.observe(aiRunning, 0);
    await prompt.observe(aiRunning, 19_000);
    await prompt.observe({ ...aiRunning, aiLive: false }, 19_500);
    await prompt.observe(aiRunning, 20_000);
    await prompt.observe({ ...aiRunning, covered: true }, 30_000);
    await prompt.observe(aiRunning, 31_000);
    await prompt.observe(aiRunning, 50_999);
    expect(prompt.state.phase).toBe("waiting");
    await prompt.observe(aiRunning, 51_000);
    expect(prompt.state.phase).toBe("offer");
  });

  it("trying an effect pauses the AI voice and Back to it resumes it and removes the effect", async () => {
    const { prompt, calls } = scripted("try_both", { unresolved: ["Chord Singer"] });
    await offeredAfterTwentySeconds(prompt, aiRunning);
    expect(calls).toEqual(["resolve Chord Singer", "resolve Deep Voice"]);
    expect(prompt.state.offered).toEqual([{ id: "deep_voice", name: "Deep Voice", presetId: "preset-deep-voice" }]);
    await prompt.tryEffect(prompt.state.offered[0]);
    expect(prompt.state).toMatchObject({ phase: "trying", trialEffectName: "Deep Voice", aiPaused: true, aiVoiceName: "Gojo" });
    expect(calls.slice(2)).toEqual(["select preset-deep-voice", "ai off"]);
    // The effect is on now; the prompt stays while it is the tried one.
    await prompt.observe({ ...aiRunning, aiLive: false, effectId: "preset-deep-voice" }, 25_000);
    expect(prompt.state.phase).toBe("trying");
    await prompt.back();
    expect(calls.slice(4)).toEqual(["ai on", "clear effect"]);
    expect(prompt.state.phase).toBe("done");
  });

  it.each([
    ["Keep turns the paused AI voice off", "keep", ["turn off ai"], "keep_effect"],
    ["another effect ends it", { aiLive: false, aiName: "Gojo", effectId: "preset-other", effectName: "Other", covered: false }, [], "changed_voice"],
    ["Close ends it", "dismiss", [], "close"],
  ] as const)("while trying: %s", async (_name, step, after, action) => {
    const { prompt, calls, events } = scripted("try_both");
    await offeredAfterTwentySeconds(prompt, aiRunning);
    await prompt.tryEffect(prompt.state.offered[0]);
    const before = calls.length;
    if (step === "keep") await prompt.keep();
    else if (step === "dismiss") prompt.dismiss();
    else await prompt.observe(step, 30_000);
    expect(calls.slice(before)).toEqual(after);
    expect(prompt.state.phase).toBe("done");
    expect(events.at(-1)).toEqual(["first_session_prompt_action", { action, prompt: "effect", arm: "try_both" }]);
  });

  it.each([
    ["an AI voice going live ends the AI prompt", { ...effectRunning, aiLive: true, aiName: "Gojo" }, 30_000, "first_session_prompt_action", "ai_started"],
    ["it closes itself after 120 s", effectRunning, 140_000, "first_session_prompt_action", "timeout"],
  ] as const)("%s", async (_name, facts, at, event, action) => {
    const { prompt, events } = scripted("effect_first");
    await offeredAfterTwentySeconds(prompt, effectRunning);
    await prompt.tryAi();
    await prompt.observe(facts, at);
    expect(prompt.state.phase).toBe("done");
    expect(events.at(-1)).toEqual([event, { action, prompt: "ai", arm: "effect_first" }]);
  });

  it.each([
    ["the experiment switched off", { armOff: true }, "killed"],
    ["no offered effect resolves", { unresolved: ["Chord Singer", "Deep Voice"] }, "effects_unavailable"],
  ] as const)("is dropped when %s", async (_name, options, reason) => {
    const { prompt, events } = scripted("try_both", options);
    await offeredAfterTwentySeconds(prompt, aiRunning);
    expect(prompt.state.phase).toBe("done");
    expect(events.at(-1)).toEqual(["first_session_prompt_suppressed", { reason, prompt: "effect", arm: "try_both" }]);
  });

  it("a test arm is offered even when the experiment is off; control never prompts", async () => {
    const qa = scripted("try_both", { armOff: true, source: "qa" });
    await offeredAfterTwentySeconds(qa.prompt, aiRunning);
    expect(qa.prompt.state.phase).toBe("offer");
    const control = scripted("control");
    expect(control.prompt.state.phase).toBe("done");
    expect(control.events).toEqual([["first_session_prompt_suppressed", { reason: "control", arm: "control" }]]);
  });
});
