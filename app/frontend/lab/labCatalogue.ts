// The Voice Lab's effect catalogue: category, short description and controls of every effect
// type, and the rules the library, chain and controls follow.

import { type Translate, translateGiven } from "../locales/givenTexts";
import { translate as translateInCatalogue } from "../shell/localization";

export type LabCategory = "Pitch" | "Space" | "Texture" | "Control";
export const FILTERS = ["All", "Pitch", "Space", "Texture", "Control", "Active"] as const;
export type LabFilter = (typeof FILTERS)[number];

export interface SliderControl {
  kind: "slider";
  label: string;
  key: string;
  min: number;
  max: number;
  step: number;
  default: number;
  unit: string;
}
export interface ChoiceOption {
  label: string;
  value: unknown;
}
export interface ChoiceControl {
  kind: "choice";
  label: string;
  key: string;
  options: ChoiceOption[];
}
export type LabControl = SliderControl | ChoiceControl;

export interface CatalogueEntry {
  category: LabCategory;
  description: string;
  controls: LabControl[];
  melody?: boolean;
}

export interface LabEffect {
  instanceId: string;
  id: string;
  name: string;
  enabled: boolean;
  params: Record<string, unknown>;
  processingStage?: number;
}

const s = (label: string, key: string, min: number, max: number, step: number, def: number, unit = ""): SliderControl => ({
  kind: "slider",
  label,
  key,
  min,
  max,
  step,
  default: def,
  unit,
});
const c = (label: string, key: string, options: Array<[string, unknown]>): ChoiceControl => ({
  kind: "choice",
  label,
  key,
  options: options.map(([optionLabel, value]) => ({ label: optionLabel, value })),
});

export const KEYS = ["C", "CSharp", "D", "DSharp", "E", "F", "FSharp", "G", "GSharp", "A", "ASharp", "B"] as const;
export const SCALES = ["chromatic", "major", "minor", "pentatonic", "blues"] as const;
const keyOptions = KEYS.map((key): [string, unknown] => [key.replace("Sharp", "#"), key]);
const scaleOptions = SCALES.map((scale): [string, unknown] => [scale[0].toUpperCase() + scale.slice(1), scale]);
const semitones = (label = "Semitones", key = "semitones", range = 12) => s(label, key, -range, range, 0.5, 0, "st");
const mix = (def = 1) => s("Mix", "mix", 0, 1, 0.05, def);

