// The English texts that reach the window from presets, the bundled situations and the native side
// are the catalogue's patterns, and a German window shows them in German with their values kept.
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { systemMetrics, warningTexts, type SystemInfo } from "../appsettings/appSettingsRules";
import { labelSlug } from "../lab/graphRules";
import { CATALOGUE, KEYS, catalogueOf, controlLabelKey, descriptionKey, optionLabelKey } from "../lab/labCatalogue";
import { LANGUAGE_STORAGE_KEY, initLocalization, resetLocalizationForTesting, translate } from "../shell/localization";
import { toastView } from "../shell/toasts";
import { knobSlug } from "../voice/effectPresets";
import en from "./en.json";
import { matchEnglish, translateGiven } from "./givenTexts";

const app = fileURLToPath(new URL("../../", import.meta.url));
const source = (path: string) => readFileSync(`${app}/${path}`, "utf8");

// The native side's format strings with their "{}" fields, read from the sources that write them.
function hardwareWarnings(): Array<{ code: string; message: string; advice: string }> {
  const text = source("inference/diagnostics/system_hardware.cpp");
  const found = [...text.matchAll(/warn\("\w+",\s*"(\w+)",\s*(?:fmt::format\()?"([^"]+)"(?:[^"]*?)?,\s*"([^"]+)"\)/g)];
  return found.map(([, code, message, advice]) => ({ code, message: message.replace(/\\u2014/g, "\u2014"), advice }));
}

function bundledSituations(): Array<{ slug: string; description: string }> {
  const text = source("soundboard/situation_pool/situations.cpp");
  const slugs = [...text.matchAll(/\\"slug\\": \\"([^\\]+)\\"/g)].map((match) => match[1]);
  const descriptions = [...text.matchAll(/\\"description\\": \\"((?:[^\\]|\\\\.)+?)\\"/g)].map((match) => match[1]);
  return slugs.map((slug, index) => ({ slug, description: descriptions[index] }));
}

const dsp = fileURLToPath(new URL("../../../components/kivo-dsp/src", import.meta.url));
const dspFiles = (folder: string, ending: string) =>
  (readdirSync(`${dsp}/${folder}`, { recursive: true }) as string[]).filter((name) => name.endsWith(ending)).map((name) => readFileSync(`${dsp}/${folder}/${name}`, "utf8"));

// The name the native side gives each effect and source type, first-generation effects (the
// Voice Lab's), second-generation effects and sources (the graph lab's): the factories name each
// type's class, whose header returns the name.
function nativeEffectNames(): { lab: Map<string, string>; graph: Map<string, string> } {
  const names = new Map<string, string>();
  for (const header of ["effects", "effects_v2", "sources"].flatMap((folder) => dspFiles(folder, ".h"))) {
    const type = /^class (\w+) (?:final )?:/m.exec(header)?.[1];
    const name = /display_name\(\) const noexcept override \{ return "([^"]+)"; \}/.exec(header)?.[1];
    if (type && name) names.set(type, name);
  }
  const named = (pairs: Iterable<RegExpMatchArray>) => new Map([...pairs].map(([, id, type]) => [id, names.get(type) ?? `(no name for ${type})`]));
  const factory = readFileSync(`${dsp}/factory/effect_factory.cpp`, "utf8");
  const table = (name: string) => new RegExp(`${name}\\{\\{([\\s\\S]*?)\\}\\};`).exec(factory)?.[1] ?? "";
  const sources = readFileSync(`${dsp}/sources/source_factory.cpp`, "utf8");
  return {
    lab: named(table("kFirstGeneration").matchAll(/\{"(\w+)", &construct<(\w+)>\}/g)),
    graph: new Map([
      ...named(table("kV2Types").matchAll(/\{"(\w+)", construct<(\w+)>\}/g)),
      ...named(sources.matchAll(/type_id == "(\w+)"\) return std::make_unique<(\w+)>/g)),
    ]),
  };
}

