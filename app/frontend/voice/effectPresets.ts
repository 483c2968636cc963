// The rules of the Voice Effects tab that do not need a screen: categories and their counts, the
// order of cards, the effect icon of a name, the import dialog's proposal, the export file name,
// the calibration labels, and the input meter's bars.

import type { EffectPreset } from "./liveVoice";

export const CATEGORIES = [
  { id: "all", labelKey: "effects.category.all", icon: "🎭" },
  { id: "comparisons", labelKey: "effects.category.comparisons", icon: "🎧" },
  { id: "enhancers", labelKey: "effects.category.enhancers", icon: "🎙️" },
  { id: "characters", labelKey: "effects.category.characters", icon: "👾" },
  { id: "musical", labelKey: "effects.category.musical", icon: "🎵" },
  { id: "communication", labelKey: "effects.category.communication", icon: "📻" },
  { id: "environments", labelKey: "effects.category.environments", icon: "🏔️" },
  { id: "whisper", labelKey: "effects.category.whisper", icon: "🤫" },
  { id: "experimental", labelKey: "effects.category.experimental", icon: "⚡" },
] as const;
export type CategoryId = (typeof CATEGORIES)[number]["id"];

const categoryOf = (preset: EffectPreset) => preset.category || "other";

export function categoryCount(presets: readonly EffectPreset[], category: CategoryId): number {
  return presetsOfCategory(presets, category).length;
}

// "All" holds everything except comparisons, which only their own tab shows.
export function presetsOfCategory(presets: readonly EffectPreset[], category: CategoryId): EffectPreset[] {
  return presets.filter((preset) =>
    category === "all" ? categoryOf(preset) !== "comparisons" : categoryOf(preset) === category,
  );
}

export function visibleCategories(presets: readonly EffectPreset[]): CategoryId[] {
  return CATEGORIES.map((category) => category.id).filter((id) => id === "all" || categoryCount(presets, id) > 0);
}

export const normalizeEffectName = (name: string) => name.toLowerCase().replace(/[ -]/g, "_");

const LEADING: Record<string, number> = { off: 0, streamer_pro: 1, deep_voice: 2 };

export function sortPresets(presets: readonly EffectPreset[], locale?: string): EffectPreset[] {
  const rank = (preset: EffectPreset) => LEADING[normalizeEffectName(preset.name)] ?? 100;
  const collator = new Intl.Collator(locale);
  return [...presets].sort((a, b) => rank(a) - rank(b) || collator.compare(a.name, b.name));
}

export const ICON_KEYS = [
  "alien", "anime_girl", "announcer", "baby", "banana", "barbershop", "bounty_hunter", "broadcast", "broken_ai",
  "cartoon_mouse", "cathedral", "cave", "chipmunk", "chord_singer", "creepy_doll", "crispy_mic", "cyber_stalker",
  "dark_commander", "dark_lord", "deep_voice", "demon", "disco_robot", "dragon", "drill_sergeant", "evil_clown",
  "gender_swap", "hard_tune", "harmony", "harmony_layers", "harmony_vocoder", "helium", "hive_mind", "joy_choir",
  "masked_brute", "megaphone", "military_radio", "natural_clean", "natural_tune", "neon_drive", "octave_stack",
  "oracle", "peddler's_song", "pixel_song", "pixie", "possessed", "radio", "radio_host", "rage_quitter", "robot",
  "song_studio", "space_trooper", "stadium", "streamer_pro", "studio_presence", "symbiote", "synth_stack",
  "telephone", "tin_tyrant", "titan", "underwater", "walkie_talkie", "warm_podcast", "witch",
] as const;

const ICON_FILE_EXCEPTIONS: Record<string, string> = {
  alien: "alien.png",
  cyber_stalker: "cyber-stalker.png",
  drill_sergeant: "drill-sergeant.png",
  rage_quitter: "little-kid.png",
  "peddler's_song": "peddlers-song.webp",
};

