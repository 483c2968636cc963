import { describe, expect, it } from "vitest";
import {
  type Situation,
  type SituationsView,
  addTarget,
  addToBoard,
  boardSituations,
  importRoomShortage,
  moveOnBoard,
  readPlacements,
  situationMatches,
  sourceCountry,
  transferPlacements,
} from "./situationRules";

const situation = (id: string, extra: Partial<Situation> = {}): Situation => ({
  id,
  slug: id,
  name: id,
  description: "",
  icon: "",
  playableSoundIds: [],
  localSoundIds: [],
  sourceSoundIds: [],
  ...extra,
});

const fourteen: SituationsView = {
  situations: [situation("basic", { basic: true }), ...Array.from({ length: 13 }, (_, i) => situation(`s${i + 1}`))],
};

const store = (values: Record<string, string>) => ({ getItem: (key: string) => values[key] ?? null });

describe("placements", () => {
  it("first start places the first 12 non-basic situations on the default board", () => {
    expect(readPlacements(store({}), fourteen)).toEqual({ "board-default": ["s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11"] });
  });
  it("drops stale and duplicate ids and non-list entries from stored placements", () => {
    const stored = JSON.stringify({ "board-default": ["s2", "gone", "s2", "basic", 5, "s1"], memes: "s3", other: [] });
    expect(readPlacements(store({ "kivo-situation-placements-v1": stored }), fourteen)).toEqual({ "board-default": ["s2", "s1"], other: [] });
  });
  it("reads the older layout when no placements are stored", () => {
    expect(readPlacements(store({ "kivo-situation-layout-v1": '["s5","s5","gone","basic","s3"]' }), fourteen)).toEqual({ "board-default": ["s5", "s3"] });
  });
  it("an unreadable layout counts as absent", () => {
    const read = readPlacements(store({ "kivo-situation-placements-v1": '["s1"]', "kivo-situation-layout-v1": "[1,2]" }), fourteen);
    expect(read["board-default"]).toHaveLength(11);
  });
  it("a storage that throws reads as empty", () => {
    const broken = { getItem: () => { throw new Error("denied"); } };
    expect(readPlacements(broken, fourteen)["board-default"]).toHaveLength(11);
  });
});

describe("situations of a board", () => {
  const placements = { memes: ["s3", "s1"] };
  it("all shows every situation; a board shows the basic one, then its own", () => {
    expect(boardSituations(fourteen, placements, "all")).toHaveLength(14);
    expect(boardSituations(fourteen, placements, "memes").map((s) => s.id)).toEqual(["basic", "s3", "s1"]);
    expect(boardSituations(fourteen, placements, "empty").map((s) => s.id)).toEqual(["basic"]);
  });
  it("search reads name, display name, description and the word situation", () => {
    const s = situation("x", { name: "celebration", description: "When a round is won" });
    expect(situationMatches(s, "Someone Wins", "wins")).toBe(true);
    expect(situationMatches(s, "Someone Wins", "ROUND")).toBe(true);
    expect(situationMatches(s, "Someone Wins", "situation")).toBe(true);
    expect(situationMatches(s, "Someone Wins", "boss")).toBe(false);
  });
});

describe("placement changes", () => {
  it("adding from all or a board that is gone goes to the default board", () => {
    expect(addTarget("all", ["board-default", "memes"])).toBe("board-default");
    expect(addTarget("deleted", ["board-default"])).toBe("board-default");
    expect(addTarget("memes", ["board-default", "memes"])).toBe("memes");
  });
  it("adding twice keeps one entry", () => {
    expect(addToBoard(addToBoard({}, "memes", "s1"), "memes", "s1")).toEqual({ memes: ["s1"] });
  });
  it("moving swaps with the neighbour and stops at the ends", () => {
    expect(moveOnBoard({ b: ["x", "y", "z"] }, "b", "z", -1)).toEqual({ b: ["x", "z", "y"] });
    expect(moveOnBoard({ b: ["x", "y"] }, "b", "x", -1)).toEqual({ b: ["x", "y"] });
  });
  it("a deleted board's situations join the destination without duplicates", () => {
    expect(transferPlacements({ old: ["s1", "s2", "s3"], "board-default": ["s2", "s9"] }, "old", "board-default")).toEqual({
      "board-default": ["s2", "s9", "s1", "s3"],
    });
  });
});

describe("room for imported files", () => {
  const cases: Array<[number, number, number, number | null]> = [
    [7, 5, 10, 3],
    [7, 3, 10, null],
    [10, 1, 10, 0],
    [12, 1, 10, 0],
  ];
  for (const [selected, chosen, max, want] of cases) {
    it(`${chosen} files with ${selected} of ${max} chosen`, () => expect(importRoomShortage(selected, chosen, max)).toBe(want));
  }
});

describe("country of a source situation", () => {
  const site = "https://sounds.example";
  const cases: Array<[string, string, string]> = [
    ["global path", "/situations/boss-fight", "global"],
    ["global path with slash", "https://sounds.example/situations/boss-fight/", "global"],
    ["country path", "/de/gaming/boss-fight", "de"],
    ["country not in the table", "/zz/gaming/boss-fight", "unknown"],
    ["another host", "https://other.example/situations/boss-fight", "unknown"],
    ["user name in the address", "https://me@sounds.example/situations/x", "unknown"],
    ["upper-case slug", "/situations/Boss", "unknown"],
    ["anything else", "/about", "unknown"],
  ];
  for (const [name, href, want] of cases) it(name, () => expect(sourceCountry(href, site)).toBe(want));
  it("is unknown when the build names no site", () => expect(sourceCountry("/situations/x", "")).toBe("unknown"));
});