export const CATALOGUE: Record<string, CatalogueEntry> = {
  signalsmith_pitch: {
    category: "Pitch",
    description: "Shape pitch and voice size together.",
    controls: [
      semitones("Pitch", "semitones", 24),
      s("Voice size", "formant_semitones", -12, 12, 0.5, 0, "st"),
      c("Keep original voice size", "preserve_formants", [["On", true], ["Off", false]]),
      mix(),
      s("Window", "window_ms", 20, 120, 10, 80, "ms"),
    ],
  },
  pitch_shift: {
    category: "Pitch",
    description: "Move your voice up or down.",
    controls: [semitones(), s("Keep speech attacks", "transient_preserve", 0, 1, 0.05, 0.5)],
  },
  formant_shift: {
    category: "Pitch",
    description: "Change the color of your voice.",
    controls: [s("Shift", "shift_semitones", -12, 12, 0.5, 0, "st"), mix()],
  },
  harmonizer: {
    category: "Pitch",
    description: "Build a three-part harmony.",
    controls: [
      c("Key", "key", keyOptions),
      c("Scale", "scale", [["Fixed intervals", null], ...scaleOptions]),
      s("Interval 1", "interval_1", -12, 12, 1, 4, "st"),
      s("Interval 2", "interval_2", -12, 12, 1, 7, "st"),
      s("Voice 1 Level", "level_1", 0, 1, 0.05, 0.6),
      s("Voice 2 Level", "level_2", 0, 1, 0.05, 0.5),
      s("Harmony Mix", "mix", 0, 1, 0.05, 0.7),
      s("Dry Level", "dry_level", 0, 1.5, 0.05, 1),
      s("Wet Level", "wet_level", 0, 1.5, 0.05, 1),
      s("Output Trim", "output_trim_db", -12, 6, 0.5, 0, "dB"),
      s("Voice 1 Delay", "voice_1_delay_ms", 0, 20, 0.5, 0, "ms"),
      s("Voice 2 Delay", "voice_2_delay_ms", 0, 20, 0.5, 0, "ms"),
      s("Voice 1 Detune", "voice_1_detune_cents", -25, 25, 0.5, 0),
      s("Voice 2 Detune", "voice_2_detune_cents", -25, 25, 0.5, 0),
      s("Pretune", "pretune", 0, 1, 0.05, 0.8),
    ],
  },
  pitch_shift_psola: { category: "Pitch", description: "Shift pitch with PSOLA.", controls: [semitones()] },
  pitch_shift_wsola: { category: "Pitch", description: "Shift pitch with WSOLA.", controls: [semitones()] },
  pitch_shift_g: {
    category: "Pitch",
    description: "Go higher or lower in grains.",
    controls: [
      semitones("Semitones", "semitones", 24),
      s("Grain Size", "grain_ms", 50, 200, 1, 100, "ms"),
      s("Crossfade", "crossfade_ms", 20, 100, 1, 50, "ms"),
      mix(),
    ],
  },
  double_pitch: {
    category: "Pitch",
    description: "Add a second voice.",
    controls: [
      s("Harmony", "shift_semitones", -24, 24, 1, 12, "st"),
      s("Harmony Level", "harmony_level", 0, 1, 0.05, 0.5),
      s("Dry Level", "dry_level", 0, 1, 0.05, 1),
    ],
  },
  formant_pitch: {
    category: "Pitch",
    description: "Shift pitch. Keep your character.",
    controls: [semitones("Pitch"), s("Preserve", "preserve", 0, 1, 0.05, 1), mix()],
  },
  autotune: {
    category: "Pitch",
    description: "Pull notes into tune.",
    melody: true,
    controls: [
      c("Key", "key", keyOptions),
      c("Scale", "scale", scaleOptions),
      s("Keep voice character", "formant_correct", 0, 1, 0.05, 0),
      s("Speed", "speed", 0, 1, 0.05, 0.5),
      mix(),
      s("Tempo", "tempo_bpm", 30, 240, 1, 120),
    ],
  },
  reverb: {
    category: "Space",
    description: "Give your voice a room.",
    controls: [s("Room Size", "room_size", 0, 1, 0.05, 0.5), s("Damping", "damping", 0, 1, 0.05, 0.5), mix(0.3)],
  },
  delay: {
    category: "Space",
    description: "Let the last word linger.",
    controls: [s("Delay Time", "delay_ms", 10, 1000, 1, 250, "ms"), s("Feedback", "feedback", 0, 0.9, 0.05, 0.3), mix(0.5)],
  },
  chorus: {
    category: "Space",
    description: "One voice, a little company.",
    controls: [
      s("Rate", "rate", 0.1, 5, 0.1, 1.5, "Hz"),
      s("Depth", "depth", 0, 10, 0.5, 3, "ms"),
      s("Voices", "voices", 1, 8, 1, 3),
      s("Spread", "spread", 0, 1, 0.05, 0.5),
      s("Min Delay", "delay_min_ms", 1, 40, 0.5, 10, "ms"),
      s("Max Delay", "delay_max_ms", 5, 95, 0.5, 20, "ms"),
      s("Detune", "detune_cents", 0, 25, 0.5, 7),
      s("Feedback", "feedback", 0, 0.7, 0.05, 0.2),
      mix(0.5),
    ],
  },
  reverb_fdn: {
    category: "Space",
    description: "Build a deeper, moving space.",
    controls: [
      s("Room Size", "room_size", 0, 1, 0.05, 0.5),
      s("Damping", "damping", 0, 1, 0.05, 0.4),
      s("Predelay", "predelay_ms", 0, 100, 1, 20, "ms"),
      s("Early Reflections", "early_level", 0, 1, 0.05, 0.5),
      s("Modulation", "mod_depth", 0, 1, 0.05, 0.3),
      mix(0.3),
    ],
  },
  reverb_ir: {
    category: "Space",
    description: "Shape the room response.",
    controls: [mix(0.3), s("Decay Scale", "decay_scale", 0.5, 2, 0.05, 1), s("Predelay", "predelay_ms", 0, 100, 1, 0, "ms")],
  },
  ducking_echo: {
    category: "Space",
    description: "Echoes that wait their turn.",
    controls: [
      s("Delay", "delay_ms", 50, 1000, 10, 350, "ms"),
      s("Feedback", "feedback", 0, 0.9, 0.05, 0.4),
      s("Echo Level", "echo_level", 0, 1, 0.05, 0.6),
      s("Duck Amount", "duck_amount", 0, 1, 0.05, 0.8),
      s("Duck Threshold", "duck_threshold_db", -60, 0, 1, -30, "dB"),
      s("Duck Attack", "duck_attack_ms", 1, 50, 1, 5, "ms"),
      s("Duck Release", "duck_release_ms", 50, 500, 5, 150, "ms"),
    ],
  },
  stereo_widener: {
    category: "Space",
    description: "Spread your sound wider.",
    controls: [s("Width", "width", 0, 1, 0.05, 1), s("Delay", "delay_ms", 5, 30, 0.5, 15, "ms")],
  },
  flanger: {
    category: "Space",
    description: "Sweep through a jet-like swirl.",
    controls: [
      s("Rate", "rate", 0.1, 5, 0.1, 0.5, "Hz"),
      s("Depth", "depth", 0, 1, 0.05, 0.7),
      s("Feedback", "feedback", -0.9, 0.9, 0.05, 0.5),
      mix(0.5),
    ],
  },
  phaser: {
    category: "Space",
    description: "Put your voice in motion.",
    controls: [
      s("Rate", "rate", 0.1, 5, 0.1, 0.5, "Hz"),
      s("Depth", "depth", 0, 1, 0.05, 0.7),
      s("Feedback", "feedback", -0.9, 0.9, 0.05, 0.5),
      s("Stages", "stages", 2, 8, 2, 4),
      mix(0.5),
    ],
  },
  tremolo: {
    category: "Space",
    description: "Give each word a pulse.",
    controls: [s("Rate", "rate", 0.1, 20, 0.1, 5, "Hz"), s("Depth", "depth", 0, 1, 0.05, 0.5)],
  },
  robotifier: {
    category: "Texture",
    description: "A little less human.",
    controls: [s("Frequency", "frequency", 50, 500, 10, 150, "Hz"), s("Depth", "depth", 0, 1, 0.05, 0.8), mix(0.7)],
  },
  bitcrusher: {
    category: "Texture",
    description: "Crunchy, low-bit character.",
    controls: [
      s("Bit Depth", "bit_depth", 1, 16, 1, 8, "bit"),
      s("Downsample", "downsample", 1, 20, 1, 4),
      s("Jitter", "jitter", 0, 1, 0.05, 0),
      s("Radio Static", "noise_floor", 0, 1, 0.05, 0),
      mix(0.7),
    ],
  },
  telephone: {
    category: "Texture",
    description: "Calling from another decade.",
    controls: [
      c("Device", "mode", [
        ["Telephone", "telephone"],
        ["Walkie-talkie", "walkietalkie"],
        ["Megaphone", "megaphone"],
        ["AM radio", "radio"],
      ]),
      mix(),
    ],
  },
  distortion: {
    category: "Texture",
    description: "Turn up the grit.",
    controls: [s("Drive", "drive", 1, 20, 0.5, 5), s("Darkness", "tone", 0, 1, 0.05, 0.6), mix(0.7)],
  },
  clipper: {
    category: "Texture",
    description: "Clip the peaks. Add an edge.",
    controls: [c("Clipping", "mode", [["Soft", "soft"], ["Hard", "hard"]]), s("Threshold", "threshold", 0.1, 1, 0.05, 0.8)],
  },
  vocoder: {
    category: "Texture",
    description: "Let a synth do the talking.",
    melody: true,
    controls: [
      c(
        "Carrier sound",
        "waveform",
        ["sawtooth", "square", "noise", "unison", "chord", "supersaw"].map((wave): [string, unknown] => [wave, wave]),
      ),
      s("Tempo", "tempo_bpm", 30, 240, 1, 120),
      s("Carrier", "carrier_freq", 50, 1000, 5, 100, "Hz"),
      s("Bands", "num_bands", 4, 32, 4, 16),
      s("Attack", "attack_ms", 1, 50, 1, 5, "ms"),
      s("Release", "release_ms", 10, 200, 1, 50, "ms"),
      mix(),
    ],
  },
  whisper: {
    category: "Texture",
    description: "Trade your tone for a whisper.",
    controls: [
      s("Intensity", "intensity", 0, 1, 0.05, 0.8),
      s("Breathiness", "breathiness", 0, 1, 0.05, 0.6),
      s("Keep consonants clear", "preserve_consonants", 0, 1, 0.05, 0.5),
      mix(),
    ],
  },
  granular: {
    category: "Texture",
    description: "Scatter, stutter, rearrange.",
    controls: [
      c("Freeze audio", "freeze", [["Daze", false], ["Freeze", true]]),
      s("Grain Size", "grain_ms", 10, 500, 5, 100, "ms"),
      s("Crossfade", "crossfade", 0.01, 0.5, 0.01, 0.1),
      s("Stutter Rate", "stutter_rate", 0, 20, 0.5, 0, "Hz"),
      s("Pitch Ratio", "pitch_ratio", 0.5, 2, 0.05, 1),
      s("Scatter", "scatter", 0, 1, 0.05, 0),
      mix(),
    ],
  },
  wah_wah: {
    category: "Texture",
    description: "A talking filter with attitude.",
    controls: [
      s("Min Frequency", "freq_min", 200, 800, 50, 300, "Hz"),
      s("Max Frequency", "freq_max", 800, 4000, 100, 2000, "Hz"),
      s("Resonance", "resonance", 1, 10, 0.5, 3),
      s("Sensitivity", "sensitivity", 0, 1, 0.05, 0.7),
    ],
  },
  resonator: {
    category: "Texture",
    description: "Make your voice ring.",
    controls: [s("Frequency", "frequency", 50, 500, 10, 150, "Hz"), s("Feedback", "feedback", 0, 0.95, 0.05, 0.7), mix(0.5)],
  },
  gain: { category: "Control", description: "Set the volume going through.", controls: [s("Gain", "gain_db", -24, 12, 0.5, 0, "dB")] },
  compressor: {
    category: "Control",
    description: "Keep loud and quiet closer.",
    controls: [
      s("Threshold", "threshold_db", -60, 0, 1, -18, "dB"),
      s("Ratio", "ratio", 1, 20, 0.5, 4, ":1"),
      s("Attack", "attack_ms", 0.1, 100, 0.1, 10, "ms"),
      s("Release", "release_ms", 10, 1000, 1, 100, "ms"),
      s("Makeup Gain", "makeup_db", 0, 24, 0.5, 0, "dB"),
    ],
  },
  limiter: {
    category: "Control",
    description: "Keep peaks under a ceiling.",
    controls: [s("Ceiling", "ceiling_db", -12, 0, 0.5, -0.5, "dB"), s("Release", "release_ms", 10, 500, 1, 150, "ms")],
  },
  noise_gate: {
    category: "Control",
    description: "Quiet the gaps between words.",
    controls: [
      s("Threshold", "threshold_db", -60, 0, 1, -40, "dB"),
      s("Attack", "attack_ms", 0.1, 50, 0.1, 1, "ms"),
      s("Release", "release_ms", 10, 500, 1, 50, "ms"),
    ],
  },
  agc: {
    category: "Control",
    description: "Keep your level steady.",
    controls: [
      s("Target Level", "target_db", -30, 0, 1, -14, "dB"),
      s("Max Gain", "max_gain_db", 0, 30, 1, 24, "dB"),
      s("Attack", "attack_ms", 1, 100, 1, 50, "ms"),
      s("Release", "release_ms", 20, 500, 5, 500, "ms"),
    ],
  },
  deesser: {
    category: "Control",
    description: "Soften sharp S sounds.",
    controls: [
      s("Threshold", "threshold_db", -40, 0, 1, -20, "dB"),
      s("Frequency", "frequency_hz", 2000, 10000, 100, 6500, "Hz"),
      s("Reduction", "reduction_db", -24, 0, 1, -6, "dB"),
    ],
  },
  biquad: {
    category: "Control",
    description: "Focus a frequency.",
    controls: [
      c("Filter", "filter_type", [["Lowpass", "lowpass"], ["Highpass", "highpass"], ["Bandpass", "bandpass"]]),
      s("Frequency", "frequency", 50, 10000, 50, 1000, "Hz"),
      s("Q Factor", "q", 0.1, 10, 0.1, 0.707),
    ],
  },
  equalizer: {
    category: "Control",
    description: "Balance lows, mids, and highs.",
    controls: [
      s("Low (250 Hz)", "low_gain", -12, 12, 0.5, 0, "dB"),
      s("Mid (1 kHz)", "mid_gain", -12, 12, 0.5, 0, "dB"),
      s("High (4 kHz)", "high_gain", -12, 12, 0.5, 0, "dB"),
    ],
  },
};