// Names that earlier versions gave to presets which now carry another icon key.
const EARLIER_NAMES: Record<string, string> = {
  deep: "deep_voice",
  chipmunk_voice: "chipmunk",
  robot_voice: "robot",
  radio_voice: "radio",
  phone: "telephone",
  phone_call: "telephone",
  cave_echo: "cave",
  church: "cathedral",
  monster: "demon",
  kid: "rage_quitter",
  little_kid: "rage_quitter",
  podcast: "warm_podcast",
};

export function iconFileOf(key: string): string {
  return ICON_FILE_EXCEPTIONS[key] ?? `${key.replace(/_/g, "-")}.webp`;
}

export type EffectIcon = { image: string } | { glyph: "off" | "lab" | "generic" };

export function effectIcon(name: string): EffectIcon {
  const key = normalizeEffectName(name);
  const known = (ICON_KEYS as readonly string[]).includes(key) ? key : EARLIER_NAMES[key];
  if (known) return { image: `/voices/icons/${iconFileOf(known)}` };
  if (key === "off") return { glyph: "off" };
  if (key === "lab") return { glyph: "lab" };
  return { glyph: "generic" };
}

export interface ImportPreview {
  action: "create" | "add_revision" | "already_exists" | "import_as_copy" | "restore_required";
  name: string;
  nameConflict?: boolean;
  conflictingName?: string | null;
  proposedId: string;
  sourceHash: string;
  sourceFile?: string;
  format?: string;
  revision?: number;
}

export function proposedImportName(preview: ImportPreview): string {
  return preview.action === "import_as_copy" || preview.nameConflict ? `${preview.name} Copy` : preview.name;
}

export const NAME_LIMIT = 120;

export function canConfirmImport(preview: ImportPreview, name: string, busy: boolean): boolean {
  if (busy || preview.action === "already_exists" || preview.action === "restore_required") return false;
  const trimmed = name.trim();
  if (trimmed === "") return false;
  if (preview.nameConflict && trimmed.toLowerCase() === (preview.conflictingName ?? "").toLowerCase()) return false;
  return true;
}

// The proposed file name of an export: unsafe characters become "_".
export function exportFileName(name: string, revision: number | undefined): string {
  const safe = name.trim().replace(/[<>:"/\\|?*\u0000-\u001f]/g, "_");
  const base = safe === "" ? "voice-effect" : safe;
  return `${base}${revision && revision > 0 ? `-v${revision}` : ""}.kivo-dsp.json`;
}

export function knobSlug(label: string): string {
  return label
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "_")
    .replace(/^_+|_+$/g, "");
}

export function knobValueText(effect: string, value: number, step: number): string {
  if (effect === "macro") return `${Math.round(value * 100)}%`;
  return step < 1 ? value.toFixed(2) : "";
}

// The input meter's eight bars: height factors for a level read from the engine.
export const METER_WEIGHTS = [0.48, 0.78, 1, 0.68, 0.9, 0.54, 0.74, 0.42] as const;
export const VOICE_LEVEL = 0.003;

export function meterBars(level: number): { detected: boolean; heights: number[] } {
  const clamped = Number.isFinite(level) ? Math.max(0, Math.min(1, level)) : 0;
  if (clamped < VOICE_LEVEL) return { detected: false, heights: METER_WEIGHTS.map((weight) => 0.1 + weight * 0.07) };
  const drive = Math.min(1, Math.sqrt(clamped * 7.5));
  return { detected: true, heights: METER_WEIGHTS.map((weight) => Math.min(1, 0.2 + drive * (0.3 + weight * 0.72))) };
}

// "+3 ST", "-2.50 ST", "0 ST".
export function pitchBadge(value: number): string {
  const text = Number.isInteger(value) ? String(value) : value.toFixed(2);
  return `${value > 0 ? "+" : ""}${text} ST`;
}
