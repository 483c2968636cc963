// Short synthesised cues for clicks, navigation, toggles, dialogs, results and the voice going
// live. They are made in the page with the web audio API and play on the page's default output,
// never through the virtual cable. One capture-phase pointer listener picks the cue an ordinary
// click deserves from the pressed element, so screens only play cues for what a click cannot tell.
//
// Elements take part by class or attribute:
//   `data-ui-sound="<cue>"` names the cue ("none": silent);
//   toggles (`role="switch"`, `.toggle`, `.switch`) play "toggleOff" when checked (`data-checked`
//   "true", `data-state` "checked" or `aria-checked` "true"), else "toggleOn";
//   `.chain-control` plays "toggleOff" when `data-active` is "true", else "toggleOn";
//   `.voice-card` and `.fast-voice-select` play "select"; `.sidebar-item`, `.mode-tab`,
//   `.settings-tab`, `.help-category`, `.voice-category-tab` and `.soundboard-tab` play "nav";
//   `.theme-card` plays "pop"; buttons (`.btn`, `.soundboard-btn`, `.studio-input-btn`,
//   `.library-sign-in`) play "click".
// Presses inside `.soundboard-tile`, form fields, sliders, `.chain-transport` or a switched-off
// voice card (`.voice-card[data-off="true"]`) stay silent.

export type Cue =
  | "click"
  | "nav"
  | "toggleOn"
  | "toggleOff"
  | "select"
  | "voiceOn"
  | "voiceOff"
  | "success"
  | "error"
  | "modalOpen"
  | "modalClose"
  | "pop"
  | "preview"
  | "rollTick"
  | "rollLanded";

export const SOUNDS_ENABLED_KEY = "kivorvc-ui-sounds";
export const SOUNDS_VOLUME_KEY = "kivorvc-ui-sounds-volume";
export const DEFAULT_VOLUME = 0.72;
// The master gain is the volume times this, so full volume stays well below clipping.
const MASTER_SCALE = 0.42;
const GAIN_GLIDE_S = 0.02;
// Clicks, navigation and pops closer together than this play once.
const REPEAT_GAP_MS = 42;
const CUE_DELAY_S = 0.002;
const SILENCE = 0.0001;
// How long the context stays open after its last cue has ended.
const CLOSE_AFTER_MS = 500;

interface Tone {
  kind: "tone";
  wave?: OscillatorType;
  hz: number;
  endHz?: number;
  atMs?: number;
  ms: number;
  gain: number;
  attackMs?: number;
  releaseMs?: number;
}

interface Noise {
  kind: "noise";
  filter?: BiquadFilterType;
  fromHz: number;
  toHz: number;
  q?: number;
  atMs?: number;
  ms: number;
  gain: number;
}

type Voice = Tone | Noise;

const tone = (hz: number, ms: number, gain: number, extra: Partial<Tone> = {}): Tone => ({ kind: "tone", hz, ms, gain, ...extra });
const triangle = (hz: number, ms: number, gain: number, extra: Partial<Tone> = {}): Tone =>
  tone(hz, ms, gain, { wave: "triangle", ...extra });
const noise = (fromHz: number, toHz: number, ms: number, gain: number, extra: Partial<Noise> = {}): Noise => ({
  kind: "noise",
  fromHz,
  toHz,
  ms,
  gain,
  ...extra,
});

const CLICK: Voice[] = [
  noise(2400, 1400, 18, 0.09, { filter: "bandpass", q: 1.1 }),
  triangle(1980, 28, 0.07, { attackMs: 1, releaseMs: 24 }),
];
const TOGGLE_ON: Voice[] = [triangle(494, 50, 0.09), tone(740, 70, 0.1, { atMs: 32 })];
const VOICE_ON: Voice[] = [
  tone(130, 200, 0.13, { endHz: 65, releaseMs: 160 }),
  tone(523.25, 260, 0.09, { atMs: 20, releaseMs: 220 }),
  triangle(659.25, 300, 0.08, { atMs: 70, releaseMs: 250 }),
  tone(783.99, 340, 0.09, { atMs: 120, releaseMs: 290 }),
  tone(1046.5, 440, 0.11, { atMs: 170, attackMs: 3, releaseMs: 400 }),
  tone(2093, 240, 0.04, { atMs: 220, attackMs: 2, releaseMs: 220 }),
  noise(2800, 6200, 150, 0.04, { filter: "highpass", q: 0.9, atMs: 30 }),
];

