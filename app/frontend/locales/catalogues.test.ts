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

const isLoan = (name: string, key: string) => LOANS.some((loan) => loan.key === key && loan.languages.includes(name.replace(/\.json$/, "")));

describe("translations", () => {
  it.each(others)("%s leaves no text of three words or more in English", (name) => {
    const texts = flatten(read(name));
    const untranslated = [...english].filter(([key, text]) => words(text).length >= 3 && texts.get(key) === text && !isLoan(name, key)).map(([key]) => key);
    expect(untranslated).toEqual([]);
  });

  it("list only loans that a language still shares with English", () => {
    const stale = LOANS.flatMap((loan) =>
      loan.languages.filter((code) => flatten(read(`${code}.json`)).get(loan.key) !== english.get(loan.key)).map((code) => `${code}: ${loan.key}`),
    );
    expect(stale).toEqual([]);
  });
});
