// The mode guide's latency labels state what this edition measures on Linux: the latency each mode
// adds over the sound server's own loopback, from bench/mode_latency_bench's table of a full run on
// both desktop-style servers (bench/baseline/mode_latency_linux.json), rounded as the labels round
// their figures:
//   Voice Effects  "<N ms"      N: the next ten above the larger of the dry voice and Robot (the
//                               effects without a latency of their own; an effect with one adds it)
//   Hyperlite      "≈N ms"      N: the fast voice, to the nearest ten
//   High Quality   "≈A–B ms"    A, B: the fastest and the slowest response mode, each to the
//                               nearest hundred
// In every language, with the language's own unit.
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

interface Row {
  server: string;
  mode: string;
  added_ms: number;
  own_defects: number | null;
}

const folder = fileURLToPath(new URL(".", import.meta.url));
const tableFile = fileURLToPath(new URL("../../../bench/baseline/mode_latency_linux.json", import.meta.url));
const rows = (JSON.parse(readFileSync(tableFile, "utf8")) as { rows: Row[] }).rows;

const added = (pick: (mode: string) => boolean) => {
  const found = rows.filter((row) => pick(row.mode)).map((row) => row.added_ms);
  return { found, servers: new Set(rows.filter((row) => pick(row.mode)).map((row) => row.server)).size };
};

const effects = added((mode) => mode === "dry passthrough" || mode === "effects: Robot");
const fastVoice = added((mode) => mode === "fast voice (bench bundle)");
const highQuality = added((mode) => mode.startsWith("high quality: "));

const expected = {
  effects: { sign: "<", low: Math.floor(Math.max(...effects.found) / 10) * 10 + 10, high: null },
  hyperlite: { sign: "≈", low: Math.round(Math.max(...fastVoice.found) / 10) * 10, high: null },
  highQuality: {
    sign: "≈",
    low: Math.round(Math.min(...highQuality.found) / 100) * 100,
    high: Math.round(Math.max(...highQuality.found) / 100) * 100,
  },
} as const;

function parseLabel(text: string) {
  const match = /^([<≈])(\d+)(?:–(\d+))? \S+$/u.exec(text);
  if (!match) return null;
  return { sign: match[1], low: Number(match[2]), high: match[3] === undefined ? null : Number(match[3]) };
}

const languages = readdirSync(folder).filter((name) => name.endsWith(".json"));

describe("latency labels", () => {
  it("rest on a table of both servers with every mode", () => {
    expect(effects.servers).toBe(2);
    expect(effects.found.length).toBe(4);
    expect(fastVoice.found.length).toBe(2);
    expect(highQuality.found.length).toBe(14);
    // One run per server: every mode with its own defects under load beside its latency.
    expect(rows.filter((row) => row.own_defects === null).map((row) => `${row.server}: ${row.mode}`)).toEqual([]);
  });

  it.each(languages)("%s states the measured figures", (name) => {
    const modes = (JSON.parse(readFileSync(`${folder}/${name}`, "utf8")) as { voiceModes: Record<string, { latency: string }> })
      .voiceModes;
    for (const key of ["effects", "hyperlite", "highQuality"] as const) {
      expect({ key, label: parseLabel(modes[key].latency) }).toEqual({ key, label: expected[key] });
    }
  });
});
