// Texts that reach the window in English from outside the catalogue: the factory presets'
// descriptions, the bundled situations, the native side's hardware notes and refusals. Each has
// a catalogue key whose English text is its pattern, a "{{name}}" placeholder standing for any
// run of characters. A given text that matches the pattern whole is shown in the current
// language with the matched values filled in; any other text (a description the user wrote, a
// native sentence this catalogue does not know) is shown as it was given.

import { translate as translateInCatalogue } from "../shell/localization";
import en from "./en.json";

export type Translate = (key: string, values?: Record<string, string>) => string;

const defaultTranslate: Translate = (key, values) => translateInCatalogue(key, values ?? {});

function englishAt(key: string): string | null {
  let node: unknown = en;
  for (const part of key.split(".")) {
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, part)) return null;
    node = (node as Record<string, unknown>)[part];
  }
  return typeof node === "string" ? node : null;
}

const patterns = new Map<string, { expression: RegExp; names: string[] } | null>();

function patternOf(key: string): { expression: RegExp; names: string[] } | null {
  if (patterns.has(key)) return patterns.get(key) ?? null;
  const english = englishAt(key);
  let pattern: { expression: RegExp; names: string[] } | null = null;
  if (english !== null) {
    const names: string[] = [];
    const source = english
      .split(/(\{\{\s*[\w.]+\s*\}\})/)
      .map((piece) => {
        const name = /^\{\{\s*([\w.]+)\s*\}\}$/.exec(piece)?.[1];
        if (name === undefined) return piece.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
        names.push(name);
        return "(.+?)";
      })
      .join("");
    pattern = { expression: new RegExp(`^${source}$`, "s"), names };
  }
  patterns.set(key, pattern);
  return pattern;
}

// The values a given text holds for the placeholders of the English text at `key`, or null when
// it is not that text.
export function matchEnglish(key: string, given: string): Record<string, string> | null {
  const pattern = patternOf(key);
  const match = pattern?.expression.exec(given);
  if (!pattern || !match) return null;
  return Object.fromEntries(pattern.names.map((name, index) => [name, match[index + 1]]));
}

// `given` in the current language when it is the English text at `key`, else `given` itself.
export function translateGiven(key: string, given: string, translate: Translate = defaultTranslate): string {
  const values = matchEnglish(key, given);
  return values === null ? given : translate(key, values);
}

// The native side's sentences the catalogue knows under `nativeText`; the first that matches
// `given` is shown in the current language, an unknown sentence as given.
export function translateNativeText(given: string, translate: Translate = defaultTranslate): string {
  for (const name of Object.keys(en.nativeText)) {
    const key = `nativeText.${name}`;
    if (matchEnglish(key, given) !== null) return translateGiven(key, given, translate);
  }
  return given;
}
