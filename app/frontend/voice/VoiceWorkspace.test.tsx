// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import EffectsTab from "./EffectsTab";
import { type LiveVoiceState, LiveVoice } from "./liveVoice";
import { StatusBar } from "./StatusBar";
import { InputMeter, VoiceWorkspace } from "./VoiceWorkspace";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

let root: Root;
let container: HTMLElement;
let calls: Array<{ name: string; args: Record<string, unknown> }>;

function liveVoice(script: Record<string, Answer>, initial: Partial<LiveVoiceState> = {}) {
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    if (!(name in script)) throw new Error(`Command ${name} not found`);
    const answer = script[name];
    const value = typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    if (value instanceof Error) throw value;
    return value;
  };
  const toasts = { showError: () => "", showSuccess: () => "", showWarning: () => "", addToast: () => "" };
  return new LiveVoice({ invoke, toasts, translate: (key) => key, log: () => {} }, initial);
}

const running = { isRunning: true, isModelLoaded: false, pitchShift: 0, blockSizeMs: 500 };

const named = (name: string) => calls.filter((call) => call.name === name).map((call) => call.args);
const buttonNamed = (text: string) =>
  [...container.querySelectorAll("button")].find((button) => button.textContent?.trim() === text) as HTMLButtonElement | undefined;

function moveSlider(slider: HTMLInputElement, value: number) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
  setter?.call(slider, String(value));
  slider.dispatchEvent(new Event("input", { bubbles: true }));
}

beforeEach(() => {
  calls = [];
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});

describe("voice workspace", () => {
  it("without a voice offers Pause only while the voice runs, and the status bar's first item toggles listening too", async () => {
    const voice = liveVoice({ get_status: { isRunning: false }, start_audio_passthrough: "ok", set_passthrough: null });
    await act(async () =>
      root.render(
        <>
          <VoiceWorkspace voice={voice} firstRunDone={false} onOpenLab={() => {}} />
          <StatusBar voice={voice} />
        </>,
      ),
    );
    expect(container.querySelector(".chain-transport")).toBeNull();
    expect(container.textContent).toContain("No voice selected");
    await act(async () => (container.querySelector(".status-item--processing") as HTMLButtonElement).click());
    expect(named("start_audio_passthrough")).toHaveLength(1);
    expect(named("set_passthrough")).toEqual([{ enabled: false }]);
    expect(container.querySelector(".chain-state")?.textContent).toBe("DAZE");
    // Running with no voice: the voice bar pauses it.
    expect(container.querySelector(".chain-transport")?.textContent).toBe("Pause");
    await act(async () => buttonNamed("Pause")?.click());
    expect(named("set_passthrough").at(-1)).toEqual({ enabled: true });
    expect(container.querySelector(".chain-transport")).toBeNull();
  });

  it("shows the chain's nodes while paused and marks the live tab", async () => {
    const voice = liveVoice({}, { effectName: "Robot", effectId: "robot", aiChip: { name: "Nova", kind: "hyperlite" } });
    await act(async () => root.render(<VoiceWorkspace voice={voice} firstRunDone onOpenLab={() => {}} />));
    expect([...container.querySelectorAll(".chain-node strong")].map((node) => node.textContent)).toEqual(["Nova", "Robot"]);
    expect(buttonNamed("Resume")).toBeDefined();
    expect(container.querySelector(".mode-tab-live")).toBeNull();
    act(() => voice.update({ listening: true }));
    expect([...container.querySelectorAll(".mode-tab-live")].map((tab) => tab.closest(".mode-tab")?.className)).toEqual([
      "mode-tab mode-tab--hyperlite",
      "mode-tab mode-tab--effects",
    ]);
  });

  it("lists the input devices in the status bar's menu and rebuilds the route for another one", async () => {
    const voice = liveVoice(
      { rebuild_audio_route: (args: Record<string, unknown>) => ({ inputDevice: args.inputDevice, outputDevice: null }), refresh_virtual_cable_inventory: null, persist_settings: null },
      { inputs: [{ name: "Yeti Stereo Microphone", isDefault: true }, { name: "Monitor of Kivo Test Mic" }] },
    );
    await act(async () => root.render(<StatusBar voice={voice} />));
    await act(async () => (container.querySelectorAll(".status-item--menu")[0] as HTMLButtonElement).click());
    expect([...container.querySelectorAll("[role=menuitemradio]")].map((item) => item.textContent)).toEqual([
      "Yeti Stereo Microphone (Default)",
      "Monitor of Kivo Test Mic",
    ]);
    await act(async () => buttonNamed("Monitor of Kivo Test Mic")?.click());
    expect(named("rebuild_audio_route")).toEqual([{ inputDevice: "Monitor of Kivo Test Mic", outputDevice: null }]);
    expect(named("refresh_virtual_cable_inventory")).toHaveLength(1);
    expect(voice.state.settings.inputDevice).toBe("Monitor of Kivo Test Mic");
  });

  // The cable item names the route as the engine reports it: a running voice whose cable is gone
  // does not go on naming the cable as its route.
  it.each([
    { running: true, degraded: false, cable: "Kivo Daze", shown: "Kivo Daze" },
    { running: true, degraded: true, cable: "Kivo Daze", shown: "Kivo Daze is not available" },
    { running: false, degraded: true, cable: "Kivo Daze", shown: "Kivo Daze" },
    { running: true, degraded: true, cable: null, shown: "None" },
  ])("shows the cable as $shown (running $running, degraded $degraded)", async ({ running, degraded, cable, shown }) => {
    const voice = liveVoice(
      {},
      {
        engine: { isRunning: running, isModelLoaded: false, pitchShift: 0, blockSizeMs: 500, primaryOutputDegraded: degraded },
        settings: { ...liveVoice({}).state.settings, outputDevice: cable },
      },
    );
    await act(async () => root.render(<StatusBar voice={voice} />));
    expect(container.querySelectorAll(".status-item--menu")[1]?.querySelector(".status-value")?.textContent).toBe(shown);
  });
});

