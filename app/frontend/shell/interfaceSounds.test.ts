// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { DEFAULT_VOLUME, InterfaceSounds, cueForPress, masterGainOf, readEnabled, readVolume, voiceToggleSound } from "./interfaceSounds";

class MemoryStorage {
  readonly values = new Map<string, string>();
  getItem(key: string): string | null {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.values.set(key, value);
  }
}

function param() {
  return {
    value: 0,
    setValueAtTime() {},
    exponentialRampToValueAtTime() {},
    setTargetAtTime(value: number) {
      this.value = value;
    },
  };
}

// Counts the voices a cue starts and keeps the master gain's value.
class FakeAudioContext {
  state = "running";
  currentTime = 1;
  sampleRate = 48000;
  destination = {};
  started = 0;
  readonly gains: Array<ReturnType<typeof param>> = [];
  private node() {
    return { connect() {}, start: () => (this.started += 1), stop() {} };
  }
  createGain() {
    const gain = param();
    this.gains.push(gain);
    return { ...this.node(), gain };
  }
  createOscillator() {
    return { ...this.node(), type: "sine", frequency: param() };
  }
  createBiquadFilter() {
    return { ...this.node(), type: "lowpass", Q: param(), frequency: param() };
  }
  createBufferSource() {
    return { ...this.node(), buffer: null };
  }
  createBuffer(_channels: number, frames: number) {
    const data = new Float32Array(frames);
    return { getChannelData: () => data };
  }
  // Every call that waits on the page's audio output: on a context whose sound server went away,
  // each would hold the window.
  outputCalls = 0;
  resume() {
    this.outputCalls += 1;
    this.state = "running";
    return Promise.resolve();
  }
  suspend() {
    this.outputCalls += 1;
    this.state = "suspended";
    return Promise.resolve();
  }
  close() {
    this.outputCalls += 1;
    this.state = "closed";
    return Promise.resolve();
  }
}

// Timers that run when the test moves the clock past them.
class ManualTimers {
  nowMs = 0;
  private readonly due = new Map<number, { atMs: number; run: () => void }>();
  private next = 0;
  set(run: () => void, ms: number): unknown {
    this.next += 1;
    this.due.set(this.next, { atMs: this.nowMs + ms, run });
    return this.next;
  }
  clear(timer: unknown): void {
    this.due.delete(timer as number);
  }
  advance(ms: number): void {
    this.nowMs += ms;
    for (const [id, timer] of [...this.due]) {
      if (timer.atMs > this.nowMs) continue;
      this.due.delete(id);
      timer.run();
    }
  }
}

function makeSounds(stored: Record<string, string> = {}) {
  const storage = new MemoryStorage();
  for (const [key, value] of Object.entries(stored)) storage.setItem(key, value);
  const clock = { nowMs: 0, hidden: false };
  const timers = new ManualTimers();
  // Each context's time runs with the timers, from 1 s at its making.
  const made = () => {
    const fake = new FakeAudioContext();
    const openedMs = timers.nowMs;
    Object.defineProperty(fake, "currentTime", { get: () => 1 + (timers.nowMs - openedMs) / 1000 });
    return fake;
  };
  // The first context made is `context`; every one made is in `contexts`.
  const context = made();
  const contexts: FakeAudioContext[] = [];
  const sounds = new InterfaceSounds({
    storage,
    isHidden: () => clock.hidden,
    nowMs: () => clock.nowMs,
    createContext: () => {
      const next = contexts.length === 0 ? context : made();
      contexts.push(next);
      return next as unknown as AudioContext;
    },
    setTimer: (run, ms) => timers.set(run, ms),
    clearTimer: (timer) => timers.clear(timer),
  });
  return { sounds, storage, clock, context, contexts, timers };
}

describe("stored settings", () => {
  it.each([
    [undefined, true],
    ["0", false],
    ["false", false],
    ["1", true],
    ["off", true],
  ])("sounds stored as %s are on: %s", (stored, want) => {
    const storage = new MemoryStorage();
    if (stored !== undefined) storage.setItem("kivorvc-ui-sounds", stored);
    expect(readEnabled(storage)).toBe(want);
  });

  it.each([
    [undefined, DEFAULT_VOLUME],
    ["", DEFAULT_VOLUME],
    ["loud", DEFAULT_VOLUME],
    ["0.25", 0.25],
    ["3", 1],
    ["-1", 0],
  ])("volume stored as %s reads %d", (stored, want) => {
    const storage = new MemoryStorage();
    if (stored !== undefined) storage.setItem("kivorvc-ui-sounds-volume", stored);
    expect(readVolume(storage)).toBe(want);
  });

  it("reads defaults when storage throws", () => {
    const broken = {
      getItem(): string | null {
        throw new Error("denied");
      },
      setItem() {},
    };
    expect(readEnabled(broken)).toBe(true);
    expect(readVolume(broken)).toBe(DEFAULT_VOLUME);
  });
});

describe("voiceToggleSound", () => {
  it.each([
    [false, true, "voiceOn"],
    [true, false, "voiceOff"],
    [true, true, null],
    [false, false, null],
  ])("was %s, is %s → %s", (was, is, want) => {
    expect(voiceToggleSound(was, is)).toBe(want);
  });
});

