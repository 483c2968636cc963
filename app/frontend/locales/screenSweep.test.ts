// @vitest-environment jsdom
// Every screen of the window, drawn in each of the 13 languages, shows no English but names: the
// sidebar's sections, the voice screen's three modes, every tab of the settings window and the help
// centre are opened as a user opens them, and every text a user reads on them (text, placeholders,
// titles, labels) is checked for words that only English uses. A word counts as English when the
// English catalogue has it and the language's own catalogue and help texts do not (so the
// catalogue's loans and proper nouns, such as "Kivo", "Discord" or "RVC", pass).
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { App, forgetStartupStatusForTesting } from "../src/App";
import { type Answer, installFakeNative } from "../shell/fakeNative";
import { LANGUAGES, setLanguage, type LanguageCode } from "../shell/localization";
import { resetStartupMilestonesForTesting } from "../shell/startupMilestones";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const catalogues = import.meta.glob<Record<string, unknown>>(["./*.json", "./help/*.json"], { eager: true, import: "default" });

function texts(value: unknown, out: string[] = []): string[] {
  if (value !== null && typeof value === "object") for (const inner of Object.values(value)) texts(inner, out);
  else if (typeof value === "string") out.push(value);
  return out;
}

const wordsOf = (text: string) => (text.replace(/\{\{[^}]*\}\}/g, " ").match(/\p{L}[\p{L}'’]*/gu) ?? []).map((word) => word.toLowerCase());

function wordSet(code: string): Set<string> {
  return new Set([...texts(catalogues[`./${code}.json`]), ...texts(catalogues[`./help/${code}.json`])].flatMap(wordsOf));
}

const englishWords = wordSet("en");

// Names the screens show that no catalogue holds: the voices' names (fast and community voices),
// the speech models' product names, file formats, "RAM" and the languages' own names in the chooser.
const NAMES = new Set(
  [
    "Gamer Girl",
    "Narrator",
    "Echo",
    "Kokoro English",
    "Supertonic Multilingual",
    "WAV MP3 FLAC OGG RAM",
    ...LANGUAGES.flatMap((language) => [language.englishName, language.nativeName]),
  ].flatMap(wordsOf),
);

// Every text a user can read, each with where it was found.
function readableTexts(root: HTMLElement): string[] {
  const found: string[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest("script, style, svg")) continue;
    const text = node.textContent?.trim();
    if (text) found.push(text);
  }
  for (const element of root.querySelectorAll("[placeholder], [title], [aria-label], img[alt]")) {
    for (const attribute of ["placeholder", "title", "aria-label", "alt"]) {
      const value = element.getAttribute(attribute)?.trim();
      if (value) found.push(value);
    }
  }
  return found;
}

function englishLeft(found: string[], own: Set<string>): string[] {
  const left = found.filter((text) => wordsOf(text).some((word) => word.length > 2 && englishWords.has(word) && !own.has(word) && !NAMES.has(word)));
  return [...new Set(left)];
}

let root: Root;
let container: HTMLElement;
let native: ReturnType<typeof installFakeNative>;

// What a fresh install of this build answers where the screens show it: the shipped fast voices
// with no download host, the Basic situation with the starter pool this build lacks, a Voice Lab
// draft, the speech models' catalogue and the AI engine before any model.
const NATIVE: Record<string, Answer> = {
  get_hyperlite_status: {
    activeVoiceId: null,
    downloadsAvailable: false,
    voices: [
      { id: "jett", name: "Gamer Girl", tone: "Clear · agile", accent: "cyan", gender: "female", defaultPitchShift: 0, installed: false },
      { id: "morgan", name: "Narrator", tone: "Velvet · composed", accent: "amber", gender: "male", defaultPitchShift: 0, installed: false },
    ],
  },
  sb_get_situations: {
    sourceConnected: false,
    situations: [
      {
        id: "basic_situation",
        slug: "gaming-fail",
        name: "Someone Fails in a Game",
        description: "A player dies, loses a play, makes an obvious game mistake, or causes a plan to collapse.",
        localSoundIds: ["starter-emotional-damage", "starter-mission-failed"],
        playableSoundIds: [],
        sourceSoundIds: [],
        importedAt: null,
        sourcePoolSize: null,
        custom: true,
        basic: true,
        maxSounds: 50,
        icon: null,
        image: null,
      },
    ],
  },
  open_lab_draft: {
    sourceId: null,
    draftName: "",
    effects: [
      { instanceId: "a", id: "reverb", name: "Reverb", enabled: true, params: {}, processingStage: 60 },
      { instanceId: "b", id: "pitch_shift", name: "Pitch Shift", enabled: false, params: {}, processingStage: 10 },
    ],
  },
  tts_list_models: {
    models: [
      { id: "kokoro-fp32", name: "Kokoro-82M FP32", tagline: "Natural, expressive studio-grade English voice", tierLabel: "Heavy · 326 MB", downloadMb: 330, installed: false, voices: [] },
      { id: "supertonic-3", name: "Supertonic 3", tagline: "Speaks 31 languages with natural international accents", tierLabel: "Multilingual · 383 MB", downloadMb: 383, installed: false, voices: [] },
    ],
  },
  tts_list_history: [],
  list_rvc_voices: [],
  get_noise_suppression_status: { neuralDenoiseEnabled: false, preferredBackend: "rnnoise", activeBackend: "rnnoise", rnnoiseAvailable: true, webrtcAvailable: true },
  get_gpu_info: { activeBackend: "No model loaded", compiledBackend: "CPU", capabilities: ["CPU"] },
};

async function settle(rounds = 6) {
  for (let round = 0; round < rounds; round += 1) {
    await act(async () => {
      await vi.dynamicImportSettled();
      vi.advanceTimersByTime(50);
    });
  }
}

async function click(element: Element | null | undefined) {
  if (!element) return;
  await act(async () => (element as HTMLElement).click());
  await settle();
}

beforeAll(() => {
  vi.useFakeTimers();
  vi.stubGlobal("requestAnimationFrame", () => 0);
  vi.stubGlobal("cancelAnimationFrame", () => {});
  const table: Record<string, Answer> = NATIVE;
  // Every command this table does not name answers null, as a native side with nothing stored.
  const script = new Proxy(table, { has: () => true, get: (target, name: string) => (name in target ? target[name] : null) });
  native = installFakeNative(script);
});

afterAll(async () => {
  await setLanguage("en");
  native.uninstall();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

// The views of one window, opened in order; each returns what it showed.
async function sweep(): Promise<Map<string, string[]>> {
  const views = new Map<string, string[]>();
  const look = (name: string) => views.set(name, readableTexts(document.body));
  const sections = [...container.querySelectorAll(".sidebar-item")];
  for (const [index, item] of sections.entries()) {
    await click(item);
    look(`section ${index + 1}`);
    if (index === 0) {
      for (const [mode, tab] of [...container.querySelectorAll(".mode-tab")].entries()) {
        await click(tab);
        look(`voice mode ${mode + 1}`);
      }
    }
  }
  await click(container.querySelector("[data-tour=nav-settings]") ?? container.querySelector(".sidebar-settings"));
  for (const [index, tab] of [...document.querySelectorAll(".settings-tab")].entries()) {
    await click(tab);
    look(`settings tab ${index + 1}`);
  }
  await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  await settle();
  await click(container.querySelector("[data-tour=nav-help]"));
  for (const [index, tab] of [...document.querySelectorAll(".help-category, [role=dialog] [role=tab]")].entries()) {
    await click(tab);
    for (const question of document.querySelectorAll("[role=dialog] [aria-expanded=false]")) await click(question);
    look(`help topic ${index + 1}`);
  }
  return views;
}

describe.each(LANGUAGES.filter((language) => language.code !== "en").map((language) => language.code as LanguageCode))("the window in %s", (code) => {
  it("shows no English text but names, and marks the page with its language", async () => {
    localStorage.clear();
    localStorage.setItem("kivo_onboarding_complete", "true");
    localStorage.setItem("kivorvc_language", code);
    await setLanguage(code);
    resetStartupMilestonesForTesting();
    forgetStartupStatusForTesting();
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
    await act(async () => root.render(createElement(App)));
    await act(async () => vi.advanceTimersByTime(2_000));
    await settle();
    try {
      expect.soft(document.documentElement.lang.toLowerCase()).toBe(code);
      const views = await sweep();
      expect(views.size).toBeGreaterThan(10);
      const own = wordSet(code);
      const left = Object.fromEntries([...views].map(([view, found]) => [view, englishLeft(found, own)]).filter(([, found]) => found.length > 0));
      expect(left).toEqual({});
    } finally {
      await act(async () => root.unmount());
      container.remove();
    }
  });
});