describe("Voice Effects tab", () => {
  const presets = [
    { id: "robot", name: "Robot", category: "characters", isFactory: true, revision: 1 },
    { id: "mine", name: "Mine", category: "characters", isFactory: false, revision: 2 },
  ];

  it("turns the active preset off before deleting it", async () => {
    const voice = liveVoice(
      {
        list_dsp_presets: { presets, issues: [] },
        list_deleted_dsp_presets: [],
        get_dsp_preset_key_params: [],
        get_rvc_enabled: false,
        set_dsp_enabled: null,
        set_passthrough: null,
        persist_settings: null,
        delete_dsp_preset: null,
      },
      { effectId: "mine", effectName: "Mine", listening: true, settings: { ...liveVoice({}).state.settings, dspEnabled: true } },
    );
    await act(async () => root.render(<EffectsTab voice={voice} onOpenLab={() => {}} />));
    await act(async () => buttonNamed("Delete")?.click());
    await act(async () => (container.querySelector(".modal .btn-danger") as HTMLButtonElement).click());
    const order = calls.map((call) => call.name).filter((name) => ["set_dsp_enabled", "set_passthrough", "delete_dsp_preset"].includes(name));
    expect(order).toEqual(["set_dsp_enabled", "set_passthrough", "delete_dsp_preset"]);
    expect(named("set_passthrough")).toEqual([{ enabled: true }]);
    expect(voice.state.listening).toBe(false);
  });

  it("lists the included effects after the Off card and applies one", async () => {
    const voice = liveVoice({ list_dsp_presets: { presets, issues: [] }, list_deleted_dsp_presets: [], apply_dsp_preset: "Robot", persist_settings: null });
    await act(async () => root.render(<EffectsTab voice={voice} onOpenLab={() => {}} />));
    const cards = [...container.querySelectorAll(".effects-section")].map((section) =>
      [...section.querySelectorAll(".voice-card-name")].map((name) => name.textContent),
    );
    expect(cards).toEqual([["Mine"], ["Off", "Robot"]]);
    await act(async () => (container.querySelectorAll(".voice-card")[2] as HTMLButtonElement).click());
    expect(named("apply_dsp_preset")).toEqual([{ id: "robot" }]);
    expect(voice.state.effectName).toBe("Robot");
  });

  it("sends calibration moves in order and drops the old preset's rest after a switch", async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const param = (id: string) => ({ effect: "pitch", effectInstanceId: id, activationId: "act", param: "amount", label: "Amount", min: 0, max: 10, step: 1, currentValue: 0 });
    const voice = liveVoice(
      {
        list_dsp_presets: { presets, issues: [] },
        list_deleted_dsp_presets: [],
        get_dsp_preset_key_params: (args: Record<string, unknown>) => [param(String(args.id))],
        update_effect_param: (args: Record<string, unknown>) => (args.value === 1 ? held : null),
      },
      { effectId: "robot", effectName: "Robot" },
    );
    await act(async () => root.render(<EffectsTab voice={voice} onOpenLab={() => {}} />));
    const slider = () => container.querySelector(".calibration-panel input[type=range]") as HTMLInputElement;
    await act(async () => {
      moveSlider(slider(), 1);
      moveSlider(slider(), 2);
      moveSlider(slider(), 3);
    });
    expect(named("update_effect_param").map((args) => args.value)).toEqual([1]);
    await act(async () => voice.update({ effectId: "mine", effectName: "Mine" }));
    await act(async () => release());
    expect(named("update_effect_param").map((args) => args.value)).toEqual([1]);
    await act(async () => moveSlider(slider(), 7));
    expect(named("update_effect_param").map((args) => [args.effectInstanceId, args.value])).toEqual([
      ["robot", 1],
      ["mine", 7],
    ]);
  });
});