export const UNKNOWN_EFFECT: CatalogueEntry = { category: "Texture", description: "Explore this effect’s controls.", controls: [] };

export function catalogueOf(type: string): CatalogueEntry {
  return Object.hasOwn(CATALOGUE, type) ? CATALOGUE[type] : UNKNOWN_EFFECT;
}

// The catalogue key of an effect type's description (the English text is `catalogueOf(type).description`).
export function descriptionKey(type: string): string {
  return `voiceLab.effectDescriptions.${Object.hasOwn(CATALOGUE, type) ? type : "unknown"}`;
}

// An effect's name in the window's language. The native side names each effect in English; the
// catalogue holds that name under the effect's type, so a name it knows is shown translated and a
// name it does not know (a new type, a renamed one) is shown as the native side gave it.
export function effectName(effect: Pick<LabEffect, "id" | "name">, translate?: Translate): string {
  return translateGiven(`voiceLab.effectNames.${effect.id}`, effect.name, translate);
}

const labelSlug = (label: string) => label.toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_+|_+$/g, "");

// The catalogue keys of a control's label and of a choice's option label, whose English texts are
// the labels above; note names have none and are shown as they are.
export const controlLabelKey = (label: string) => `voiceLab.controls.${labelSlug(label)}`;
export const optionLabelKey = (label: string) => `voiceLab.options.${labelSlug(label)}`;

