// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type FakeNative, installFakeNative } from "../shell/fakeNative";
import { forgetShortcutPauseSwitchForTesting } from "../shell/shortcuts";
import SoundboardSection from "./SoundboardScreen";
import type { Sound, SoundboardView } from "./soundboardRules";
import { forgetSnapshotForTesting, storeSnapshot } from "./soundboardStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
let native: FakeNative;

const sound = (id: string, extra: Partial<Sound> = {}): Sound => ({ id, name: id, path: `/s/${id}.wav`, icon: "", tags: [], source: "user_import", ...extra });
const boards = [
  { id: "board-default", name: "default", mutable: false },
  { id: "memes", name: "Memes", mutable: true },
];

function viewOf(sounds: Sound[], placements: SoundboardView["placements"] = []): SoundboardView {
  return { sounds, boards, placements };
}

function baseScript(view: SoundboardView) {
  return {
    sb_get_soundboard_view: view,
    sb_get_bindings: {},
    sb_get_shortcut_errors: [],
    sb_get_removed_sounds: { trash: [], hiddenBundledSounds: [] },
    sb_get_community_pack_status: { installed: true },
    sb_warmup_sounds: null,
    sb_get_situations: { situations: [] },
    sb_stop_all: null,
    sb_set_shortcuts_paused: null,
  } as Record<string, unknown>;
}

async function flush(times = 6) {
  for (let i = 0; i < times; i += 1) await act(async () => await Promise.resolve());
}

async function mount() {
  await act(async () => root.render(<SoundboardSection invoke={native.invoke} />));
  await flush();
}

const tiles = () => [...container.querySelectorAll<HTMLElement>(".sound-tile[data-sound-id]")].map((tile) => tile.dataset.soundId);
const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent?.trim().includes(text)) as HTMLButtonElement;
const selectedTab = () => container.querySelector(".soundboard-tab[aria-selected=true]")?.textContent ?? "";

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
  setter?.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  localStorage.clear();
  localStorage.setItem("kivo-basic-situation-intro-v1", "seen");
  forgetSnapshotForTesting();
  forgetShortcutPauseSwitchForTesting();
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  native?.uninstall();
});

describe("loading", () => {
  it("shows a snapshot at once and refreshes it silently", async () => {
    let release: (value: unknown) => void = () => {};
    native = installFakeNative({
      ...baseScript(viewOf([sound("a"), sound("b")])),
      sb_get_soundboard_view: () => new Promise((resolve) => (release = resolve)),
    });
    storeSnapshot({ view: viewOf([sound("a")]), bindings: {}, removed: { trash: [], hiddenBundledSounds: [] }, communityStatus: null });
    await act(async () => root.render(<SoundboardSection invoke={native.invoke} />));
    expect(container.querySelector(".soundboard-loading")).toBeNull();
    expect(tiles()).toEqual(["a"]);
    release(viewOf([sound("a"), sound("b")]));
    await flush();
    expect(tiles()).toEqual(["a", "b"]);
  });

  it("without a snapshot shows the loading state, and a failed load shows its text", async () => {
    let fail: (error: Error) => void = () => {};
    native = installFakeNative({ ...baseScript(viewOf([])), sb_get_soundboard_view: () => new Promise((_, reject) => (fail = reject)) });
    await act(async () => root.render(<SoundboardSection invoke={native.invoke} />));
    expect(container.querySelector(".soundboard-loading")).not.toBeNull();
    fail(new Error("library unreadable"));
    await flush();
    expect(container.querySelector(".soundboard-error")?.textContent).toBe("Error: library unreadable");
  });

  it("shows shortcut registration errors joined by one blank", async () => {
    native = installFakeNative({ ...baseScript(viewOf([])), sb_get_shortcut_errors: ["Ctrl+K is taken.", "F5 is taken."] });
    await mount();
    expect(container.querySelector(".soundboard-status")?.textContent).toBe("Ctrl+K is taken. F5 is taken.");
  });
});

