import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type LabEffect, addMelodyNote, beatChoices, choiceIndex, CATALOGUE, melodyOf, noteChoices, noteName, primarySave, shownEffects, signalChain, sliderText, catalogueOf, type ChoiceControl, tuningInDialog } from "./labCatalogue";
import { LabSession, type LabServices } from "./labSession";

const effect = (instanceId: string, id: string, enabled = false, params: Record<string, unknown> = {}, processingStage?: number): LabEffect => ({
  instanceId,
  id,
  name: id,
  enabled,
  params,
  processingStage,
});

type Handler = (args: Record<string, unknown> | undefined) => unknown;

function fixture(handlers: Record<string, Handler> = {}, draft: Record<string, unknown> = {}) {
  const calls: Array<{ name: string; args?: Record<string, unknown> }> = [];
  const errors: string[] = [];
  const successes: string[] = [];
  const effects = [effect("a", "pitch_shift"), effect("b", "reverb", true, { mix: 0.3 })];
  const services: LabServices = {
    invoke: async (name, args) => {
      calls.push({ name, args });
      const handler = handlers[name];
      if (handler) return handler(args);
      if (name === "open_lab_draft") return { sourceId: null, draftName: "", effects, ...draft };
      if (name.startsWith("set_lab_effect")) {
        const index = args?.index as number;
        return { ...effects[index], enabled: args?.enabled, params: args?.params };
      }
      return null;
    },
    translate: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
    onError: (text) => errors.push(text),
    onSuccess: (text) => successes.push(text),
    log: () => undefined,
  };
  const lab = new LabSession(services);
  const names = () => calls.map((call) => call.name);
  return { lab, calls, errors, successes, names, services };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("Voice Lab draft", () => {
  it("opens the draft, previews it and selects the first enabled effect", async () => {
    const { lab, names } = fixture();
    await lab.open(undefined, true);
    expect(names()).toEqual(["open_lab_draft", "preview_lab_draft"]);
    expect(lab.state.selected).toBe(1);
    expect(lab.state.previewing).toBe(true);
    expect(lab.state.saveStatus).toBe("clean");
  });

  it("keeps a recovered draft marked as saved", async () => {
    const { lab } = fixture({}, { hasUnsavedChanges: true, recoveredDraft: true, draftName: "Kept" });
    await lab.open(undefined, false);
    expect(lab.state).toMatchObject({ dirty: true, saveStatus: "saved", name: "Kept" });
  });

  it("sends two quick moves in order and lets the second reply win", async () => {
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let count = 0;
    const { lab, calls } = fixture({
      set_lab_effect_param: async (args) => {
        count += 1;
        if (count === 1) await gate;
        return { ...effect("b", "reverb", true), params: args?.params };
      },
    });
    await lab.open(undefined, false);
    const first = lab.setParam(1, "mix", 0.5);
    const second = lab.setParam(1, "mix", 0.8);
    expect(lab.state.effects[1].params.mix).toBe(0.8);
    release();
    await Promise.all([first, second]);
    const sent = calls.filter((call) => call.name === "set_lab_effect_param").map((call) => (call.args?.params as { mix: number }).mix);
    expect(sent).toEqual([0.5, 0.8]);
    expect(lab.state.effects[1].params.mix).toBe(0.8);
  });

  it("restores the native slot after a failed toggle", async () => {
    const { lab, errors, names } = fixture({
      set_lab_effect_enabled: () => {
        throw "engine busy";
      },
      get_lab_effects: () => [effect("a", "pitch_shift", false, { semitones: 3 }), effect("b", "reverb", true)],
    });
    await lab.open(undefined, false);
    await lab.toggle(0);
    expect(names()).toContain("get_lab_effects");
    expect(lab.state.effects[0]).toMatchObject({ enabled: false, params: { semitones: 3 } });
    expect(errors).toEqual(['voiceLab.updateFailed {"error":"engine busy"}']);
  });

  it("saves a typed name once, 500 ms after the last key", async () => {
    const { lab, calls } = fixture();
    await lab.open(undefined, false);
    for (const name of ["R", "Ro", "Rob"]) {
      lab.setName(name);
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(calls.filter((call) => call.name === "save_lab_state")).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    expect(calls.filter((call) => call.name === "save_lab_state")).toEqual([{ name: "save_lab_state", args: { draftName: "Rob" } }]);
    expect(lab.state.saveStatus).toBe("saved");
  });

  it("does not mark the draft saved when an edit came during the save", async () => {
    let release: () => void = () => undefined;
    const { lab } = fixture({ save_lab_state: () => new Promise<void>((resolve) => (release = resolve)) });
    await lab.open(undefined, false);
    lab.setName("A");
    await vi.advanceTimersByTimeAsync(500);
    lab.setName("AB");
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(lab.state.saveStatus).toBe("saving");
  });

  it("leaving with unsaved edits saves them once without a message and stops the preview", async () => {
    const { lab, names, errors } = fixture({
      save_lab_state: () => {
        throw "disk is read-only";
      },
    });
    await lab.open(undefined, true);
    lab.setName("Half typed");
    await lab.leave(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(names().filter((name) => name === "save_lab_state")).toHaveLength(1);
    expect(names().at(-1)).toBe("stop_lab_preview");
    expect(errors).toEqual([]);
  });

  it("reports a failed autosave and keeps the edits open", async () => {
    const { lab, errors } = fixture({
      save_lab_state: () => {
        throw "disk is read-only";
      },
    });
    await lab.open(undefined, false);
    lab.setName("Loud");
    await vi.advanceTimersByTimeAsync(500);
    expect(lab.state.saveStatus).toBe("error");
    expect(lab.state.name).toBe("Loud");
    expect(errors).toEqual(['voiceLab.autosaveFailed {"error":"disk is read-only"}']);
  });

  it.each([
    ["factory preset", { sourceId: "robot", canUpdateSource: false }, { saveAsNew: true, labelKey: "voiceLab.saveAsNew" }],
    ["own preset", { sourceId: "mine", canUpdateSource: true }, { saveAsNew: false, labelKey: "voiceLab.saveChanges" }],
    ["new draft", { sourceId: null }, { saveAsNew: false, labelKey: "voiceLab.saveVoice" }],
  ])("the primary save of a %s", (_, draft, expected) => {
    expect(primarySave(draft)).toEqual(expected);
  });

  it("saves a factory preset as new from the primary button", async () => {
    const { lab, calls } = fixture({ save_lab_voice: () => ({ id: "robot-2", name: "Robot", revision: 1 }) }, {
      sourceId: "robot",
      sourceName: "Robot",
      canUpdateSource: false,
    });
    await lab.open("robot", false);
    await lab.saveVoice(primarySave(lab.state.draft).saveAsNew, false);
    expect(calls.find((call) => call.name === "save_lab_voice")?.args).toEqual({ name: "Robot", icon: "custom", saveAsNew: true });
    expect(lab.state.draft).toMatchObject({ sourceId: "robot-2", canUpdateSource: true });
  });

  it("shares with unsaved edits by saving first and sharing the new revision", async () => {
    const { lab, names } = fixture({ save_lab_voice: () => ({ id: "mine", name: "Mine", revision: 3 }) }, {
      sourceId: "mine",
      sourceName: "Mine",
      sourceRevision: 2,
      canUpdateSource: true,
    });
    await lab.open("mine", false);
    await lab.setParam(1, "mix", 0.9);
    const shared: unknown[] = [];
    await lab.share(false, async (voice) => {
      shared.push(voice);
    });
    expect(names().slice(-2)).toEqual(["save_lab_state", "save_lab_voice"]);
    expect(shared).toEqual([{ id: "mine", name: "Mine", revision: 3 }]);
  });

  it("shares a saved revision without edits as it is", async () => {
    const { lab, names } = fixture({}, { sourceId: "mine", sourceName: "Mine", sourceRevision: 2, canUpdateSource: true });
    await lab.open("mine", false);
    const shared: unknown[] = [];
    await lab.share(false, async (voice) => {
      shared.push(voice.revision);
    });
    expect(names()).not.toContain("save_lab_voice");
    expect(shared).toEqual([2]);
  });
});

describe("Voice Lab catalogue rules", () => {
  const effects = [effect("1", "gain"), effect("2", "reverb", true), effect("3", "weird_fx"), effect("4", "pitch_shift", true, {}, 10)];

  it.each([
    ["All", "", ["pitch_shift", "reverb", "gain", "weird_fx"]],
    ["Active", "", ["pitch_shift", "reverb"]],
    ["Texture", "", ["weird_fx"]],
    ["All", "ROOM", ["reverb"]],
    ["Control", "nothing", []],
  ] as const)("filter %s with search %j", (filter, search, types) => {
    expect(shownEffects(effects, filter, search).map(({ effect: shown }) => shown.id)).toEqual(types);
  });

  it("orders the chain by processing stage, 40 when absent", () => {
    expect(signalChain(effects).map(({ effect: shown }) => shown.id)).toEqual(["pitch_shift", "reverb"]);
  });

  it.each([
    [{ step: 0.05, unit: "" }, 0.3, "0.30"],
    [{ step: 0.5, unit: "st" }, -2, "-2.0 st"],
    [{ step: 1, unit: "ms" }, 250, "250 ms"],
    [{ step: 0.5, unit: ":1" }, 4, "4.0:1"],
  ])("slider text %j %d", (control, value, text) => {
    expect(sliderText(control, value)).toBe(text);
  });

  it("shows the first option of a choice when none matches", () => {
    const scale = CATALOGUE.harmonizer.controls[1] as ChoiceControl;
    expect(choiceIndex(scale, null)).toBe(0);
    expect(choiceIndex(scale, "minor")).toBe(3);
    expect(choiceIndex(scale, "lydian")).toBe(0);
  });

  it("describes an unknown effect type", () => {
    expect(catalogueOf("weird_fx")).toMatchObject({ category: "Texture", controls: [] });
    expect(catalogueOf("toString").controls).toEqual([]);
  });

  it("adds no 17th melody note and keeps note 90 selectable", () => {
    const sixteen = Array.from({ length: 16 }, () => ({ note: 60, beats: 1 }));
    expect(addMelodyNote(sixteen)).toHaveLength(16);
    expect(addMelodyNote([])).toEqual([{ note: 60, beats: 0.5 }]);
    const melody = melodyOf({ melody: [{ note: 90, beats: 3 }] });
    expect(noteChoices(melody[0].note)).toContain(90);
    expect(beatChoices(melody[0].beats)).toContain(3);
    expect([noteName(60), noteName(0), noteName(90)]).toEqual(["C4", "Rest", "F#6"]);
  });

  it.each([
    [1000, true],
    [800, true],
    [1001, false],
  ])("a window %d px wide tunes in a dialog: %s", (width, dialog) => {
    expect(tuningInDialog(width)).toBe(dialog);
  });
});
