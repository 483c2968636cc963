// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type FakeNative, installFakeNative } from "../shell/fakeNative";
import { setLanguage } from "../shell/localization";
import { forgetShortcutPauseSwitchForTesting } from "../shell/shortcuts";
import SoundboardSection from "./SoundboardScreen";
import { SituationBuilder } from "./Situations";
import type { Situation } from "./situationRules";
import { forgetSnapshotForTesting } from "./soundboardStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
let native: FakeNative;

async function flush(times = 6) {
  for (let i = 0; i < times; i += 1) await act(async () => await Promise.resolve());
}

const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

const situation = (id: string, extra: Partial<Situation> = {}): Situation => ({
  id,
  slug: id,
  name: id,
  description: "",
  icon: "game",
  playableSoundIds: [],
  localSoundIds: [],
  sourceSoundIds: [],
  ...extra,
});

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

describe("situation builder", () => {
  it("choosing 5 files with room for 3 imports nothing and tells the room left", async () => {
    native = installFakeNative({
      "plugin:dialog|open": ["/a.wav", "/b.wav", "/c.wav", "/d.wav", "/e.wav"],
      sb_import_situation_sound: { sound: { id: "x", name: "x" } },
      control_get_settings: { version: 1, combinations: {}, bindings: {} },
    });
    const pool = ["s1", "s2", "s3", "s4", "s5", "s6", "s7"];
    const sounds = pool.map((id) => ({ id, name: id, path: "", icon: "", tags: [], source: "user_import" }));
    const custom = situation("c1", { custom: true, maxSounds: 10, localSoundIds: pool });
    await act(async () => root.render(<SituationBuilder invoke={native.invoke} situation={custom} sounds={sounds} onCancel={() => {}} onSaved={() => {}} />));
    await act(async () => button("Add sound files").click());
    await flush();
    expect(native.names()).not.toContain("sb_import_situation_sound");
    expect(container.querySelector("[role=alert]")?.textContent).toBe("There is room for 3 more sounds. Choose fewer files.");
  });
});

// The Basic situation as a fresh install stores it: the shipped English texts and the ten starter
// ids, of which this build's library has none, beside one sound the user added.
describe("the Basic situation as shipped", () => {
  const starters = ["starter-emotional-damage", "starter-played-yourself", "starter-mission-failed", "starter-roblox-oof", "starter-sad-violin", "starter-pathetic", "starter-skill-issue", "starter-be-right-back", "starter-undertale-death", "starter-loser-horn"];
  const basic = situation("basic_situation", {
    slug: "gaming-fail",
    name: "Someone Fails in a Game",
    description: "A player dies, loses a play, makes an obvious game mistake, or causes a plan to collapse.",
    custom: true,
    basic: true,
    maxSounds: 50,
    localSoundIds: [...starters, "mine"],
  });
  const sounds = [{ id: "mine", name: "Sad Trombone", path: "", icon: "", tags: [], source: "user_import" }];

  afterEach(async () => {
    await setLanguage("en");
  });

  it.each([
    ["en", "Someone Fails in a Game", "This build does not have 10 of this pool’s sounds: they are not listed and never play."],
    ["de", "Jemand scheitert im Spiel", "10 Sounds dieses Pools gibt es in diesem Build nicht: Sie werden nicht aufgeführt und nie abgespielt."],
  ])("in %s lists only the sounds the library has, counts the others and names the situation in the language", async (code, name, note) => {
    await setLanguage(code as "en" | "de");
    native = installFakeNative({ control_get_settings: { version: 1, combinations: {}, bindings: {} } });
    await act(async () => root.render(<SituationBuilder invoke={native.invoke} situation={basic} sounds={sounds} onCancel={() => {}} onSaved={() => {}} />));
    await flush();
    const rows = [...container.querySelectorAll(".situation-sound-row")].map((row) => row.textContent);
    expect(rows).toEqual(["Sad Trombone▶"]);
    expect(container.textContent).not.toContain("starter-");
    expect(container.querySelector("[data-testid=situation-sounds-not-in-build]")?.textContent).toBe(note);
    expect([...container.querySelectorAll("input")].map((input) => input.value)).toContain(name);
  });
});

describe("catalogue import", () => {
  it("cancelling during the catalogue refresh stops before the import starts", async () => {
    let browseCount = 0;
    let releaseBrowse: (value: unknown) => void = () => {};
    const source = { situations: [{ id: "src1", slug: "boss", label: "Boss", description: "", href: "/situations/boss", choices: [{ rating: "clean" }] }] };
    native = installFakeNative({
      sb_get_soundboard_view: { sounds: [], boards: [{ id: "board-default", name: "default", mutable: false }], placements: [] },
      sb_get_bindings: {},
      sb_get_shortcut_errors: [],
      sb_get_removed_sounds: {},
      sb_get_community_pack_status: { installed: true },
      sb_warmup_sounds: null,
      sb_get_situations: { situations: [] },
      sb_browse_source_situations: () => {
        browseCount += 1;
        return browseCount === 1 ? source : new Promise((resolve) => (releaseBrowse = resolve));
      },
      sb_cancel_situation_import: null,
      sb_import_source_situation: { situations: [] },
    });
    await act(async () => root.render(<SoundboardSection invoke={native.invoke} />));
    await flush();
    await act(async () => button("+ Add Situation").click());
    await flush();
    await act(async () => button("Add Boss").click());
    await flush();
    expect(document.querySelector(".situation-import-progress")).not.toBeNull();
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    releaseBrowse(source);
    await flush();
    expect(native.calls.find((c) => c.name === "sb_cancel_situation_import")).toBeTruthy();
    expect(native.names()).not.toContain("sb_import_source_situation");
    expect(document.querySelector(".situation-import-progress")).toBeNull();
  });
});