describe("cueForPress", () => {
  it.each([
    { name: "a button", html: '<button class="btn"><span id="t">Go</span></button>', want: "click" },
    { name: "text inside a button", html: '<button class="btn" id="t">Go</button>', want: "click", textNode: true },
    { name: "a switch that is on", html: '<button role="switch" aria-checked="true" id="t"></button>', want: "toggleOff" },
    { name: "a switch that is off", html: '<div class="toggle" data-state="unchecked" id="t"></div>', want: "toggleOn" },
    { name: "a checked toggle by data-checked", html: '<div class="switch" data-checked="true" id="t"></div>', want: "toggleOff" },
    { name: "an active chain control", html: '<div class="chain-control" data-active="true"><i id="t"></i></div>', want: "toggleOff" },
    { name: "a voice card", html: '<div class="voice-card"><img id="t"></div>', want: "select" },
    { name: "a sidebar item", html: '<nav class="sidebar-item"><b id="t"></b></nav>', want: "nav" },
    { name: "a theme card", html: '<div class="theme-card" id="t"></div>', want: "pop" },
    { name: "a named cue", html: '<div data-ui-sound="success"><b id="t"></b></div>', want: "success" },
    { name: "none inside a button", html: '<button class="btn"><span data-ui-sound="none" id="t"></span></button>', want: null },
    { name: "an input inside a button", html: '<button class="btn"><input id="t"></button>', want: null },
    { name: "a soundboard tile's button", html: '<div class="soundboard-tile"><button class="btn" id="t"></button></div>', want: null },
    { name: "a switched-off voice card", html: '<div class="voice-card" data-off="true"><b id="t"></b></div>', want: null },
    { name: "plain text", html: '<p id="t">words</p>', want: null },
  ])("$name → $want", ({ html, want, textNode }) => {
    document.body.innerHTML = html;
    const element = document.getElementById("t") as HTMLElement;
    expect(cueForPress(textNode ? element.firstChild : element)).toBe(want);
  });
});

describe("InterfaceSounds", () => {
  it("starts the master gain at the stored volume, the default when absent", () => {
    const { sounds, context } = makeSounds();
    sounds.play("success");
    expect(context.gains[0].value).toBeCloseTo(masterGainOf(DEFAULT_VOLUME));
    expect(context.gains[0].value).toBeCloseTo(0.72 * 0.42);
  });

  it("plays one of two clicks 30 ms apart, but an error right after a click", () => {
    const { sounds, clock, context } = makeSounds();
    sounds.play("click");
    const oneClick = context.started;
    clock.nowMs = 30;
    sounds.play("nav");
    expect(context.started).toBe(oneClick);
    sounds.play("error");
    expect(context.started).toBeGreaterThan(oneClick);
    clock.nowMs = 72;
    const beforePop = context.started;
    sounds.play("pop");
    expect(context.started).toBeGreaterThan(beforePop);
  });

  it.each([
    { name: "a hidden window", stored: {} as Record<string, string>, hidden: true },
    { name: "sounds switched off", stored: { "kivorvc-ui-sounds": "0" } as Record<string, string>, hidden: false },
  ])("$name plays nothing", ({ stored, hidden }) => {
    const { sounds, clock, context } = makeSounds(stored);
    clock.hidden = hidden;
    sounds.play("voiceOn");
    expect(context.started).toBe(0);
  });

  it("stores switches and volume, notifies, and previews when switched on", () => {
    const { sounds, storage, context } = makeSounds({ "kivorvc-ui-sounds": "0" });
    let notified = 0;
    sounds.subscribe(() => (notified += 1));
    sounds.setEnabled(true);
    expect(storage.getItem("kivorvc-ui-sounds")).toBe("1");
    expect(context.started).toBeGreaterThan(0);
    sounds.setVolume(1.5);
    expect(storage.getItem("kivorvc-ui-sounds-volume")).toBe("1");
    expect(context.gains[0].value).toBeCloseTo(0.42);
    sounds.setEnabled(false);
    expect(sounds.enabled).toBe(false);
    expect(notified).toBe(3);
  });

  it("survives an audio output that cannot be created", () => {
    const sounds = new InterfaceSounds({
      storage: new MemoryStorage(),
      isHidden: () => false,
      nowMs: () => 0,
      createContext: () => {
        throw new Error("no audio");
      },
      setTimer: () => 0,
      clearTimer: () => {},
    });
    expect(() => sounds.play("click")).not.toThrow();
  });

  it("closes the context half a second after its last cue has ended and opens a fresh one for the next", () => {
    const { sounds, context, contexts, timers } = makeSounds();
    sounds.play("voiceOn"); // its last voice ends 0.612 s after now
    timers.advance(1_000);
    expect(context.state).toBe("running");
    sounds.play("click"); // ends 0.030 s after now: the wait starts again from there
    timers.advance(500);
    expect(context.state).toBe("running");
    timers.advance(40);
    expect(context.state).toBe("closed");
    sounds.play("success"); // ends 0.212 s after now
    expect(contexts).toHaveLength(2);
    expect(contexts[1].started).toBeGreaterThan(0);
    timers.advance(720);
    expect(contexts[1].state).toBe("closed");
  });

  it("never calls a closed context again: presses and cues after it meet a fresh one", () => {
    const { sounds, context, contexts, timers } = makeSounds();
    sounds.play("pop");
    timers.advance(1_000);
    expect(context.state).toBe("closed");
    const callsWhenClosed = context.outputCalls;
    sounds.resume();
    expect(contexts).toHaveLength(1);
    sounds.setVolume(0.5);
    sounds.play("success");
    timers.advance(1_000);
    expect(context.outputCalls).toBe(callsWhenClosed);
    expect(contexts).toHaveLength(2);
    expect(contexts[1].gains[0].value).toBeCloseTo(masterGainOf(0.5));
  });

  it("picks the cue of a primary-button press on the document", () => {
    const { sounds, context } = makeSounds();
    document.body.innerHTML = '<button class="btn" id="t">Go</button>';
    const remove = sounds.installListener(document);
    const target = document.getElementById("t") as HTMLElement;
    target.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button: 2 }));
    expect(context.started).toBe(0);
    target.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button: 0 }));
    expect(context.started).toBeGreaterThan(0);
    remove();
  });
});