export const FIRST_TYPES = ["pitch_shift", "formant_shift", "harmonizer", "reverb", "delay", "chorus", "robotifier", "bitcrusher", "telephone"];

const catalogueTranslate: Translate = (key, values) => translateInCatalogue(key, values ?? {});

// The library cards shown for a filter and a search text, the popular types first. The search
// looks in the effect's name and description as shown, as the native side and the English
// catalogue give them, and its type id, joined by spaces.
export function shownEffects(
  effects: readonly LabEffect[],
  filter: LabFilter,
  search: string,
  translate: Translate = catalogueTranslate,
): Array<{ effect: LabEffect; index: number }> {
  const needle = search.trim().toLowerCase();
  const shown = effects
    .map((effect, index) => ({ effect, index }))
    .filter(({ effect }) => {
      const entry = catalogueOf(effect.id);
      const inFilter = filter === "All" || (filter === "Active" ? effect.enabled : entry.category === filter);
      if (!inFilter) return false;
      const texts = [effectName(effect, translate), translate(descriptionKey(effect.id)), effect.name, entry.description, effect.id];
      return texts.join(" ").toLowerCase().includes(needle);
    });
  const rank = (type: string) => {
    const at = FIRST_TYPES.indexOf(type);
    return at < 0 ? FIRST_TYPES.length : at;
  };
  return shown.map((item, order) => ({ item, order })).sort((a, b) => rank(a.item.effect.id) - rank(b.item.effect.id) || a.order - b.order).map(({ item }) => item);
}