// A moving meter changes the bars' transforms and, when what it says changes, its own label and
// value: nothing that needs a style pass or a layout of anything else.
describe("input meter", () => {
  it("draws readings as transforms of its bars in animation frames", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const levels = [0, 0.2, 0.6, 0.6, 0.9, 0.05];
    const voice = liveVoice({});
    await act(async () => root.render(<InputMeter voice={voice} enabled />));
    const meter = container.querySelector(".input-meter") as HTMLElement;
    const changed = new Set<string>();
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        const target = record.target as HTMLElement;
        changed.add(record.type === "attributes" ? `${target.className.split(" ")[0]}@${record.attributeName}` : record.type);
      }
    });
    observer.observe(meter, { attributes: true, childList: true, subtree: true, characterData: true });
    const transforms = new Set<string>();
    for (const level of levels) {
      await act(async () => {
        voice.inputLevelChanged(level);
        await vi.advanceTimersByTimeAsync(70);
        await vi.advanceTimersByTimeAsync(16);
      });
      transforms.add((meter.querySelector(".input-meter-bar") as HTMLElement).style.transform);
    }
    observer.disconnect();
    expect(transforms.size).toBeGreaterThan(2);
    expect([...changed].sort()).toEqual(["input-meter-bar@style", "input-meter@aria-label", "input-meter@aria-valuenow", "input-meter@class"]);
    expect(meter.getAttribute("aria-valuenow")).toBe("0.1");
    expect(named("get_input_level")).toEqual([]);
  });

  // The native side sends a 0.3 input while it moves: the meter in the voice bar shows it whenever
  // a session captures, whatever the voice, and rests at 0 while none runs; it never asks.
  it.each([
    { name: "the dry voice with nothing chosen", state: { listening: true }, shown: "0.3" },
    { name: "a running session with nothing chosen, paused", state: { engine: { ...running } }, shown: "0.3" },
    { name: "the dry voice of a paused effect", state: { effectName: "Deep Voice", effectId: "deep_voice", engine: { ...running } }, shown: "0.3" },
    { name: "an effect", state: { effectName: "Deep Voice", effectId: "deep_voice", listening: true, engine: { ...running } }, shown: "0.3" },
    { name: "no session", state: { effectName: "Deep Voice", effectId: "deep_voice" }, shown: "0" },
  ])("with $name shows $shown", async ({ state, shown }) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const voice = liveVoice({ get_status: { isRunning: false } }, state);
    await act(async () => root.render(<VoiceWorkspace voice={voice} firstRunDone onOpenLab={() => {}} />));
    await act(async () => {
      voice.inputLevelChanged(0.3);
      for (let ms = 0; ms < 1000; ms += 16) await vi.advanceTimersByTimeAsync(16);
    });
    expect(container.querySelector(".input-meter")?.getAttribute("aria-valuenow") ?? "0").toBe(shown);
    // The session ends: the native side's last reading is 0.
    await act(async () => {
      voice.inputLevelChanged(0);
      await vi.advanceTimersByTimeAsync(32);
    });
    expect(container.querySelector(".input-meter")?.getAttribute("aria-valuenow") ?? "0").toBe("0");
    expect(named("get_input_level")).toEqual([]);
  });
});