export const CUES: Record<Cue, readonly Voice[]> = {
  click: CLICK,
  nav: [tone(1180, 32, 0.06), tone(1560, 40, 0.05, { atMs: 18 })],
  toggleOn: TOGGLE_ON,
  toggleOff: [triangle(740, 45, 0.07), tone(392, 80, 0.08, { atMs: 30 })],
  select: [
    tone(523.25, 160, 0.11, { attackMs: 3, releaseMs: 140 }),
    triangle(784, 120, 0.045, { atMs: 12, releaseMs: 100 }),
  ],
  voiceOn: VOICE_ON,
  rollLanded: VOICE_ON,
  voiceOff: [
    tone(330, 220, 0.13, { endHz: 98, attackMs: 10, releaseMs: 160 }),
    noise(1600, 280, 160, 0.08, { q: 0.8, atMs: 20 }),
    triangle(196, 80, 0.05, { atMs: 140 }),
  ],
  success: [tone(523.25, 140, 0.08), tone(659.25, 160, 0.09, { atMs: 50 })],
  error: [triangle(196, 120, 0.08), tone(185, 140, 0.06, { atMs: 10 })],
  modalOpen: [noise(500, 1800, 100, 0.05), tone(392, 90, 0.06, { atMs: 20 })],
  modalClose: [tone(392, 100, 0.05, { endHz: 220 }), noise(1400, 400, 80, 0.04, { atMs: 10 })],
  pop: [triangle(1320, 50, 0.07, { endHz: 980, attackMs: 1, releaseMs: 40 })],
  preview: [...CLICK, ...TOGGLE_ON, tone(220, 160, 0.1, { endHz: 330, atMs: 120 }), tone(1320, 70, 0.04, { atMs: 220 })],
  rollTick: [
    noise(3400, 1600, 12, 0.08, { filter: "bandpass", q: 2.2 }),
    triangle(1350, 18, 0.07, { endHz: 920, attackMs: 1, releaseMs: 15 }),
  ],
};

const RATE_LIMITED: ReadonlySet<Cue> = new Set(["click", "nav", "pop"]);

export type SoundStorage = Pick<Storage, "getItem" | "setItem">;

export function readEnabled(storage: SoundStorage | undefined): boolean {
  try {
    const stored = storage?.getItem(SOUNDS_ENABLED_KEY);
    return stored !== "0" && stored !== "false";
  } catch {
    return true;
  }
}

export function clampVolume(volume: number): number {
  return Math.min(1, Math.max(0, volume));
}

export function readVolume(storage: SoundStorage | undefined): number {
  let stored: string | null | undefined;
  try {
    stored = storage?.getItem(SOUNDS_VOLUME_KEY);
  } catch {
    stored = null;
  }
  if (stored === null || stored === undefined || stored.trim() === "") return DEFAULT_VOLUME;
  const volume = Number(stored);
  return Number.isFinite(volume) ? clampVolume(volume) : DEFAULT_VOLUME;
}

export function masterGainOf(volume: number): number {
  return volume * MASTER_SCALE;
}

export function voiceToggleSound(wasLive: boolean, isLive: boolean): Cue | null {
  if (!wasLive && isLive) return "voiceOn";
  if (wasLive && !isLive) return "voiceOff";
  return null;
}

const SILENT = [
  ".soundboard-tile",
  "input",
  "textarea",
  "select",
  '[role="slider"]',
  ".slider",
  ".chain-transport",
  '.voice-card[data-off="true"]',
].join(",");

const TOGGLE = '[role="switch"],.toggle,.switch';
const NAV = ".sidebar-item,.mode-tab,.settings-tab,.help-category,.voice-category-tab,.soundboard-tab";
const SELECT = ".voice-card,.fast-voice-select";
const BUTTON = ".btn,.soundboard-btn,.studio-input-btn,.library-sign-in";
const SOUND_BEARING = ["[data-ui-sound]", TOGGLE, ".chain-control", SELECT, NAV, ".theme-card", BUTTON].join(",");

function isChecked(element: Element): boolean {
  return (
    element.getAttribute("data-checked") === "true" ||
    element.getAttribute("data-state") === "checked" ||
    element.getAttribute("aria-checked") === "true"
  );
}

