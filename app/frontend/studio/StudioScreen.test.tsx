// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LiveVoice } from "../voice/liveVoice";
import StudioScreen from "./StudioScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
let calls: string[];

const answers: Record<string, unknown> = {
  get_status: { isRunning: false },
  list_rvc_voices: [],
  list_dsp_presets: { presets: [], issues: [] },
  "plugin:dialog|open": "/home/me/take.wav",
  studio_import_audio: { path: "/data/studio/take.wav", duration_secs: 3, sample_rate: 48000, channels: 1, file_name: "take.wav", source_format: "wav" },
  studio_get_waveform: [{ min: -0.5, max: 0.5 }],
  studio_read_media: { size: 4, data: btoa("RIFF") },
};

function liveVoice() {
  const invoke = async (name: string) => {
    calls.push(name);
    if (name in answers) return answers[name];
    return null;
  };
  const toasts = { showError: () => "", showSuccess: () => "", showWarning: () => "", addToast: () => "" };
  return new LiveVoice({ invoke, toasts, translate: (key) => key, log: () => {} });
}

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
const button = (text: string) => [...container.querySelectorAll("button")].find((element) => element.textContent?.includes(text));

beforeEach(() => {
  // jsdom has no media engine: the players' calls do nothing here.
  for (const name of ["pause", "load", "play"] as const) {
    Object.defineProperty(HTMLMediaElement.prototype, name, { configurable: true, value: () => Promise.resolve() });
  }
  calls = [];
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe("studio screen", () => {
  it("keeps the loaded file, its waveform and crop when the user leaves the section and comes back", async () => {
    const voice = liveVoice();
    await act(async () => root.render(<StudioScreen voice={voice} />));
    await settle();
    await act(async () => button("Upload a file")?.click());
    for (let i = 0; i < 50 && !container.textContent?.includes("take.wav"); i++) await settle();
    expect(container.textContent).toContain("take.wav");

    // Another section replaces the screen, then the Studio comes back.
    await act(async () => root.render(<div>Voice Lab</div>));
    expect(container.textContent).not.toContain("take.wav");
    await act(async () => root.render(<StudioScreen voice={voice} />));
    await settle();
    expect(container.textContent).toContain("take.wav");
    expect(container.querySelector(".studio-wave")).not.toBeNull();
    expect(button("Upload a file")).toBeUndefined();
    expect(calls.filter((name) => name === "studio_import_audio")).toHaveLength(1);
    expect(calls).not.toContain("studio_discard_media");
  });
});