// Every parameter label the native side describes, from the shared table and the effects' own.
function nativeParamLabels(): string[] {
  const table = readFileSync(`${dsp}/params/param_descriptors.cpp`, "utf8");
  const own = ["effects", "effects_v2", "sources"]
    .flatMap((folder) => [...dspFiles(folder, ".cpp"), ...dspFiles(folder, ".h")])
    .flatMap((text) => [...text.matchAll(/array<ParamDescriptor, \d+> \w+\{\{([\s\S]*?)\}\};/g)].map((block) => block[1]));
  const labels = [...table.matchAll(/D\{"\w+", "([^"]+)"/g), ...own.flatMap((block) => [...block.matchAll(/\{"\w+", "([^"]+)", "[^"]*",/g)])].map((match) => match[1]);
  return [...new Set(labels)].sort();
}

// The built-in fast voices' ids and descriptors as the native side writes them.
function nativeFastVoices(): Array<{ id: string; tone: string }> {
  const text = source("library/beatrice_catalogue/native_pack.cpp");
  const unescape = (value: string) => value.replace(/\\u([0-9a-fA-F]{4})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));
  return [...text.matchAll(/\{"(\w+)", "[^"]*", "([^"]*)", "\w+", "\w+", -?\d+\}/g)].map(([, id, tone]) => ({ id, tone: unescape(tone) }));
}

// A format string's "{}" fields matched by the catalogue pattern's placeholders.
const asPattern = (format: string) => format.replace(/\{[^}]*\}/g, "X");

describe("the catalogue holds every given English text", () => {
  it("of the factory presets", () => {
    const folder = `${app}/presets/preset_library/factory`;
    const presets = readdirSync(folder).filter((name) => name.endsWith(".json"));
    expect(presets.length).toBeGreaterThan(0);
    for (const file of presets) {
      const preset = JSON.parse(readFileSync(`${folder}/${file}`, "utf8")) as { name: string; description: string };
      expect({ file, matches: matchEnglish(`effects.presetDescriptions.${knobSlug(preset.name)}`, preset.description) !== null }).toEqual({ file, matches: true });
    }
  });

  it("of the Voice Lab's effects", () => {
    for (const type of [...Object.keys(CATALOGUE), "an_unknown_type"]) {
      expect({ type, matches: matchEnglish(descriptionKey(type), catalogueOf(type).description) !== null }).toEqual({ type, matches: true });
    }
  });

  it("of the Voice Lab's controls and choices", () => {
    const notes = new Set<string>(KEYS.map((key) => key.replace("Sharp", "#")));
    const missing = Object.values(CATALOGUE).flatMap((entry) =>
      entry.controls.flatMap((control) => [
        ...(matchEnglish(controlLabelKey(control.label), control.label) ? [] : [control.label]),
        ...(control.kind === "choice" ? control.options.filter((option) => !notes.has(option.label) && !matchEnglish(optionLabelKey(option.label), option.label)).map((option) => option.label) : []),
      ]),
    );
    expect(missing).toEqual([]);
  });

  it("of the effects' and sources' names, for every type the native side offers", () => {
    const { lab, graph } = nativeEffectNames();
    expect([...lab.keys()].sort()).toEqual(Object.keys(CATALOGUE).sort());
    expect(graph.size).toBeGreaterThan(0);
    const names = new Map([...lab, ...graph]);
    expect([...names.keys()].sort()).toEqual(Object.keys(en.voiceLab.effectNames).sort());
    for (const [type, name] of names) {
      expect({ type, matches: matchEnglish(`voiceLab.effectNames.${type}`, name) !== null }).toEqual({ type, matches: true });
    }
  });

  it("of the graph lab's parameter labels", () => {
    const labels = nativeParamLabels();
    expect(labels.length).toBeGreaterThan(0);
    expect(labels.filter((label) => !matchEnglish(`graphLab.paramLabels.${labelSlug(label)}`, label))).toEqual([]);
  });

  it("of the built-in fast voices' descriptors", () => {
    const voices = nativeFastVoices();
    expect(voices.map((voice) => voice.id)).toEqual(Object.keys(en.fastVoicePanel.tones));
    for (const { id, tone } of voices) expect({ id, matches: matchEnglish(`fastVoicePanel.tones.${id}`, tone) !== null }).toEqual({ id, matches: true });
  });

  it("of the bundled situations", () => {
    const situations = bundledSituations();
    expect(situations.length).toBeGreaterThan(0);
    for (const { slug, description } of situations) {
      expect({ slug, matches: matchEnglish(`soundboardPro.padDescriptions.${slug}`, description) !== null }).toEqual({ slug, matches: true });
    }
  });

  // Each sentence as its source spells it, and as the window receives it.
  it.each([
    { key: "soundboardPro.basicSituationName", file: "soundboard/situation_pool/situations.cpp", spelt: "Someone Fails in a Game", given: "Someone Fails in a Game" },
    { key: "aiVoicesTab.gpu.noModelLoaded", file: "live/voice_controls/engine_switch_commands.cpp", spelt: "No model loaded", given: "No model loaded" },
    {
      key: "nativeText.soundboardShortcutsNotUpdated",
      file: "soundboard/soundboard_shortcuts/shortcut_commands.cpp",
      spelt: "Could not update soundboard shortcuts",
      given: "Could not update soundboard shortcuts",
    },
    {
      key: "nativeText.soundboardNotUpdated",
      file: "soundboard/soundboard_library/soundboard_commands.cpp",
      spelt: "Could not update the soundboard",
      given: "Could not update the soundboard",
    },
    {
      key: "nativeText.shortcutsUnavailable",
      file: "soundboard/soundboard_library/soundboard_shortcut_states.h",
      spelt: "Global soundboard shortcuts are unavailable in this desktop session.",
      given: "Global soundboard shortcuts are unavailable in this desktop session.",
    },
    {
      key: "nativeText.ownCableInput",
      file: "devices/device_routes/audio_devices.cpp",
      spelt: "{} carries Kivo Daze's own voice output, so it can't be your microphone: Kivo Daze",
      given: "Kivo Daze Virtual Microphone carries Kivo Daze's own voice output, so it can't be your microphone: Kivo Daze would record itself. Choose your microphone instead.",
    },
    {
      key: "appSettings.systemMetrics.osWithKernel",
      file: "inference/gpu/system_facts.cpp",
      spelt: `name + " (kernel " + kernel + ")"`,
      given: "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)",
    },
    { key: "nativeText.kokoroTagline", file: "../components/kivo-tts/src/catalogue/catalogue.cpp", spelt: "Natural, expressive studio-grade English voice", given: "Natural, expressive studio-grade English voice" },
    { key: "nativeText.supertonicTagline", file: "../components/kivo-tts/src/catalogue/catalogue.cpp", spelt: "Speaks 31 languages with natural international accents", given: "Speaks 31 languages with natural international accents" },
    { key: "nativeText.tierHeavy", file: "../components/kivo-tts/src/catalogue/catalogue.cpp", spelt: String.raw`"Heavy \u00b7 326 MB"`, given: "Heavy \u00b7 326 MB" },
    { key: "nativeText.tierMultilingual", file: "../components/kivo-tts/src/catalogue/catalogue.cpp", spelt: String.raw`"Multilingual \u00b7 383 MB"`, given: "Multilingual \u00b7 383 MB" },
  ])("of the native sentence $key", ({ key, file, spelt, given }) => {
    expect({ key, spelt: source(file).includes(spelt) }).toEqual({ key, spelt: true });
    expect({ key, matches: matchEnglish(key, given) !== null }).toEqual({ key, matches: true });
  });

  it("of the hardware warnings", () => {
    const warnings = hardwareWarnings();
    expect(warnings.map((warning) => warning.code)).toEqual(Object.keys(en.appSettings.systemWarnings));
    for (const { code, message, advice } of warnings) {
      const stem = `appSettings.systemWarnings.${code}`;
      expect({ code, message: matchEnglish(`${stem}.message`, asPattern(message)) !== null, advice: matchEnglish(`${stem}.advice`, advice) !== null }).toEqual({
        code,
        message: true,
        advice: true,
      });
    }
  });
});

describe("a German window", () => {
  beforeAll(() => {
    resetLocalizationForTesting();
    initLocalization({ storage: { getItem: (key) => (key === LANGUAGE_STORAGE_KEY ? "de" : null), setItem: () => undefined }, systemLanguage: "de-DE" });
  });
  afterAll(() => resetLocalizationForTesting());

  const german = (key: string, values?: Record<string, string>) => translate(key, values ?? {});

  it.each([
    {
      name: "a factory preset's description",
      key: "effects.presetDescriptions.space_trooper",
      given: "A soldier's voice through a helmet radio",
      want: "Die Stimme eines Soldaten über Helmfunk",
    },
    { name: "a description the user changed stays", key: "effects.presetDescriptions.robot", given: "My own robot", want: "My own robot" },
    {
      name: "a warning keeps its figure",
      key: "appSettings.systemWarnings.low_ram.message",
      given: "Low RAM (3.8 GB) \u2014 AI voice models need 8 GB+",
      want: "Wenig RAM (3.8 GB) \u2014 KI-Stimmmodelle brauchen 8 GB+",
    },
    { name: "a key the catalogue lacks shows the given text", key: "appSettings.systemWarnings.new_code.message", given: "Something new", want: "Something new" },
  ])("$name", ({ key, given, want }) => {
    expect(translateGiven(key, given)).toBe(want);
  });

  it("shows the System tab's native placeholders and warnings in German", () => {
    const info: SystemInfo = {
      cpuBrand: "Unknown CPU",
      cpuCores: 4,
      cpuThreads: 8,
      totalRamGb: 3.8,
      availableRamGb: 1.2,
      gpuName: "Unknown GPU",
      osName: "Debian GNU/Linux",
      osVersion: "Unknown",
      appDataDiskType: "HDD",
      appDataFreeGb: 40,
      warnings: [
        { severity: "info", code: "hdd_detected", message: "HDD detected \u2014 model loading will be slower than SSD", recommendation: "Consider installing the app on an SSD for faster model loading." },
        { severity: "warning", code: "no_dedicated_gpu", message: "No dedicated GPU detected (Unknown GPU)", recommendation: "AI voices will run on CPU and may be slower. DSP effects work great on all hardware." },
      ],
    };
    expect(systemMetrics(info, "Keine aktive Stimme", german)).toEqual([
      { label: "CPU", value: "Unbekannte CPU (4C/8T)" },
      { label: "RAM", value: "3.8 GB (1.2 GB verfügbar)" },
      { label: "GPU", value: "Unbekannte GPU (? GB)" },
      { label: "Aktive Sprachverarbeitung", value: "Keine aktive Stimme" },
      { label: "OS", value: "Debian GNU/Linux Unbekannt" },
      { label: "Datenträger", value: "HDD · 40 GB frei" },
    ]);
    expect(info.warnings!.map((warning) => warningTexts(warning, german))).toEqual([
      { message: "HDD erkannt \u2014 Modelle laden langsamer als von einer SSD", advice: "Installiere die App am besten auf einer SSD, damit Modelle schneller laden." },
      { message: "Keine dedizierte GPU erkannt (Unbekannte GPU)", advice: "KI-Stimmen laufen auf der CPU und können langsamer sein. DSP-Effekte funktionieren auf jeder Hardware bestens." },
    ]);
  });

  it.each([
    {
      name: "the core models' refusal names the files and the folder",
      message:
        "[DOWNLOAD_NOT_SET_UP] The AI engine files contentvec.onnx and rmvpe.onnx can't be downloaded: downloads are not set up in this build. Place them in /home/u/.local/share/daze.marlquist.app/models (or in the folder KIVORVC_MODELS_DIR names).",
      want: "Die KI-Engine-Dateien contentvec.onnx und rmvpe.onnx können nicht heruntergeladen werden: Downloads sind in diesem Build nicht eingerichtet. Lege sie in /home/u/.local/share/daze.marlquist.app/models ab (oder in dem Ordner, den KIVORVC_MODELS_DIR angibt).",
    },
    {
      name: "a sentence the catalogue does not know stays as the native side wrote it",
      message: "[SOME_CODE] Something the catalogue has never seen.",
      want: "Something the catalogue has never seen.",
    },
  ])("an error toast: $name", ({ message, want }) => {
    expect(toastView({ type: "error", message }, german).message).toBe(want);
  });
});
