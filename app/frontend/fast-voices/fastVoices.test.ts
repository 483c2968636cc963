import { describe, expect, it } from "vitest";
import { cardStyle, FastVoices, type HyperliteVoice, semitoneText } from "./fastVoices";

const jett: HyperliteVoice = { id: "jett", name: "Jett", tone: "Clear · agile", accent: "cyan", gender: "female", defaultPitchShift: 2, installed: true };
const kobo: HyperliteVoice = { ...jett, id: "kobo", name: "Kobo", installed: false };

function panel(options: { control?: Record<string, unknown>; failDownload?: string; downloadsAvailable?: boolean } = {}) {
  const calls: string[] = [];
  const toasts: string[] = [];
  const events: string[] = [];
  let releasePaint: () => void = () => undefined;
  const activated: string[] = [];
  const fast = new FastVoices({
    invoke: async (name, args) => {
      calls.push(args?.voiceId ? `${name}:${String(args.voiceId)}` : name);
      if (name === "download_hyperlite_voice" && options.failDownload) throw new Error(options.failDownload);
      if (name === "control_get_state") return options.control ?? { ai: { engine: "hyperlite", id: args?.voiceId ?? calls.at(-2)?.split(":")[1] }, bypass: false };
      if (name === "activate_hyperlite_voice") return { activeVoiceId: args?.voiceId, voices: [jett, kobo] };
      if (name === "unload_hyperlite_voice") return { activeVoiceId: null, voices: [jett, kobo] };
      return { activeVoiceId: null, downloadsAvailable: options.downloadsAvailable, voices: [jett, kobo] };
    },
    afterPaint: () => new Promise((resolve) => (releasePaint = resolve)),
    translate: (key, values) => `${key}${values ? JSON.stringify(values) : ""}`,
    showError: (message) => toasts.push(`error:${message}`),
    showSuccess: (message) => toasts.push(`success:${message}`),
    capture: (event) => events.push(event),
    voiceActivated: (voice) => activated.push(voice.id),
    voiceSwitchedOff: () => activated.push("off"),
  });
  return { fast, calls, toasts, events, activated, paint: () => releasePaint() };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("choosing a fast voice", () => {
  it("marks the voice as prepared at once and ignores a second voice meanwhile", async () => {
    const p = panel();
    const first = p.fast.choose(jett);
    expect(p.fast.state.preparing).toBe("jett");
    await p.fast.choose(kobo);
    await settle();
    p.paint();
    await first;
    expect(p.calls).toEqual(["activate_hyperlite_voice:jett", "control_get_state"]);
    expect(p.fast.state.preparing).toBeNull();
    expect(p.activated).toEqual(["jett"]);
    expect(p.toasts).toEqual(['success:fastVoicePanel.live{"name":"Jett"}']);
  });

  it("downloads a voice that is not installed before activating it", async () => {
    const p = panel({ control: { ai: { engine: "hyperlite", id: "kobo" }, bypass: false } });
    const choosing = p.fast.choose(kobo);
    await settle();
    p.paint();
    await choosing;
    expect(p.calls).toEqual(["download_hyperlite_voice:kobo", "activate_hyperlite_voice:kobo", "control_get_state"]);
    expect(p.events).toEqual(["hyperlite_model_download_started", "hyperlite_model_downloaded", "hyperlite_voice_activated"]);
  });

  it("a control state that does not match is only reported", async () => {
    const p = panel({ control: { ai: { engine: "rvc", id: "x" }, bypass: false } });
    const choosing = p.fast.choose(jett);
    await settle();
    p.paint();
    await choosing;
    expect(p.toasts).toEqual([]);
    expect(p.activated).toEqual([]);
    expect(p.events).toEqual(["hyperlite_activation_failed"]);
  });

  it("a failed download shows its sentence and clears the mark", async () => {
    const p = panel({ failDownload: "[DOWNLOAD_STREAM_FAILED] The connection dropped." });
    await p.fast.choose(kobo);
    expect(p.toasts).toEqual(["error:The connection dropped."]);
    expect(p.calls).toEqual(["download_hyperlite_voice:kobo"]);
    expect(p.fast.state.preparing).toBeNull();
    expect(p.events).toEqual(["hyperlite_model_download_started", "hyperlite_model_download_failed", "hyperlite_activation_failed"]);
  });

  it("in a build without a download host offers only voices on this computer and asks for nothing else", async () => {
    const p = panel({ downloadsAvailable: false, control: { ai: { engine: "hyperlite", id: "jett" }, bypass: false } });
    await p.fast.load();
    expect(p.fast.state.status.downloadsAvailable).toBe(false);
    expect([jett, kobo].map((voice) => p.fast.canChoose(voice))).toEqual([true, false]);
    await p.fast.choose(kobo);
    expect(p.calls).toEqual(["get_hyperlite_status"]);
    expect(p.toasts).toEqual([]);
    const choosing = p.fast.choose(jett);
    await settle();
    p.paint();
    await choosing;
    expect(p.calls.slice(1)).toEqual(["activate_hyperlite_voice:jett", "control_get_state"]);
  });

  it("switching off keeps the returned status and tells the user", async () => {
    const p = panel();
    await p.fast.switchOff();
    expect(p.fast.state.status.activeVoiceId).toBeNull();
    expect(p.activated).toEqual(["off"]);
    expect(p.toasts).toEqual(["success:fastVoicePanel.stopped"]);
  });

  it("follows the control state's fast voice", () => {
    const p = panel();
    p.fast.followControlState({ ai: { engine: "hyperlite", id: "jett" } });
    expect(p.fast.state.status.activeVoiceId).toBe("jett");
    p.fast.followControlState({ ai: { engine: "rvc", id: "jett" } });
    expect(p.fast.state.status.activeVoiceId).toBeNull();
  });
});

describe("card presentation", () => {
  it.each([
    [2, "+2 ST"],
    [-0.5, "-0.5 ST"],
    [0, "0 ST"],
    [1.26, "+1.3 ST"],
  ])("%d semitones read %s", (value, want) => {
    expect(semitoneText(value)).toBe(want);
  });

  it("builds the gradient only from both colours", () => {
    expect(cardStyle({ backgroundTop: "#111", backgroundBottom: "#222" }).background).toBe("linear-gradient(160deg, #111, #222)");
    expect(cardStyle({ backgroundTop: "#111" }).background).toBeUndefined();
    expect(cardStyle({})["--portrait-origin"]).toBe("center bottom");
  });
});
