// Every language's catalogue has exactly the English keys, each text the same placeholders, and no
// sentence left in English.
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const folder = fileURLToPath(new URL(".", import.meta.url));
const read = (name: string) => JSON.parse(readFileSync(`${folder}/${name}`, "utf8")) as Record<string, unknown>;

function flatten(value: unknown, prefix = "", out = new Map<string, string>()): Map<string, string> {
  if (value !== null && typeof value === "object") {
    for (const [key, inner] of Object.entries(value)) flatten(inner, prefix ? `${prefix}.${key}` : key, out);
  } else {
    out.set(prefix, String(value));
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*([\w.]+)\s*\}\}/g)].map((match) => match[1]).sort();

const english = flatten(read("en.json"));
const others = readdirSync(folder).filter((name) => name.endsWith(".json") && name !== "en.json");

describe("catalogues", () => {
  it("cover the 13 languages", () => {
    expect(others.length + 1).toBe(13);
  });

  it.each(others)("%s has exactly the English keys and placeholders", (name) => {
    const texts = flatten(read(name));
    expect([...texts.keys()].sort()).toEqual([...english.keys()].sort());
    for (const [key, text] of texts) {
      expect({ key, placeholders: placeholders(text) }).toEqual({ key, placeholders: placeholders(english.get(key) ?? "") });
      expect({ key, empty: text.trim() === "" }).toEqual({ key, empty: false });
    }
  });
});

