import { describe, expect, it } from "vitest";
import {
  ALL_BOARD,
  type Board,
  type Sound,
  type SoundboardView,
  SOUND_ICON_FILES,
  boardAfterView,
  boardEmoji,
  boardSounds,
  collapseBoardName,
  importTargetBoard,
  moveTarget,
  parseTags,
  progressDuration,
  removeKind,
  resolveSoundIcon,
  showCommunityButton,
  soundMatches,
} from "./soundboardRules";

const sound = (id: string, extra: Partial<Sound> = {}): Sound => ({ id, name: id, path: "", icon: "", tags: [], source: "user_import", ...extra });

const view: SoundboardView = {
  sounds: [sound("a"), sound("b"), sound("pool", { poolOnly: true }), sound("c")],
  boards: [
    { id: "board-default", name: "default", mutable: false },
    { id: "memes", name: "Memes", mutable: true },
  ],
  placements: [
    { soundId: "c", boardId: "memes", order: 2 },
    { soundId: "a", boardId: "memes", order: 5 },
    { soundId: "pool", boardId: "memes", order: 1 },
    { soundId: "gone", boardId: "memes", order: 0 },
    { soundId: "b", boardId: "board-default", order: 0 },
  ],
};

describe("board contents", () => {
  it("all shows every visible sound in library order", () => {
    expect(boardSounds(view, ALL_BOARD).map((s) => s.id)).toEqual(["a", "b", "c"]);
  });
  it("a board shows its placements by order, skipping unknown and pool-only sounds", () => {
    expect(boardSounds(view, "memes").map((s) => s.id)).toEqual(["c", "a"]);
  });
  it("search matches names and tags, trimmed and lower-cased", () => {
    const s = sound("x", { name: "Air Horn", tags: ["Loud", "meme"] });
    const cases: Array<[string, boolean]> = [["", true], ["   ", true], [" HORN ", true], ["loud", true], ["quiet", false]];
    for (const [query, want] of cases) expect(soundMatches(s, query), query).toBe(want);
  });
});

describe("board after a new view", () => {
  it("keeps a board that still exists and falls back to all for one that is gone", () => {
    expect(boardAfterView("memes", view)).toBe("memes");
    expect(boardAfterView("deleted", view)).toBe(ALL_BOARD);
    expect(boardAfterView(ALL_BOARD, view)).toBe(ALL_BOARD);
  });
  it("files imported on all land on the default board", () => {
    expect(importTargetBoard(ALL_BOARD)).toBe("board-default");
    expect(importTargetBoard("memes")).toBe("memes");
  });
});

describe("tab emoji", () => {
  const board = (id: string, name: string): Board => ({ id, name, mutable: true });
  const cases: Array<[Board | typeof ALL_BOARD, string]> = [
    [ALL_BOARD, "🌐"],
    [board("board-default", "Anything"), "📌"],
    [board("x", "Default"), "📌"],
    [board("x", "По умолчанию"), "📌"],
    [board("x", "My Classics"), "📼"],
    [board("x", "Мемы"), "🐸"],
    [board("x", "memes"), "🐸"],
    [board("x", "🔥 Hype"), ""],
    [board("x", "Work"), "📁"],
  ];
  for (const [input, want] of cases) it(`${typeof input === "string" ? input : input.name}`, () => expect(boardEmoji(input)).toBe(want));
});

describe("move targets", () => {
  const cases: Array<[number, number, "start" | "earlier" | "later" | "end", number]> = [
    [0, 1, "end", 0],
    [2, 5, "start", 0],
    [2, 5, "end", 4],
    [0, 5, "earlier", 0],
    [2, 5, "earlier", 1],
    [4, 5, "later", 4],
    [2, 5, "later", 3],
  ];
  for (const [index, count, where, want] of cases) it(`${where} from ${index} of ${count}`, () => expect(moveTarget(index, count, where)).toBe(want));
});

describe("small rules", () => {
  it("a board name is trimmed and its blanks collapsed", () => {
    expect(collapseBoardName("  Late   night\t memes ")).toBe("Late night memes");
  });
  it("tags split at commas, trimmed, empty ones dropped", () => {
    expect(parseTags(" loud, ,meme ,, funny ")).toEqual(["loud", "meme", "funny"]);
  });
  it("no duration gives a 2500 ms progress bar", () => {
    expect(progressDuration(undefined)).toBe(2500);
    expect(progressDuration(0)).toBe(2500);
    expect(progressDuration(1200)).toBe(1200);
  });
  it("the removal kind follows the source", () => {
    expect(removeKind(sound("a", { source: "user_import" }))).toBe("trash");
    expect(removeKind(sound("a", { source: "community_download" }))).toBe("uninstall");
    expect(removeKind(sound("a", { source: "bundled" }))).toBe("hide");
  });
  it("the community button shows only while the pack is missing and available", () => {
    const empty: SoundboardView = { sounds: [], boards: [], placements: [] };
    const withPack: SoundboardView = { ...empty, sounds: [sound("p", { source: "community_download" })] };
    expect(showCommunityButton(empty, null)).toBe(true);
    expect(showCommunityButton(empty, { installed: false, available: true })).toBe(true);
    expect(showCommunityButton(empty, { installed: true })).toBe(false);
    expect(showCommunityButton(empty, { installed: false, available: false })).toBe(false);
    expect(showCommunityButton(withPack, { installed: false })).toBe(false);
  });
});

describe("sound icon resolver", () => {
  const cases: Array<{ name: string; input: Partial<Sound>; want: { src: string; avatar: boolean } | null }> = [
    { name: "the id table first", input: { id: "community-wasted", icon: "horn" }, want: { src: "/sounds/icons/skull.png", avatar: false } },
    { name: "the file name table, case-insensitive", input: { path: "/x/GTA-Wasted.mp3" }, want: { src: "/sounds/icons/skull.png", avatar: false } },
    { name: "no icon", input: {}, want: null },
    { name: "data address as it is, round", input: { icon: "data:image/png;base64,AA" }, want: { src: "data:image/png;base64,AA", avatar: true } },
    { name: "blob address", input: { icon: "blob:abc" }, want: { src: "blob:abc", avatar: true } },
    { name: "a bare png file name", input: { icon: "mine.png" }, want: { src: "/sounds/icons/mine.png", avatar: false } },
    { name: "an absolute path unchanged", input: { icon: "/voices/x.png" }, want: { src: "/voices/x.png", avatar: true } },
    { name: "a relative path gets a slash", input: { icon: "sounds/custom/a.png" }, want: { src: "/sounds/custom/a.png", avatar: false } },
    { name: "a keyword", input: { icon: "Crickets" }, want: { src: "/sounds/icons/crickets.png", avatar: false } },
    { name: "an id named by the icon text", input: { icon: "core-boom" }, want: { src: "/sounds/icons/boom.png", avatar: false } },
    { name: "speech sounds are round", input: { icon: "chat", tags: ["tts"] }, want: { src: "/sounds/icons/chat.png", avatar: true } },
    { name: "an unknown word", input: { icon: "banana" }, want: null },
  ];
  for (const c of cases) it(c.name, () => expect(resolveSoundIcon({ id: "u", path: "", icon: "", tags: [], ...c.input })).toEqual(c.want));

  it("uses 25 pictures", () => expect(SOUND_ICON_FILES.length).toBe(25));
});