// The cue a press on `target` deserves, or null.
export function cueForPress(target: EventTarget | null): Cue | null {
  const node = target as Node | null;
  const element = node && node.nodeType === 3 ? node.parentElement : (target as Element | null);
  if (!element || typeof element.closest !== "function") return null;
  if (element.closest(SILENT)) return null;
  const bearer = element.closest(SOUND_BEARING);
  if (!bearer) return null;
  const named = bearer.getAttribute("data-ui-sound");
  if (named !== null) return named === "none" ? null : (named as Cue);
  if (bearer.matches(TOGGLE)) return isChecked(bearer) ? "toggleOff" : "toggleOn";
  if (bearer.matches(".chain-control")) return bearer.getAttribute("data-active") === "true" ? "toggleOff" : "toggleOn";
  if (bearer.matches(SELECT)) return "select";
  if (bearer.matches(NAV)) return "nav";
  if (bearer.matches(".theme-card")) return "pop";
  return "click";
}

export interface InterfaceSoundHost {
  storage: SoundStorage | undefined;
  isHidden: () => boolean;
  nowMs: () => number;
  createContext: () => AudioContext;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

function scheduleTone(context: AudioContext, output: AudioNode, voice: Tone, start: number): void {
  const durationS = voice.ms / 1000;
  const attackS = (voice.attackMs ?? 4) / 1000;
  const releaseS = (voice.releaseMs ?? Math.max(20, voice.ms - (voice.attackMs ?? 4))) / 1000;
  const holdS = Math.max(0, durationS - attackS - releaseS);
  const peak = Math.max(0.0002, voice.gain);
  const oscillator = context.createOscillator();
  oscillator.type = voice.wave ?? "sine";
  oscillator.frequency.setValueAtTime(voice.hz, start);
  if (voice.endHz !== undefined) {
    oscillator.frequency.exponentialRampToValueAtTime(Math.max(20, voice.endHz), start + durationS);
  }
  const envelope = context.createGain();
  envelope.gain.setValueAtTime(SILENCE, start);
  envelope.gain.exponentialRampToValueAtTime(peak, start + attackS);
  envelope.gain.setValueAtTime(peak, start + attackS + holdS);
  envelope.gain.exponentialRampToValueAtTime(SILENCE, start + attackS + holdS + releaseS);
  oscillator.connect(envelope);
  envelope.connect(output);
  oscillator.start(start);
  oscillator.stop(start + durationS + 0.02);
}

function scheduleNoise(context: AudioContext, output: AudioNode, voice: Noise, start: number): void {
  const durationS = voice.ms / 1000;
  const frames = Math.max(1, Math.round(context.sampleRate * durationS));
  const buffer = context.createBuffer(1, frames, context.sampleRate);
  const samples = buffer.getChannelData(0);
  for (let index = 0; index < frames; index += 1) samples[index] = Math.random() * 2 - 1;
  const source = context.createBufferSource();
  source.buffer = buffer;
  const filter = context.createBiquadFilter();
  filter.type = voice.filter ?? "lowpass";
  filter.Q.value = voice.q ?? 0.7;
  filter.frequency.setValueAtTime(Math.max(40, voice.fromHz), start);
  filter.frequency.exponentialRampToValueAtTime(Math.max(40, voice.toHz), start + durationS);
  const attackS = 0.008;
  const holdS = durationS * 0.18;
  const releaseS = durationS * 0.72;
  const envelope = context.createGain();
  envelope.gain.setValueAtTime(SILENCE, start);
  envelope.gain.exponentialRampToValueAtTime(voice.gain, start + attackS);
  envelope.gain.setValueAtTime(voice.gain, start + attackS + holdS);
  envelope.gain.exponentialRampToValueAtTime(SILENCE, start + attackS + holdS + releaseS);
  source.connect(filter);
  filter.connect(envelope);
  envelope.connect(output);
  source.start(start);
  source.stop(start + durationS);
}

// One per page: an audio context is made for a cue and closed once its last cue has ended; the
// next cue makes a fresh one. An open context renders silence into the page's audio output without
// end (a thread of the web process busy all the while), and it holds a stream on the sound server:
// when that server goes away (a restart, a crash, an update) the context's stream stays dead, and
// suspending or resuming it waits on the web process's main thread for a server that never
// answers, so the window stops answering clicks. A context opened for each burst of cues meets the
// server as it is now.
export class InterfaceSounds {
  private context: AudioContext | null = null;
  private master: GainNode | null = null;
  private quietAtS = 0;
  private closeTimer: unknown = null;
  private lastRateLimitedMs = Number.NEGATIVE_INFINITY;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly host: InterfaceSoundHost) {}

  get enabled(): boolean {
    return readEnabled(this.host.storage);
  }

