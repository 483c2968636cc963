import { describe, expect, it } from "vitest";
import { type ControlAction, SharedControlSettings, findBinding, groupVoices, sameBindingTarget } from "./controlRules";

describe("same binding target", () => {
  const cases: Array<{ name: string; a: ControlAction; b: ControlAction; want: boolean }> = [
    { name: "on and off stay two bindings", a: { action: "set_bypass", enabled: false }, b: { action: "set_bypass", enabled: true }, want: false },
    { name: "toggle replaces toggle", a: { action: "toggle_bypass" }, b: { action: "toggle_bypass" }, want: true },
    { name: "different actions", a: { action: "toggle_bypass" }, b: { action: "toggle_monitor" }, want: false },
    { name: "same voice", a: { action: "select_voice", target: { kind: "rvc", id: "v" } }, b: { action: "select_voice", target: { kind: "rvc", id: "v" } }, want: true },
    { name: "same id, other kind", a: { action: "select_voice", target: { kind: "rvc", id: "v" } }, b: { action: "select_voice", target: { kind: "dsp", id: "v" } }, want: false },
    { name: "situations by id", a: { action: "play_situation", id: "s1" }, b: { action: "play_situation", id: "s2" }, want: false },
    { name: "volume steps by delta", a: { action: "adjust_voice_volume", delta: 10 }, b: { action: "adjust_voice_volume", delta: -10 }, want: false },
    { name: "macros by name and delta", a: { action: "adjust_macro", macro: "1", delta: 10 }, b: { action: "adjust_macro", macro: "2", delta: 10 }, want: false },
    { name: "macro same name and delta", a: { action: "adjust_macro", macro: "1", delta: 10 }, b: { action: "adjust_macro", macro: "1", delta: 10 }, want: true },
    { name: "ai off by the truth of free_memory", a: { action: "ai_off", free_memory: 1 }, b: { action: "ai_off", free_memory: true }, want: true },
    { name: "ai off free vs keep", a: { action: "ai_off" }, b: { action: "ai_off", free_memory: true }, want: false },
    { name: "stop sounds always", a: { action: "stop_sounds" }, b: { action: "stop_sounds", extra: 1 }, want: true },
    { name: "formant by hundredths", a: { action: "set_formant_shift", hundredths: 5 }, b: { action: "set_formant_shift", hundredths: 5 }, want: true },
  ];
  for (const c of cases) it(c.name, () => expect(sameBindingTarget(c.a, c.b)).toBe(c.want));
});

describe("binding through the shared settings", () => {
  function native(initial: Record<string, { shortcut: string; action: ControlAction }> = {}) {
    const bindings = { ...initial };
    const calls: Array<[string, Record<string, unknown> | undefined]> = [];
    let reads = 0;
    const invoke = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([name, args]);
      if (name === "control_get_settings") {
        reads += 1;
        return { version: 1, combinations: {}, bindings: { ...bindings } } as T;
      }
      if (name === "control_set_binding") {
        const { id, binding } = args as { id: string; binding: { shortcut: string; action: ControlAction } | null };
        if (binding) bindings[id] = binding;
        else delete bindings[id];
        return null as T;
      }
      throw new Error(name);
    };
    let next = 0;
    const ids = () => `id${++next}`;
    return { shared: new SharedControlSettings(invoke), bindings, calls, ids, reads: () => reads };
  }

  it("on and off are kept as two bindings, a second toggle replaces the first", async () => {
    const n = native();
    await n.shared.bind({ action: "set_bypass", enabled: false }, "Ctrl+1", n.ids);
    await n.shared.bind({ action: "set_bypass", enabled: true }, "Ctrl+2", n.ids);
    await n.shared.bind({ action: "toggle_bypass" }, "Ctrl+3", n.ids);
    await n.shared.bind({ action: "toggle_bypass" }, "Ctrl+4", n.ids);
    expect(Object.values(n.bindings).map((b) => b.shortcut).sort()).toEqual(["Ctrl+1", "Ctrl+2", "Ctrl+4"]);
    expect(findBinding(n.shared.current, { action: "toggle_bypass" })?.binding.shortcut).toBe("Ctrl+4");
  });

  it("removing sends null for the bound id and nothing when unbound", async () => {
    const n = native({ b1: { shortcut: "F5", action: { action: "stop_sounds" } } });
    await n.shared.bind({ action: "stop_sounds" }, null, n.ids);
    await n.shared.bind({ action: "toggle_monitor" }, null, n.ids);
    expect(n.calls.filter(([name]) => name === "control_set_binding")).toEqual([["control_set_binding", { id: "b1", binding: null }]]);
  });

  it("a second read while one runs waits for the same answer, and subscribers hear it", async () => {
    const n = native();
    const heard: number[] = [];
    n.shared.subscribe((settings) => heard.push(settings.version));
    const [a, b] = await Promise.all([n.shared.read(), n.shared.read()]);
    expect(a).toBe(b);
    expect(n.reads()).toBe(1);
    expect(heard).toEqual([1]);
  });
});

it("groups catalogue voices by kind in a fixed order", () => {
  const voice = (kind: "dsp" | "rvc" | "hyperlite" | "combination", id: string) => ({ target: { kind, id }, name: id, available: true });
  const groups = groupVoices({ voices: [voice("combination", "c"), voice("rvc", "r"), voice("dsp", "d")] });
  expect(groups.map((g) => g.kind)).toEqual(["dsp", "rvc", "combination"]);
});