describe("import", () => {
  it("files imported on all land on the default board, a reused file is still placed, and the board is selected", async () => {
    let view = viewOf([sound("old")], [{ soundId: "old", boardId: "memes", order: 0 }]);
    native = installFakeNative({
      ...baseScript(view),
      sb_get_soundboard_view: () => view,
      "plugin:dialog|open": ["/x/new.wav", "/x/old.wav", "/x/broken.wav"],
      sb_import_sound: ({ filePath }: Record<string, unknown>) => {
        if (filePath === "/x/broken.wav") return new Error("not audio");
        if (filePath === "/x/old.wav") return { outcome: "reused", sound: sound("old") };
        view = viewOf([sound("old"), sound("new")], view.placements);
        return { outcome: "imported", sound: sound("new") };
      },
      sb_add_sound_to_board: ({ soundId, boardId }: Record<string, unknown>) => {
        view = { ...view, placements: [...view.placements, { soundId: String(soundId), boardId: String(boardId), order: view.placements.length }] };
        return view;
      },
    });
    await mount();
    await act(async () => button("Add Sound").click());
    await flush(12);
    const added = native.calls.filter((c) => c.name === "sb_add_sound_to_board").map((c) => c.args);
    expect(added).toEqual([
      { soundId: "new", boardId: "board-default" },
      { soundId: "old", boardId: "board-default" },
    ]);
    expect(native.calls.find((c) => c.name === "plugin:dialog|open")?.args).toEqual({
      options: { multiple: true, filters: [{ name: "Audio", extensions: ["wav", "mp3", "ogg", "flac"] }] },
    });
    expect(selectedTab()).toContain("Default");
    expect(container.querySelector(".soundboard-summary")?.textContent).toContain("Import complete: 1 new, 1 already present, 0 restored, 1 failed.");
  });

  it("cancelling the file dialog imports nothing", async () => {
    native = installFakeNative({ ...baseScript(viewOf([])), "plugin:dialog|open": null });
    await mount();
    await act(async () => button("Add Sound").click());
    await flush();
    expect(native.names()).not.toContain("sb_import_sound");
  });
});

describe("boards", () => {
  it("a new board's typed name is trimmed and collapsed to find and select it", async () => {
    let view = viewOf([]);
    native = installFakeNative({
      ...baseScript(view),
      sb_get_soundboard_view: () => view,
      sb_create_board_v2: () => {
        view = { ...view, boards: [...boards, { id: "b-late", name: "Late night", mutable: true }] };
        return view;
      },
    });
    await mount();
    await act(async () => (container.querySelector(".soundboard-tab--add") as HTMLButtonElement).click());
    const input = document.querySelector(".soundboard-dialog input") as HTMLInputElement;
    await act(async () => type(input, "  Late   night "));
    await act(async () => button("Save").click());
    await flush();
    expect(native.calls.find((c) => c.name === "sb_create_board_v2")?.args).toEqual({ name: "  Late   night " });
    expect(selectedTab()).toContain("Late night");
  });

  it("deleting the current board moves to the destination and carries its situations there", async () => {
    let view = viewOf([]);
    localStorage.setItem("kivo-situation-placements-v1", JSON.stringify({ memes: ["s1", "s2"], "board-default": ["s2"] }));
    native = installFakeNative({
      ...baseScript(view),
      sb_get_soundboard_view: () => view,
      sb_get_situations: { situations: [{ id: "s1", slug: "s1", name: "One", description: "" }, { id: "s2", slug: "s2", name: "Two", description: "" }] },
      sb_delete_board_v2: () => {
        view = { ...view, boards: [boards[0]] };
        return view;
      },
    });
    await mount();
    await act(async () => button("Memes").click());
    await act(async () => button("Delete board").click());
    const confirm = [...document.querySelectorAll(".soundboard-dialog button")].find((b) => b.textContent === "Delete board") as HTMLButtonElement;
    await act(async () => confirm.click());
    await flush();
    expect(native.calls.find((c) => c.name === "sb_delete_board_v2")?.args).toEqual({ boardId: "memes", destinationBoardId: "board-default" });
    expect(selectedTab()).toContain("Default");
    expect(JSON.parse(localStorage.getItem("kivo-situation-placements-v1") ?? "{}")).toEqual({ "board-default": ["s2", "s1"] });
  });

  it("a current board gone from a new view falls back to all", async () => {
    let view = viewOf([]);
    native = installFakeNative({ ...baseScript(view), sb_get_soundboard_view: () => view });
    await mount();
    await act(async () => button("Memes").click());
    view = { ...view, boards: [boards[0]] };
    await act(async () => window.dispatchEvent(new Event("soundboard-library-changed")));
    await flush();
    expect(selectedTab()).toContain("All");
  });
});