// The enabled effects in processing order (stage 40 when absent; ties keep the native order).
export function signalChain(effects: readonly LabEffect[]): Array<{ effect: LabEffect; index: number }> {
  return effects
    .map((effect, index) => ({ effect, index }))
    .filter(({ effect }) => effect.enabled)
    .sort((a, b) => (a.effect.processingStage ?? 40) - (b.effect.processingStage ?? 40) || a.index - b.index);
}

export function firstSelection(effects: readonly LabEffect[]): number {
  const enabled = effects.findIndex((effect) => effect.enabled);
  if (enabled >= 0) return enabled;
  return pitchSelection(effects);
}

export function pitchSelection(effects: readonly LabEffect[]): number {
  return Math.max(0, effects.findIndex((effect) => effect.id === "pitch_shift"));
}

const UNIT_TEXT: Record<string, string> = { dB: " dB", ms: " ms", Hz: " Hz", st: " st", bit: " bit", ":1": ":1" };

export function sliderValue(control: SliderControl, params: Record<string, unknown>): number {
  const value = params[control.key];
  return typeof value === "number" && Number.isFinite(value) ? value : control.default;
}

export function sliderText(control: Pick<SliderControl, "step" | "unit">, value: number): string {
  const digits = control.step < 0.1 ? 2 : control.step < 1 ? 1 : 0;
  return `${value.toFixed(digits)}${UNIT_TEXT[control.unit] ?? ""}`;
}

