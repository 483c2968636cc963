import { describe, expect, it } from "vitest";
import {
  type ImportPreview,
  canConfirmImport,
  categoryCount,
  effectIcon,
  exportFileName,
  knobSlug,
  knobValueText,
  meterBars,
  pitchBadge,
  presetsOfCategory,
  proposedImportName,
  sortPresets,
  visibleCategories,
} from "./effectPresets";
import type { EffectPreset } from "./liveVoice";

const preset = (name: string, category: string | null, extra: Partial<EffectPreset> = {}): EffectPreset => ({ id: name.toLowerCase(), name, category, ...extra });

describe("import dialog", () => {
  const base: ImportPreview = { action: "import_as_copy", name: "Robot", proposedId: "robot-2", sourceHash: "h", nameConflict: true, conflictingName: "Robot" };

  it("proposes a copy for an existing id and refuses the conflicting name in any case", () => {
    expect(proposedImportName(base)).toBe("Robot Copy");
    expect(canConfirmImport(base, "Robot Copy", false)).toBe(true);
    for (const name of ["Robot", "robot", "  ROBOT "]) expect(canConfirmImport(base, name, false)).toBe(false);
  });

  it.each([
    { action: "already_exists", name: "X", busy: false, ok: false },
    { action: "restore_required", name: "X", busy: false, ok: false },
    { action: "create", name: "   ", busy: false, ok: false },
    { action: "create", name: "X", busy: true, ok: false },
    { action: "create", name: "X", busy: false, ok: true },
    { action: "add_revision", name: "X", busy: false, ok: true },
  ] as const)("$action with '$name' (busy $busy) can be confirmed: $ok", ({ action, name, busy, ok }) => {
    expect(canConfirmImport({ ...base, action, nameConflict: false }, name, busy)).toBe(ok);
  });

  it("keeps the name when neither a copy nor a conflict", () => {
    expect(proposedImportName({ ...base, action: "create", nameConflict: false })).toBe("Robot");
  });
});

it.each([
  ["   ", 0, "voice-effect.kivo-dsp.json"],
  ["A/B", 3, "A_B-v3.kivo-dsp.json"],
  ['a<b>c:d"e|f?g*h\\i', 1, "a_b_c_d_e_f_g_h_i-v1.kivo-dsp.json"],
  ["Tab\tName", 0, "Tab_Name.kivo-dsp.json"],
])("exports %j (revision %i) as %s", (name, revision, file) => {
  expect(exportFileName(name, revision)).toBe(file);
});

describe("categories and order", () => {
  const presets = [
    preset("Zed", "characters"),
    preset("A vs B", "comparisons"),
    preset("Deep Voice", "characters"),
    preset("Streamer Pro", "enhancers"),
    preset("Loose", null),
  ];

  it("keeps comparisons on their own tab", () => {
    expect(presetsOfCategory(presets, "all").map((p) => p.name)).not.toContain("A vs B");
    expect(presetsOfCategory(presets, "comparisons").map((p) => p.name)).toEqual(["A vs B"]);
    expect(categoryCount(presets, "all")).toBe(4);
    expect(visibleCategories(presets)).toEqual(["all", "comparisons", "enhancers", "characters"]);
  });

  it("puts Streamer Pro and Deep Voice first, then the rest by name", () => {
    expect(sortPresets(presetsOfCategory(presets, "all"), "en").map((p) => p.name)).toEqual(["Streamer Pro", "Deep Voice", "Loose", "Zed"]);
  });
});

it.each([
  ["Dark Lord", { image: "/voices/icons/dark-lord.webp" }],
  ["Rage Quitter", { image: "/voices/icons/little-kid.png" }],
  ["Peddler's Song", { image: "/voices/icons/peddlers-song.webp" }],
  ["walkie-talkie", { image: "/voices/icons/walkie-talkie.webp" }],
  ["Phone", { image: "/voices/icons/telephone.webp" }],
  ["Off", { glyph: "off" }],
  ["Lab", { glyph: "lab" }],
  ["My Own", { glyph: "generic" }],
])("the icon of %s", (name, icon) => {
  expect(effectIcon(name)).toEqual(icon);
});

it("names calibration knobs and their values", () => {
  expect(knobSlug("Ring Mod Freq")).toBe("ring_mod_freq");
  expect(knobSlug("  Song / Words ")).toBe("song_words");
  expect(knobValueText("macro", 0.456, 0.01)).toBe("46%");
  expect(knobValueText("pitch", 1.5, 0.5)).toBe("1.50");
  expect(knobValueText("pitch", 3, 1)).toBe("");
});

it("draws the input meter resting below 0.003 and driven above", () => {
  const resting = meterBars(0.002);
  expect(resting.detected).toBe(false);
  expect(resting.heights[2]).toBeCloseTo(0.17);
  const loud = meterBars(0.2);
  expect(loud.detected).toBe(true);
  expect(loud.heights[2]).toBe(1);
  expect(meterBars(Number.NaN).detected).toBe(false);
  expect(meterBars(0.003).heights[0]).toBeCloseTo(Math.min(1, 0.2 + Math.sqrt(0.0225) * (0.3 + 0.48 * 0.72)));
});

it.each([
  [3, "+3 ST"],
  [-2.5, "-2.50 ST"],
  [0, "0 ST"],
])("shows pitch %d as %s", (value, text) => {
  expect(pitchBadge(value)).toBe(text);
});
