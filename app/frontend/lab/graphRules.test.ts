import { describe, expect, it } from "vitest";
import {
  type GraphDocument,
  GraphUpdateQueue,
  addLane,
  copyDocument,
  graphSliderText,
  labelSlug,
  moveLane,
  removeLane,
  setBranchLevel,
  setClarityEnabled,
  setParam,
  shownLanes,
} from "./graphRules";
import { applySong } from "./SongPanel";
import { canCreate, createSongArgs, defaultSongForm, documentSongs, readTempo, songSpec, startingTitle } from "./songRules";

function voice(): GraphDocument {
  return {
    graph: {
      root: "main",
      nodes: [
        { id: "main", kind: "serial", children: ["gate", "stack", "reverb", "level"] },
        { id: "gate", kind: "effect", type: "noise_gate", params: {} },
        { id: "stack", kind: "parallel", branches: [{ node: "dry" }, { node: "up" }] },
        { id: "dry", kind: "effect", type: "gain", params: {} },
        { id: "up", kind: "serial", children: ["up_pitch"] },
        { id: "up_pitch", kind: "effect", type: "pitch_shift", params: { semitones: 12 } },
        { id: "reverb", kind: "effect", type: "reverb", params: { mix: 0.3 } },
        { id: "level", kind: "effect", type: "leveler", params: {} },
      ],
    },
    output: { clarity: { enabled: true, level_db: 3, tap_after: "up_pitch" } },
    control: {
      macros: [
        { id: "height", targets: [{ node: "up_pitch", param: "semitones" }] },
        { id: "space", targets: [{ node: "reverb", param: "mix" }, { node: "@clarity", param: "level_db" }] },
        { id: "crisp", targets: [{ node: "@clarity", param: "level_db" }] },
      ],
      modulators: [{ id: "wobble", targets: [{ node: "dry", param: "gain_db" }] }],
    },
    metadata: { controls: [{ effect_instance_id: "up_pitch" }, { effect_instance_id: "reverb" }] },
    compatibility: { required_effects: [] },
  };
}

const children = (document: GraphDocument) => document.graph!.nodes!.find((node) => node.id === "main")!.children;

describe("graph edit rules", () => {
  it("removes a lane feeding a parallel branch with its nodes, targets and clarity tap", () => {
    const original = voice();
    const edited = removeLane(copyDocument(original), "stack");
    expect(children(edited)).toEqual(["gate", "reverb", "level"]);
    expect(edited.graph!.nodes!.map((node) => node.id)).toEqual(["main", "gate", "reverb", "level"]);
    expect(edited.control!.macros!.map((macro) => macro.id)).toEqual(["space", "crisp"]);
    expect(edited.control!.modulators).toBeUndefined();
    expect(edited.output!.clarity!.tap_after).toBeUndefined();
    expect(edited.metadata!.controls).toEqual([{ effect_instance_id: "reverb" }]);
    expect(edited.compatibility!.required_effects).toEqual(["leveler", "noise_gate", "reverb"]);
    expect(children(original)).toHaveLength(4);
  });

  it.each([
    ["a fixed lane", "level", "This lane keeps the voice level and cannot be removed"],
    ["a node that is not a lane", "up_pitch", "'up_pitch' is not a lane"],
  ])("refuses to remove %s", (_, id, message) => {
    expect(() => removeLane(voice(), id)).toThrow(message);
  });

  it("names added lanes reverb_2 and reverb_3 and puts them before the level lane", () => {
    const entry = { type: "reverb", name: "Reverb", params: { mix: 0.5 } };
    const once = addLane(voice(), entry);
    const twice = addLane(once, entry);
    expect(children(twice)).toEqual(["gate", "stack", "reverb", "reverb_2", "reverb_3", "level"]);
    expect(twice.graph!.nodes!.find((node) => node.id === "reverb_3")).toEqual({ kind: "effect", id: "reverb_3", type: "reverb", params: { mix: 0.5 } });
  });

  it.each([
    ["up", "stack", -1, ["stack", "gate", "reverb", "level"]],
    ["next to the fixed lane", "reverb", 1, ["gate", "stack", "reverb", "level"]],
    ["past the start", "gate", -1, ["gate", "stack", "reverb", "level"]],
    ["an unknown lane", "nope", 1, ["gate", "stack", "reverb", "level"]],
  ] as const)("moves a lane %s", (_, id, direction, order) => {
    expect(children(moveLane(voice(), id, direction))).toEqual(order);
  });

  it("switching clarity off drops its targets and the emptied macro", () => {
    const edited = setClarityEnabled(voice(), false);
    expect(edited.output!.clarity!.enabled).toBe(false);
    expect(edited.control!.macros).toEqual([
      { id: "height", targets: [{ node: "up_pitch", param: "semitones" }] },
      { id: "space", targets: [{ node: "reverb", param: "mix" }] },
    ]);
  });

  it.each([
    ["a parameter of a serial node", () => setParam(voice(), "main", "x", 1), "No effect node 'main'"],
    ["a missing branch", () => setBranchLevel(voice(), "stack", "nope", 0), "No branch 'stack/nope'"],
    ["clarity of a voice without it", () => setClarityEnabled({ graph: { root: "x", nodes: [] } }, true), "This voice has no clarity path"],
    ["lanes of a non-serial root", () => addLane({ graph: { root: "p", nodes: [{ id: "p", kind: "parallel" }] } }, { type: "gain", name: "", params: {} }), "This voice has no lanes to add to"],
  ])("fails on %s", (_, run, message) => {
    expect(run).toThrow(message);
  });

  it("clamps a branch level", () => {
    expect(setBranchLevel(voice(), "stack", "up", 40).graph!.nodes![2].branches![1].gain_db).toBe(12);
  });

  it("shows one fixed Voice lane for a graph without lanes", () => {
    const shown = shownLanes({ nodes: [{ id: "a", name: "A", params: [] }], lanes: null, macros: [], clarity: null, palette: [] }, "Voice");
    expect(shown).toEqual({ editable: false, lanes: [{ id: "voice", label: "Voice", fixed: true, nodes: ["a"], parallels: [], blends: [] }] });
  });

  it.each([
    [3.14159, 0, 10, 1, "dB", "3 dB"],
    [0.123, 0, 1, 0.01, undefined, "0.12"],
    [20, -60, 12, 0.5, "dB", "12.0 dB"],
  ])("slider text of %d", (value, min, max, step, unit, text) => {
    expect(graphSliderText(value, min, max, step, unit)).toBe(text);
  });

  it("turns labels into catalogue keys", () => {
    expect([labelSlug("Bass Boost!"), labelSlug("up-16"), labelSlug("I V vi IV")]).toEqual(["bass_boost", "up_16", "i_v_vi_iv"]);
  });
});

