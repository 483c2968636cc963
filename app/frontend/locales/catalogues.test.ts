// Every language's catalogue has exactly the English keys, and each text the same placeholders.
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