export function choiceIndex(control: ChoiceControl, value: unknown): number {
  const wanted = JSON.stringify(value ?? null);
  const at = control.options.findIndex((option) => JSON.stringify(option.value ?? null) === wanted);
  return at < 0 ? 0 : at;
}

// --- melody editor -----------------------------------------------------------------------------

export interface MelodyNote {
  note: number;
  beats: number;
}
export const MELODY_LIMIT = 16;
export const NEW_NOTE: MelodyNote = { note: 60, beats: 0.5 };
const PITCH_CLASSES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

export function noteName(note: number): string {
  if (note === 0) return "Rest";
  const rounded = Math.round(note);
  return `${PITCH_CLASSES[((rounded % 12) + 12) % 12]}${Math.floor(rounded / 12) - 1}`;
}

export function noteChoices(current: number): number[] {
  const notes = [0];
  for (let note = 36; note <= 84; note += 1) notes.push(note);
  if (!notes.includes(current)) notes.push(current);
  return notes;
}

export function beatChoices(current: number): number[] {
  const beats = [0.25, 0.5, 1, 2, 4];
  if (!beats.includes(current)) beats.push(current);
  return beats;
}

export function melodyOf(params: Record<string, unknown>): MelodyNote[] {
  const list = params.melody;
  if (!Array.isArray(list)) return [];
  return list
    .filter((entry): entry is { note: unknown; beats: unknown } => entry !== null && typeof entry === "object")
    .map((entry) => ({ note: Number(entry.note) || 0, beats: Number(entry.beats) || 0.5 }));
}

// A melody with one more note; the list stops at sixteen notes.
export function addMelodyNote(melody: readonly MelodyNote[]): MelodyNote[] {
  return melody.length >= MELODY_LIMIT ? [...melody] : [...melody, { ...NEW_NOTE }];
}

// --- voice saving ------------------------------------------------------------------------------

export interface LabDraft {
  sourceId?: string | null;
  sourceName?: string | null;
  sourceRevision?: number | null;
  canUpdateSource?: boolean;
  draftName?: string | null;
  hasUnsavedChanges?: boolean;
  recoveredDraft?: boolean;
  lastSavedAtUnix?: number | null;
  previewing?: boolean;
  effects: LabEffect[];
}

// The primary button: a factory source saves as new; otherwise the source is updated.
export function primarySave(draft: Pick<LabDraft, "sourceId" | "canUpdateSource"> | null): { saveAsNew: boolean; labelKey: string } {
  if (draft?.sourceId && draft.canUpdateSource === false) return { saveAsNew: true, labelKey: "voiceLab.saveAsNew" };
  if (draft?.sourceId) return { saveAsNew: false, labelKey: "voiceLab.saveChanges" };
  return { saveAsNew: false, labelKey: "voiceLab.saveVoice" };
}

export function nameFieldWidth(name: string): number {
  return Math.min(38, Math.max(15, name.length + 3));
}

// At 1000 px or narrower the tuning panel opens as a dialog.
export const NARROW_WIDTH = 1000;
export function tuningInDialog(windowWidth: number): boolean {
  return windowWidth <= NARROW_WIDTH;
}
