import { afterEach, describe, expect, it } from "vitest";
import { forgetSnapshotForTesting, fullLoad, prefetchSoundboard } from "./soundboardStore";

class MemoryStorage {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
  removeItem(key: string) {
    this.values.delete(key);
  }
}

type Script = Record<string, unknown | ((args?: Record<string, unknown>) => unknown)>;

function native(script: Script) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const invoke = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([name, args]);
    const answer = script[name];
    const value = typeof answer === "function" ? (answer as (a?: Record<string, unknown>) => unknown)(args) : answer;
    if (value instanceof Error) throw value;
    return value as T;
  };
  return { invoke, calls, names: () => calls.map(([name]) => name) };
}

const base: Script = {
  sb_get_soundboard_view: { sounds: [], boards: [], placements: [] },
  sb_get_bindings: { s1: "Ctrl+K" },
  sb_get_shortcut_errors: [],
  sb_get_removed_sounds: {},
  sb_get_community_pack_status: { installed: false, available: true },
  sb_warmup_sounds: null,
};

afterEach(() => forgetSnapshotForTesting());

describe("legacy hotkeys", () => {
  it("are imported once and the key is removed only after the import succeeded", async () => {
    const storage = new MemoryStorage();
    storage.setItem("sb_hotkeys", '{"s1":"Ctrl+K"}');
    let fail = true;
    const n = native({ ...base, sb_import_legacy_bindings: () => (fail ? new Error("busy") : { s1: "Ctrl+K" }) });
    await expect(fullLoad(n.invoke, storage as unknown as Storage)).rejects.toThrow("busy");
    expect(storage.getItem("sb_hotkeys")).not.toBeNull();
    fail = false;
    const loaded = await fullLoad(n.invoke, storage as unknown as Storage);
    expect(loaded.bindings).toEqual({ s1: "Ctrl+K" });
    expect(storage.getItem("sb_hotkeys")).toBeNull();
    await fullLoad(n.invoke, storage as unknown as Storage);
    expect(n.names().filter((name) => name === "sb_import_legacy_bindings")).toHaveLength(2);
    expect(n.names().filter((name) => name === "sb_get_bindings")).toHaveLength(1);
    expect(n.calls.find(([name]) => name === "sb_import_legacy_bindings")?.[1]).toEqual({ bindings: { s1: "Ctrl+K" } });
  });
});

describe("full load", () => {
  it("runs the commands in order and ends with the warm-up", async () => {
    const n = native({ ...base, sb_get_shortcut_errors: ["Ctrl+K is taken.", "F5 is taken."] });
    const loaded = await fullLoad(n.invoke, new MemoryStorage() as unknown as Storage);
    expect(n.names()).toEqual([
      "sb_get_soundboard_view",
      "sb_get_bindings",
      "sb_get_shortcut_errors",
      "sb_get_removed_sounds",
      "sb_get_community_pack_status",
      "sb_warmup_sounds",
    ]);
    expect(loaded.shortcutErrors).toEqual(["Ctrl+K is taken.", "F5 is taken."]);
    expect(loaded.removed).toEqual({ trash: [], hiddenBundledSounds: [] });
  });
  it("a failed pack status reads as null", async () => {
    const n = native({ ...base, sb_get_community_pack_status: new Error("offline") });
    expect((await fullLoad(n.invoke, new MemoryStorage() as unknown as Storage)).communityStatus).toBeNull();
  });
});

describe("prefetch", () => {
  it("shares a running prefetch, then answers from the snapshot with a warm-up", async () => {
    const n = native(base);
    const storage = new MemoryStorage() as unknown as Storage;
    const [a, b] = await Promise.all([prefetchSoundboard(n.invoke, storage), prefetchSoundboard(n.invoke, storage)]);
    expect(a).toBe(b);
    expect(n.names().filter((name) => name === "sb_get_soundboard_view")).toHaveLength(1);
    const c = await prefetchSoundboard(n.invoke, storage);
    expect(c).toBe(a);
    expect(n.names().filter((name) => name === "sb_warmup_sounds")).toHaveLength(2);
  });
});
