// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type FakeNative, installFakeNative } from "../shell/fakeNative";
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