// Words of a text: runs of letters outside placeholders and tags ("{{blocks}} / 20" has none).
const words = (text: string) => text.replace(/\{\{[^}]*\}\}|<[^>]*>/g, " ").match(/\p{L}[\p{L}\p{M}'’-]*/gu) ?? [];

// Texts of three words or more that a language may share with English, with the reason.
const LOANS: ReadonlyArray<{ key: string; languages: readonly string[]; reason: string }> = [
  {
    key: "songPanel.progression.i_v_vi_iv",
    languages: ["de", "es", "fr", "it", "pl", "pt", "tr"],
    reason: "“Pop” is the genre's name in these languages; the roman numerals are chord notation",
  },
  {
    key: "songPanel.progression.ii_v_i_i",
    languages: ["de", "es", "fr", "it", "pl", "pt"],
    reason: "“Jazz” is the genre's name in these languages; the roman numerals are chord notation",
  },
  {
    key: "aiVoicesTab.processing.hybrid",
    languages: ["de"],
    reason: "“Hybrid” is the German word; CPU and GPU are names",
  },
];

// Names and labels of one or two words that every language gives in its own words: the effect
// names, the Voice Lab's control labels and choices, the graph lab's parameter labels and the fast
// voices' descriptors. One the same as its English text is a loan listed here with the reason;
// any other is left untranslated.
const NAMED = ["voiceLab.effectNames.", "voiceLab.controls.", "voiceLab.options.", "graphLab.paramLabels.", "fastVoicePanel.tones."];

const SOUND_TERMS = "the usual term in these languages' music software";
const NAME_LOANS: ReadonlyArray<{ key: string; languages: readonly string[]; reason: string }> = [
  { key: "voiceLab.effectNames.harmonizer", languages: ["de"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.delay", languages: ["de"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.chorus", languages: ["de", "fr", "it", "pl"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.flanger", languages: ["de", "es", "fr", "it", "pt", "tr", "pl"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.phaser", languages: ["de", "es", "fr", "it", "pt", "tr", "pl"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.tremolo", languages: ["de", "it", "tr", "pl"], reason: "the Italian musical term, used as it is in these languages" },
  { key: "voiceLab.effectNames.bitcrusher", languages: ["de"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.clipper", languages: ["de"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.vocoder", languages: ["de", "es", "it", "pt"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.resonator", languages: ["de"], reason: "the same word in German" },
  { key: "voiceLab.effectNames.limiter", languages: ["de"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.deesser", languages: ["de"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.deesser_v2", languages: ["de"], reason: SOUND_TERMS },
  { key: "voiceLab.effectNames.biquad", languages: ["de"], reason: "the same word in German" },
  { key: "voiceLab.effectNames.gain", languages: ["fr"], reason: "the same word in French" },
  { key: "voiceLab.effectNames.compressor", languages: ["pt"], reason: "the same word in Portuguese" },
  { key: "voiceLab.effectNames.reverb", languages: ["tr"], reason: "the Turkish catalogue's word for reverb elsewhere too" },
  { key: "voiceLab.controls.tempo", languages: ["de", "es", "fr", "it", "tr", "pl"], reason: "the Italian musical term, used as it is in these languages" },
  { key: "voiceLab.controls.rate", languages: ["de"], reason: "the same word in German" },
  { key: "voiceLab.controls.modulation", languages: ["de", "fr"], reason: "the same word in these languages" },
  { key: "voiceLab.controls.jitter", languages: ["de", "it"], reason: SOUND_TERMS },
  { key: "voiceLab.controls.filter", languages: ["de"], reason: "the same word in German" },
  { key: "voiceLab.controls.gain", languages: ["fr"], reason: "the same word in French" },
  { key: "voiceLab.controls.ratio", languages: ["fr"], reason: SOUND_TERMS },
  { key: "voiceLab.controls.mix", languages: ["it", "pt"], reason: SOUND_TERMS },
  { key: "voiceLab.controls.feedback", languages: ["it"], reason: SOUND_TERMS },
  { key: "voiceLab.controls.detune", languages: ["it", "tr"], reason: SOUND_TERMS },
  { key: "voiceLab.controls.drive", languages: ["it", "pt"], reason: SOUND_TERMS },
  { key: "voiceLab.controls.crossfade", languages: ["pt"], reason: SOUND_TERMS },
  { key: "voiceLab.options.blues", languages: ["de", "es", "fr", "it", "pt", "tr"], reason: "the genre's name in these languages" },
  { key: "voiceLab.options.bandpass", languages: ["de"], reason: "the same word in German" },
  { key: "voiceLab.options.walkie_talkie", languages: ["es", "it", "pt"], reason: "the device's name in these languages" },
  { key: "voiceLab.options.supersaw", languages: ["es", "fr", "it", "pt", "tr", "pl"], reason: "a synthesizer waveform's name" },
  { key: "graphLab.paramLabels.drive", languages: ["de", "it", "pt", "tr"], reason: SOUND_TERMS },
  { key: "graphLab.paramLabels.formant", languages: ["de", "tr"], reason: "the same word in these languages" },
  { key: "graphLab.paramLabels.rate", languages: ["de"], reason: "the same word in German" },
  { key: "graphLab.paramLabels.tempo", languages: ["de", "es", "fr", "it", "tr", "pl"], reason: "the Italian musical term, used as it is in these languages" },
  { key: "graphLab.paramLabels.air", languages: ["fr"], reason: "the same word in French" },
  { key: "graphLab.paramLabels.gain", languages: ["fr"], reason: "the same word in French" },
  { key: "graphLab.paramLabels.intonation", languages: ["fr"], reason: "the same word in French" },
  { key: "graphLab.paramLabels.note", languages: ["fr"], reason: "the same word in French" },
  { key: "graphLab.paramLabels.octave", languages: ["fr"], reason: "the same word in French" },
  { key: "graphLab.paramLabels.ratio", languages: ["fr"], reason: SOUND_TERMS },
  { key: "graphLab.paramLabels.detune", languages: ["it", "tr"], reason: SOUND_TERMS },
  { key: "graphLab.paramLabels.feedback", languages: ["it"], reason: SOUND_TERMS },
  { key: "graphLab.paramLabels.mix", languages: ["it", "pt"], reason: SOUND_TERMS },
  {
    key: "voiceLab.options.daze",
    languages: ["de", "ru", "es", "fr", "it", "pt", "tr", "ja", "ko", "pl", "zh-cn", "zh-tw"],
    reason: "the program's own word for the live sound, as on the DAZE badge",
  },
];

const isLoan = (name: string, key: string) => LOANS.some((loan) => loan.key === key && loan.languages.includes(name.replace(/\.json$/, "")));
const isNameLoan = (name: string, key: string) => NAME_LOANS.some((loan) => loan.key === key && loan.languages.includes(name.replace(/\.json$/, "")));

describe("translations", () => {
  it.each(others)("%s leaves no text of three words or more in English", (name) => {
    const texts = flatten(read(name));
    const untranslated = [...english].filter(([key, text]) => words(text).length >= 3 && texts.get(key) === text && !isLoan(name, key)).map(([key]) => key);
    expect(untranslated).toEqual([]);
  });

  it.each(others)("%s gives the effects' names, the labs' labels and the fast voices' descriptors in its own words", (name) => {
    const texts = flatten(read(name));
    const named = [...english].filter(([key]) => NAMED.some((prefix) => key.startsWith(prefix)));
    const untranslated = named.filter(([key, text]) => texts.get(key) === text && !isNameLoan(name, key)).map(([key]) => key);
    expect(untranslated).toEqual([]);
  });

  it("list only loans that a language still shares with English", () => {
    const stale = [...LOANS, ...NAME_LOANS].flatMap((loan) =>
      loan.languages.filter((code) => flatten(read(`${code}.json`)).get(loan.key) !== english.get(loan.key)).map((code) => `${code}: ${loan.key}`),
    );
    expect(stale).toEqual([]);
  });
});