describe("graph update queue", () => {
  it("sends far fewer updates than slider events, the last with the final value", async () => {
    const sent: number[] = [];
    let release: () => void = () => undefined;
    const queue = new GraphUpdateQueue(
      async (document) => {
        sent.push(document.graph!.nodes![6].params!.mix as number);
        if (sent.length === 1) await new Promise<void>((resolve) => (release = resolve));
        return { view: { nodes: [], lanes: null, macros: [], clarity: null, palette: [] } };
      },
      () => undefined,
      () => undefined,
    );
    let current = voice();
    for (let step = 1; step <= 50; step += 1) {
      current = setParam(copyDocument(current), "reverb", "mix", step / 50);
      void queue.push(current);
      if (step === 1) await Promise.resolve();
    }
    release();
    await queue.idle();
    expect(sent.length).toBeLessThanOrEqual(3);
    expect(sent.at(-1)).toBe(1);
  });
});

describe("song panel rules", () => {
  const withSongs = (params: Record<string, unknown>): GraphDocument => ({ graph: { root: "s", nodes: [{ id: "s", kind: "source", type: "song", params }] } });

  it.each([
    ["three songs with song 5", { songs: ["a", "b", "c"], song: 5 }, { songs: ["a", "b", "c"], start: 2, hasSongSource: true }],
    ["non-text ids", { songs: ["a", 4, null, "b"], song: 0.6 }, { songs: ["a", "b"], start: 1, hasSongSource: true }],
    ["no list", { song: 1 }, { songs: [], start: 0, hasSongSource: true }],
  ])("reads %s", (_, params, expected) => {
    expect(documentSongs(withSongs(params))).toEqual(expected);
  });

  it("names the starting song, its id when unknown, a dash without one", () => {
    const list = [{ id: "a", title: "Alpha", bundled: true }];
    expect(startingTitle(documentSongs(withSongs({ songs: ["a"], song: 0 })), list)).toBe("Alpha");
    expect(startingTitle(documentSongs(withSongs({ songs: ["zz"], song: 0 })), list)).toBe("zz");
    expect(startingTitle(documentSongs(withSongs({})), list)).toBe("—");
  });

  it.each([
    ["500", 240],
    ["", 110],
    ["fast", 110],
    ["12", 40],
    ["96", 96],
  ])("reads tempo %j as %d", (entry, tempo) => {
    expect(readTempo(entry)).toBe(tempo);
  });

  it("needs chords to create, and builds the default outline", () => {
    const form = defaultSongForm("My song");
    expect(canCreate({ ...form, chords: "   " }, false)).toBe(false);
    expect(canCreate(form, true)).toBe(false);
    // One argument, the form's song, under the native command's argument name (the Studio songs
    // page test creates a song under that name through the real page's bridge).
    expect(Object.values(createSongArgs(form))).toEqual([songSpec(form)]);
    expect(songSpec(form)).toEqual({
      title: "My song",
      key: "A",
      scale: "minor",
      tempoBpm: 110,
      progression: "i VI III VII",
      arp: "up-16",
      bass: "root-8",
      drums: "basic",
      melody: "",
      timbres: ["", "", "", "", ""],
    });
  });
});

describe("using a song", () => {
  it("changes the document only when the native side accepts the song", async () => {
    const documents: GraphDocument[] = [];
    const errors: string[] = [];
    const props = {
      document: voice(),
      invoke: async (_: string, args?: Record<string, unknown>) => {
        if (args?.songId === "nope") throw "unknown song 'nope'";
        return { ...(args?.document as GraphDocument), used: args?.songId };
      },
      onDocument: (document: GraphDocument) => documents.push(document),
      onError: (text: string) => errors.push(text),
      onSuccess: () => undefined,
    };
    expect(await applySong(props, props.document, "nope")).toBe(false);
    expect(documents).toEqual([]);
    expect(errors).toHaveLength(1);
    expect(errors[0]).toContain("unknown song 'nope'");
    expect(await applySong(props, props.document, "anthem")).toBe(true);
    expect(documents[0].used).toBe("anthem");
  });
});
