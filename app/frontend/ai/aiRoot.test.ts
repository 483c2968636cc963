// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { ToastInput } from "../shell/toasts";
import { LiveVoice } from "../voice/liveVoice";
import { AiRoot } from "./aiRoot";
import { announceSwitches } from "./runtimeSwitches";

function setup(answers: Record<string, unknown>) {
  const calls: string[] = [];
  const invoke = async (name: string) => {
    calls.push(name);
    if (!(name in answers)) throw new Error(`Command ${name} not found`);
    return answers[name];
  };
  const toasts = { showError: () => "", showSuccess: () => "", showWarning: () => "", addToast: () => "" };
  const voice = new LiveVoice({ invoke, toasts, translate: (key) => key, log: () => {} });
  const shown: ToastInput[] = [];
  const storage = window.localStorage;
  storage.clear();
  const ai = new AiRoot(voice, {
    addToast: (input) => {
      shown.push(input);
      return "";
    },
    showError: () => {},
    translate: (key) => key,
    showVoiceMode: () => {},
    storage,
  });
  return { voice, ai, calls, shown, storage };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the root's AI share", () => {
  it("considers the speed check once each time a Hyperlite voice starts, not on every update", async () => {
    const { voice, ai, calls } = setup({ get_audio_runtime_switches: { hyperliteSpeedCheck: false } });
    const stop = ai.start({ onboardingActive: () => false });
    await settle();
    const before = calls.filter((name) => name === "get_audio_runtime_switches").length;
    voice.update({ listening: true, aiChip: { name: "Jett", kind: "hyperlite" } });
    for (let index = 0; index < 5; index += 1) voice.update({ modelOptimizing: index % 2 === 0 });
    await settle();
    expect(calls.filter((name) => name === "get_audio_runtime_switches").length).toBe(before + 1);
    voice.update({ listening: false });
    voice.update({ listening: true });
    await settle();
    expect(calls.filter((name) => name === "get_audio_runtime_switches").length).toBe(before + 2);
    stop();
  });

  it("tells once that the audio buffer was paused, and again after the pause ended", async () => {
    const { ai, shown, storage } = setup({ get_audio_runtime_switches: { jitterMode: "off" } });
    const stop = ai.start({ onboardingActive: () => false });
    await settle();
    announceSwitches({ jitterMode: "off", experimentalPaused: true });
    announceSwitches({ jitterMode: "off", experimentalPaused: true });
    expect(shown.map((toast) => toast.message)).toEqual(["aiVoicesTab.switches.bufferPaused"]);
    expect(storage.getItem("kivo_audio_buffer_pause_note_v1")).toBe("shown");
    announceSwitches({ jitterMode: "off", experimentalPaused: false });
    expect(storage.getItem("kivo_audio_buffer_pause_note_v1")).toBeNull();
    announceSwitches({ jitterMode: "off", experimentalPaused: true });
    expect(shown).toHaveLength(2);
    stop();
  });

  it("a manual response change locks the automatic adjustment and stores the three values", async () => {
    const { voice, ai } = setup({ get_audio_runtime_switches: {}, set_rvc_response_config: null });
    expect(await ai.changeResponse({ blockSize: 10240, extraSamples: 4096, crossfadeSize: 4096 })).toBe(true);
    expect(ai.adjustment.isLocked).toBe(true);
    expect(voice.state.settings.blockSizeMs).toBe(10240);
  });
});