  get volume(): number {
    return readVolume(this.host.storage);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  setEnabled(enabled: boolean): void {
    this.store(SOUNDS_ENABLED_KEY, enabled ? "1" : "0");
    this.notify();
    if (enabled) {
      this.resume();
      this.play("preview");
    }
  }

  setVolume(volume: number): void {
    const clamped = clampVolume(volume);
    this.store(SOUNDS_VOLUME_KEY, String(clamped));
    try {
      if (this.context && this.master) {
        this.master.gain.setTargetAtTime(masterGainOf(clamped), this.context.currentTime, GAIN_GLIDE_S);
      }
    } catch {
      // A failing audio output leaves the stored volume for the next context.
    }
    this.notify();
  }

  // Resumes an open context that the page's autoplay rule left suspended; the first user gesture
  // of a page unlocks audio this way. Without an open context there is nothing to resume.
  resume(): void {
    try {
      if (this.context?.state === "suspended") void this.context.resume().catch(() => {});
    } catch {
      // No audio output: cues stay silent.
    }
  }

  play(cue: Cue): void {
    if (!this.enabled || this.host.isHidden()) return;
    if (RATE_LIMITED.has(cue)) {
      const now = this.host.nowMs();
      if (now - this.lastRateLimitedMs < REPEAT_GAP_MS) return;
      this.lastRateLimitedMs = now;
    }
    try {
      const context = this.ensureContext();
      this.resume();
      const start = context.currentTime + CUE_DELAY_S;
      let endS = start;
      for (const voice of CUES[cue]) {
        const at = start + (voice.atMs ?? 0) / 1000;
        if (voice.kind === "tone") scheduleTone(context, this.master as GainNode, voice, at);
        else scheduleNoise(context, this.master as GainNode, voice, at);
        endS = Math.max(endS, at + voice.ms / 1000);
      }
      this.closeWhenQuiet(endS);
    } catch {
      // Interface sounds never disturb the page.
    }
  }

  // A capture-phase pointer-down listener on `document`, primary button only.
  installListener(document: Document): () => void {
    const listener = (event: PointerEvent) => {
      if (event.button !== 0) return;
      this.resume();
      const cue = cueForPress(event.target);
      if (cue) this.play(cue);
    };
    document.addEventListener("pointerdown", listener, true);
    return () => document.removeEventListener("pointerdown", listener, true);
  }

  // Closes the context CLOSE_AFTER_MS after `endS` (its own time) or after a later cue's end; the
  // next cue opens another.
  private closeWhenQuiet(endS: number): void {
    const context = this.context;
    if (!context) return;
    this.quietAtS = Math.max(this.quietAtS, endS);
    if (this.closeTimer !== null) this.host.clearTimer(this.closeTimer);
    const waitMs = Math.max(0, (this.quietAtS - context.currentTime) * 1000) + CLOSE_AFTER_MS;
    this.closeTimer = this.host.setTimer(() => {
      this.closeTimer = null;
      if (this.context !== context) return;
      this.context = null;
      this.master = null;
      try {
        void context.close().catch(() => {});
      } catch {
        // A context that cannot be closed is left to the page's garbage collector.
      }
    }, waitMs);
  }

  private ensureContext(): AudioContext {
    if (!this.context) {
      const context = this.host.createContext();
      const master = context.createGain();
      master.gain.value = masterGainOf(this.volume);
      master.connect(context.destination);
      this.context = context;
      this.master = master;
      this.quietAtS = 0;
    }
    return this.context;
  }

  private store(key: string, value: string): void {
    try {
      this.host.storage?.setItem(key, value);
    } catch {
      // Storage failures keep the setting for this page only.
    }
  }

  private notify(): void {
    for (const listener of this.listeners) listener();
  }
}

let pageSounds: InterfaceSounds | null = null;
let listenerInstalled = false;

function browserSounds(): InterfaceSounds {
  pageSounds ??= new InterfaceSounds({
    storage: (() => {
      try {
        return globalThis.localStorage;
      } catch {
        return undefined;
      }
    })(),
    isHidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
    nowMs: () => performance.now(),
    createContext: () => new AudioContext(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  });
  return pageSounds;
}

export function playInterfaceSound(cue: Cue): void {
  browserSounds().play(cue);
}

export function interfaceSoundSettings(): InterfaceSounds {
  return browserSounds();
}

export function installInterfaceSoundListener(): void {
  if (listenerInstalled || typeof document === "undefined") return;
  listenerInstalled = true;
  browserSounds().installListener(document);
}