describe("playback", () => {
  it("a play reply without a duration shows a 2500 ms progress bar, and the tile plays until it ends", async () => {
    native = installFakeNative({ ...baseScript(viewOf([sound("a")])), sb_play_sound: { sessionId: "p1" } });
    await mount();
    await act(async () => (container.querySelector(".sound-tile-play") as HTMLButtonElement).click());
    await act(async () => native.emit("soundboard-playback-state", { sessionId: "p1", soundId: "a", phase: "started" }));
    const bar = container.querySelector<HTMLElement>(".sound-tile-progress");
    expect(bar?.dataset.durationMs).toBe("2500");
    expect(container.querySelector(".sound-tile")?.getAttribute("data-playing")).toBe("true");
    await act(async () => native.emit("soundboard-playback-state", { sessionId: "p1", soundId: "a", phase: "completed" }));
    expect(container.querySelector(".sound-tile")?.getAttribute("data-playing")).toBeNull();
  });

  it.each([
    ["[CONTROL_SOUNDS_MEMORY_FULL] The sounds playing fill the soundboard's memory. Stop some sounds before playing more.", "fill the soundboard's memory"],
    ["[CONTROL_SOUNDS_BUSY] Stop some sounds before playing more.", "Try again"],
  ])("a refused play says why when the soundboard's memory is full, else asks to try again: %s", async (refusal, shown) => {
    native = installFakeNative({ ...baseScript(viewOf([sound("a")])), sb_play_sound: new Error(refusal) });
    await mount();
    await act(async () => (container.querySelector(".sound-tile-play") as HTMLButtonElement).click());
    await flush();
    expect(container.querySelector(".soundboard-status")?.textContent).toContain(shown);
  });

  // One route failing is its device gone or busy (the other route still played): the text names
  // that device as the settings name it. Every route failing is the sound, which no device explains.
  it.each([
    { routes: ["virtual_cable"], settings: { outputDevice: "Kivo Daze Virtual Cable" }, want: "The sound couldn’t play on Kivo Daze Virtual Cable: the device is gone or busy. Reconnect it, or choose another output in Settings > Audio." },
    { routes: ["virtual_cable"], settings: { outputDevice: null }, want: "The sound couldn’t play on the virtual cable: its device is gone or busy. Check the output in Settings > Audio." },
    { routes: ["default_output"], settings: {}, want: "The sound couldn’t play on your speakers or headphones (your desktop’s default output): the device is gone or busy. Reconnect it, or choose another default output in your desktop’s sound settings." },
    { routes: ["default_output", "virtual_cable"], settings: {}, want: "Try again. If the problem continues, open the logs for support." },
  ])("a play failed on $routes says so", async ({ routes, settings, want }) => {
    native = installFakeNative({ ...baseScript(viewOf([sound("a")])), get_settings: settings });
    await mount();
    await act(async () => native.emit("soundboard-playback-state", { sessionId: "p1", soundId: "a", phase: "failed", failureRoutes: routes }));
    await flush();
    expect(container.querySelector(".soundboard-status")?.textContent).toBe(want);
  });

  it("counts overlapping plays of one sound", async () => {
    native = installFakeNative(baseScript(viewOf([sound("a")])));
    await mount();
    await act(async () => {
      native.emit("soundboard-playback-state", { sessionId: "p1", soundId: "a", phase: "started", durationMs: 900 });
      native.emit("soundboard-playback-state", { sessionId: "p2", soundId: "a", phase: "started", durationMs: 900 });
    });
    expect(container.querySelector(".sound-tile-overlap")?.textContent).toBe("x2");
  });

  it("Escape in the search field clears the search without stopping sounds; elsewhere it stops every sound", async () => {
    native = installFakeNative(baseScript(viewOf([sound("alpha"), sound("beta")])));
    await mount();
    await act(async () => button("Search").click());
    const field = container.querySelector(".soundboard-search input") as HTMLInputElement;
    await act(async () => type(field, "alp"));
    expect(tiles()).toEqual(["alpha"]);
    await act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(tiles()).toEqual(["alpha", "beta"]);
    expect(container.querySelector(".soundboard-search")).toBeNull();
    expect(native.names()).not.toContain("sb_stop_all");
    await act(async () => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(native.names()).toContain("sb_stop_all");
  });
});

describe("hotkey field", () => {
  async function openEditor(bindings: Record<string, string>) {
    native = installFakeNative({
      ...baseScript(viewOf([sound("a")])),
      sb_get_bindings: bindings,
      sb_set_binding: ({ soundId, combination }: Record<string, unknown>) => (combination ? { [String(soundId)]: combination } : {}),
    });
    const realFocus = document.hasFocus;
    document.hasFocus = () => true;
    await mount();
    await act(async () => (container.querySelector(".sound-tile[data-sound-id] .sound-tile-edit") as HTMLButtonElement).click());
    const field = document.querySelector<HTMLInputElement>("#sound-hotkey") as HTMLInputElement;
    await act(async () => field.focus());
    await flush();
    return { field, restore: () => (document.hasFocus = realFocus) };
  }
  const key = (field: HTMLInputElement, init: KeyboardEventInit) => act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));

  it("Ctrl alone keeps recording; Ctrl with Space records Ctrl+Space", async () => {
    const { field, restore } = await openEditor({});
    try {
      expect(field.dataset.recording).toBe("true");
      await key(field, { key: "Control", code: "ControlLeft", ctrlKey: true });
      expect(field.dataset.recording).toBe("true");
      await key(field, { key: " ", code: "Space", ctrlKey: true });
      await flush();
      expect(native.calls.filter((c) => c.name === "sb_set_binding").map((c) => c.args)).toEqual([{ soundId: "a", combination: "Ctrl+Space" }]);
      expect((document.querySelector("#sound-hotkey") as HTMLInputElement).value).toBe("Ctrl+Space");
    } finally {
      restore();
    }
  });

  it("Escape while recording clears the hotkey and does not stop sounds", async () => {
    const { field, restore } = await openEditor({ a: "Ctrl+Alt+K" });
    try {
      await key(field, { key: "Escape", code: "Escape" });
      await flush();
      expect(native.calls.filter((c) => c.name === "sb_set_binding").map((c) => c.args)).toEqual([{ soundId: "a", combination: null }]);
      expect(native.names()).not.toContain("sb_stop_all");
      expect(document.querySelector(".soundboard-dialog")).not.toBeNull();
    } finally {
      restore();
    }
  });

  it("focusing twice sends one pause request", async () => {
    const { field, restore } = await openEditor({});
    try {
      await act(async () => field.blur());
      await act(async () => field.focus());
      await flush();
      expect(native.calls.filter((c) => c.name === "sb_set_shortcuts_paused").map((c) => c.args)).toEqual([{ paused: true }]);
    } finally {
      restore();
    }
  });
});

// With many sounds a screen reader tells the tiles' buttons apart only by the sounds' names.
describe("the grid's buttons", () => {
  it("each carry the name of their sound", async () => {
    const names = ["Air Horn", "Bruh", "Sad Trombone"];
    native = installFakeNative(baseScript(viewOf(names.map((name, index) => sound(`s${index}`, { name })))));
    await mount();
    for (const [index, name] of names.entries()) {
      const tile = container.querySelector(`.sound-tile[data-sound-id=s${index}]`) as HTMLElement;
      const labels = [...tile.querySelectorAll("button")].map((element) => element.getAttribute("aria-label") ?? "");
      expect(labels.length).toBeGreaterThan(1);
      for (const label of labels) expect(label).toContain(name);
    }
  });
});
