// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type LiveVoiceState, LiveVoice } from "../voice/liveVoice";
import { AiRoot } from "./aiRoot";
import { AiVoicesTab } from "./AiVoicesTab";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

let root: Root;
let container: HTMLElement;
let calls: Array<{ name: string; args: Record<string, unknown> }>;

const SWITCHES = { jitterMode: "conservative", jitterModeSetting: null, jitterModeSource: "builtin_default", autoBlockMode: "ask" };

function setup(script: Record<string, Answer>, initial: Partial<LiveVoiceState> = {}) {
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    if (!(name in script)) throw new Error(`Command ${name} not found`);
    const answer = script[name];
    const value = typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    if (value instanceof Error) throw value;
    return value;
  };
  const toasts = { showError: () => "", showSuccess: () => "", showWarning: () => "", addToast: () => "" };
  const voice = new LiveVoice({ invoke, toasts, translate: (key) => key, log: () => {} }, initial);
  const ai = new AiRoot(voice, { addToast: () => "", showError: () => {}, translate: (key) => key, showVoiceMode: () => {} });
  return { voice, ai };
}

const named = (name: string) => calls.filter((call) => call.name === name).map((call) => call.args);
const text = () => container.textContent ?? "";

const BASE = {
  get_gpu_info: { activeBackend: "CPU", compiledBackend: "CUDA", capabilities: ["CUDA"] },
  list_gpu_adapters: [{ deviceId: 1, name: "NVIDIA Test GPU", vramMb: 8192 }],
  get_system_info: {},
  get_noise_suppression_status: {},
  get_backend_activation: { active: { activeBackend: "CPU", generation: 1 }, attempt: { status: "idle" } },
  probe_gpu_compatibility: { status: "provider_ready", selectedAdapterName: "Test GPU", configuredDeviceId: null, selectedDeviceId: 1, adapters: [] },
  get_optional_runtime_distribution_status: { state: "absent", nvidiaAdapterDetected: false, backendCompiled: true },
  get_daze_ai_processing_status: { modelLoaded: false },
  get_audio_runtime_switches: SWITCHES,
  get_scenes: { scenes: [], selected: null, paused: false },
  set_rvc_response_config: null,
  set_rvc_output_jitter_mode: (args: Record<string, unknown>) => ({ ...SWITCHES, jitterMode: args.mode, jitterModeSetting: args.mode, jitterModeSource: "config" }),
};

async function render(script: Record<string, Answer>, initial: Partial<LiveVoiceState> = {}) {
  const { voice, ai } = setup(script, initial);
  const stop = ai.start({ onboardingActive: () => false });
  await act(async () => root.render(<AiVoicesTab voice={voice} ai={ai} onShowVoices={() => {}} onOpenAudioTab={() => {}} />));
  await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
  return { voice, ai, stop };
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
});

describe("AI Voices tab", () => {
  it.each([
    { name: "a build without the starter voices' host offers no restore and says why", host: "", offered: false },
    { name: "a build with the host restores the starter voices", host: "starters.test", offered: true },
  ])("$name", async ({ host, offered }) => {
    window.__KIVO_BUILD_SETTINGS__ = { starterVoiceHost: host } as never;
    const { stop } = await render({ ...BASE, download_starter_voices: null, list_voices: [] });
    const restore = [...container.querySelectorAll("button")].find((button) => button.textContent === "Restore voices");
    expect(restore !== undefined).toBe(offered);
    expect(container.querySelector("[data-testid=restore-starters-not-in-build]")?.textContent ?? null).toBe(
      offered ? null : "Starter voice downloads are not set up in this build. You can add a voice file of your own (.onnx or .pth) with Import from File instead.",
    );
    if (restore) await act(async () => restore.click());
    expect(named("download_starter_voices")).toHaveLength(offered ? 1 : 0);
    stop();
    delete window.__KIVO_BUILD_SETTINGS__;
  });

  it.each([
    { name: "gpu preference shows readiness and adapters", preference: "gpu" as const, shown: true },
    { name: "cpu preference hides readiness and adapters", preference: "cpu" as const, shown: false },
  ])("$name", async ({ preference, shown }) => {
    const { stop } = await render(BASE, { gpuPreference: preference });
    expect(text().includes("GPU readiness")).toBe(shown);
    expect(text().includes("GPU Adapter")).toBe(shown);
    stop();
  });

  it("a GPU preference on a computer without an NVIDIA card shows the CPU, which is what runs", async () => {
    const { stop } = await render({ ...BASE, list_gpu_adapters: [{ deviceId: 0, name: "Intel(R) UHD Graphics 620" }] }, { gpuPreference: "gpu" });
    const select = [...container.querySelectorAll("select")].find((element) =>
      [...element.options].some((option) => option.value === "cpu"),
    ) as HTMLSelectElement;
    expect(select.value).toBe("cpu");
    expect(text().includes("GPU readiness")).toBe(false);
    stop();
  });

  it.each([
    { name: "base runtime", info: { activeBackend: "No model loaded", compiledBackend: "CPU", capabilities: [] }, capabilities: "CPU" },
    { name: "optional NVIDIA runtime", info: { activeBackend: "CUDA", compiledBackend: "CUDA", capabilities: ["CUDA"] }, capabilities: "CUDA" },
  ])("the $name names CUDA as the GPU path and lists only its own providers", async ({ info, capabilities }) => {
    const { stop } = await render({ ...BASE, get_gpu_info: info });
    const options = Array.from(container.querySelectorAll("option")).map((option) => option.textContent);
    expect(options).toContain("GPU (CUDA)");
    expect(options).not.toContain("GPU (CPU)");
    expect(container.querySelector("[data-testid=gpu-capabilities]")?.textContent).toBe(capabilities);
    expect(text()).not.toContain("(compiled)");
    stop();
  });

  it("without an NVIDIA adapter or package no NVIDIA card shows", async () => {
    const { stop } = await render(BASE);
    expect(text()).not.toContain("NVIDIA Acceleration");
    stop();
  });

  it("the response slider applies the mode on key release only", async () => {
    const { voice, stop } = await render(BASE);
    const slider = container.querySelector<HTMLInputElement>("#response-mode");
    expect(slider?.value).toBe("3");
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
    await act(async () => {
      setter?.call(slider, "4");
      slider?.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(named("set_rvc_response_config")).toEqual([]);
    await act(async () => {
      slider?.dispatchEvent(new KeyboardEvent("keyup", { key: "ArrowRight", bubbles: true }));
    });
    expect(named("set_rvc_response_config")).toEqual([{ blockSize: 8192, extraSamples: 4096, crossfadeSize: 4096 }]);
    expect(voice.state.settings.blockSizeMs).toBe(8192);
    stop();
  });

  it("choosing Classic sends the jitter mode and shows the returned record", async () => {
    const { stop } = await render(BASE);
    expect(text()).not.toContain("Reset to default");
    const classic = container.querySelector<HTMLInputElement>('input[name="audio-buffer"][value="off"]');
    await act(async () => classic?.click());
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(named("set_rvc_output_jitter_mode")).toEqual([{ mode: "off" }]);
    expect(container.querySelector<HTMLInputElement>('input[name="audio-buffer"]:checked')?.value).toBe("off");
    expect(text()).toContain("Reset to default");
    stop();
  });
});
