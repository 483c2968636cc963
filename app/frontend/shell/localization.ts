// All visible text of the front end comes from one catalogue in 13 languages, looked up by dotted
// keys ("tray.open"). The language is chosen once at start from the stored choice or the system
// language, can be changed at any time, and is mirrored to the native side: the tray labels and
// the native preferences follow every change.
//
// Lookup: the current language's text, else English, else the caller's default, else the key.
// The `help` namespace (the help centre's texts) exists in every language, like the main one.
// The page's `lang` attribute follows the language, so that the browser picks the fonts and line
// breaking of that script (Japanese and both Chinese scripts share characters drawn differently).

import i18next, { type i18n, type TOptions } from "i18next";
import { useSyncExternalStore } from "react";
import { initReactI18next } from "react-i18next";
import nativeStartup from "virtual:native-startup";
import de from "../locales/de.json";
import en from "../locales/en.json";
import es from "../locales/es.json";
import fr from "../locales/fr.json";
import helpDe from "../locales/help/de.json";
import helpEn from "../locales/help/en.json";
import helpEs from "../locales/help/es.json";
import helpFr from "../locales/help/fr.json";
import helpIt from "../locales/help/it.json";
import helpJa from "../locales/help/ja.json";
import helpKo from "../locales/help/ko.json";
import helpPl from "../locales/help/pl.json";
import helpPt from "../locales/help/pt.json";
import helpRu from "../locales/help/ru.json";
import helpTr from "../locales/help/tr.json";
import helpZhCn from "../locales/help/zh-cn.json";
import helpZhTw from "../locales/help/zh-tw.json";
import it from "../locales/it.json";
import ja from "../locales/ja.json";
import ko from "../locales/ko.json";
import pl from "../locales/pl.json";
import pt from "../locales/pt.json";
import ru from "../locales/ru.json";
import tr from "../locales/tr.json";
import zhCn from "../locales/zh-cn.json";
import zhTw from "../locales/zh-tw.json";
import { invokeCommand, isNativeHost } from "./nativeClient";

// In the order in which choosers list them.
export const LANGUAGES = [
  { code: "en", englishName: "English", nativeName: "English" },
  { code: "de", englishName: "German", nativeName: "Deutsch" },
  { code: "es", englishName: "Spanish", nativeName: "Español" },
  { code: "fr", englishName: "French", nativeName: "Français" },
  { code: "pt", englishName: "Portuguese", nativeName: "Português" },
  { code: "ja", englishName: "Japanese", nativeName: "日本語" },
  { code: "ko", englishName: "Korean", nativeName: "한국어" },
  { code: "zh-tw", englishName: "Traditional Chinese", nativeName: "繁體中文" },
  { code: "zh-cn", englishName: "Simplified Chinese", nativeName: "简体中文" },
  { code: "pl", englishName: "Polish", nativeName: "Polski" },
  { code: "ru", englishName: "Russian", nativeName: "Русский" },
  { code: "it", englishName: "Italian", nativeName: "Italiano" },
  { code: "tr", englishName: "Turkish", nativeName: "Türkçe" },
] as const;

export type LanguageCode = (typeof LANGUAGES)[number]["code"];

export const LANGUAGE_STORAGE_KEY = "kivorvc_language";
export const TELEMETRY_OPT_OUT_STORAGE_KEY = "kivo_telemetry_opt_out";

type Catalogue = Record<string, unknown>;
const translations: Record<LanguageCode, Catalogue> = {
  en,
  de,
  es,
  fr,
  pt,
  ja,
  ko,
  "zh-tw": zhTw,
  "zh-cn": zhCn,
  pl,
  ru,
  it,
  tr,
};
const help: Record<LanguageCode, Catalogue> = {
  en: helpEn,
  de: helpDe,
  es: helpEs,
  fr: helpFr,
  pt: helpPt,
  ja: helpJa,
  ko: helpKo,
  "zh-tw": helpZhTw,
  "zh-cn": helpZhCn,
  pl: helpPl,
  ru: helpRu,
  it: helpIt,
  tr: helpTr,
};

export type KeyValueStorage = Pick<Storage, "getItem" | "setItem">;

function isLanguageCode(code: string): code is LanguageCode {
  return LANGUAGES.some((language) => language.code === code);
}

// The stored choice ("zh" is stored back as "zh-tw"), else the system language tag, else English.
// A storage failure falls through to the next source.
export function chooseStartLanguage(storage: KeyValueStorage | undefined, systemTag: string | undefined): LanguageCode {
  try {
    const stored = storage?.getItem(LANGUAGE_STORAGE_KEY);
    if (stored === "zh") {
      try {
        storage?.setItem(LANGUAGE_STORAGE_KEY, "zh-tw");
      } catch {
        // the choice still applies for this run
      }
      return "zh-tw";
    }
    if (stored && isLanguageCode(stored)) return stored;
  } catch {
    // no stored choice
  }
  if (typeof systemTag === "string" && systemTag.length > 0) {
    const tag = systemTag.toLowerCase().replace(/_/g, "-");
    const parts = tag.split("-");
    if (tag.startsWith("zh")) {
      return parts.some((part) => ["tw", "hk", "mo", "hant"].includes(part)) ? "zh-tw" : "zh-cn";
    }
    if (isLanguageCode(parts[0])) return parts[0];
  }
  return "en";
}

let instance: i18n | null = null;
let storageInUse: KeyValueStorage | undefined;

function browserStorage(): KeyValueStorage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

function systemLanguage(): string | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.language;
}

export interface LocalizationOptions {
  storage?: KeyValueStorage;
  systemLanguage?: string;
}

// Builds the engine once (later calls return it) and starts following language changes.
export function initLocalization(options: LocalizationOptions = {}): i18n {
  if (instance) return instance;
  storageInUse = "storage" in options ? options.storage : browserStorage();
  const systemTag = "systemLanguage" in options ? options.systemLanguage : systemLanguage();
  const resources: Record<string, Record<string, Catalogue>> = {};
  for (const { code } of LANGUAGES) {
    resources[code] = { translation: { ...translations[code], nativeStartup: nativeStartup[code] ?? {} } };
    resources[code].help = help[code];
  }
  const engine = i18next.createInstance();
  void engine.use(initReactI18next).init({
    resources,
    lng: chooseStartLanguage(storageInUse, systemTag),
    fallbackLng: "en",
    lowerCaseLng: true,
    load: "currentOnly",
    ns: ["translation", "help"],
    defaultNS: "translation",
    interpolation: { escapeValue: false },
    saveMissing: false,
    initAsync: false,
  });
  engine.on("languageChanged", () => {
    markPageLanguage();
    void sendTrayLabels();
    void syncNativePreferences();
  });
  instance = engine;
  markPageLanguage();
  return engine;
}

// The BCP 47 tag of a catalogue's code: the region of the Chinese catalogues is upper case.
export function pageLanguageTag(code: string): string {
  const [language, region] = code.split("-");
  return region ? `${language}-${region.toUpperCase()}` : language;
}

function markPageLanguage(): void {
  if (typeof document === "undefined") return;
  document.documentElement.lang = pageLanguageTag(resolvedLanguage());
}

function engine(): i18n {
  return instance ?? initLocalization();
}

export function translate(key: string, defaultOrOptions?: string | TOptions): string {
  if (typeof defaultOrOptions === "string") return engine().t(key, { defaultValue: defaultOrOptions });
  return engine().t(key, defaultOrOptions ?? {});
}

export async function setLanguage(code: LanguageCode): Promise<void> {
  await engine().changeLanguage(code);
  try {
    storageInUse?.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch {
    // the change applies for this run
  }
}

export function currentLanguage(): string {
  return instance?.language || "en";
}

// The language actually used for lookups, lower case.
export function resolvedLanguage(): string {
  return (instance?.resolvedLanguage || instance?.language || "en").toLowerCase();
}

function subscribeToLanguage(listener: () => void): () => void {
  const current = engine();
  current.on("languageChanged", listener);
  return () => current.off("languageChanged", listener);
}

// The resolved language, drawing the calling component again whenever it changes. Screens read
// their texts through `translate`, so the application root calls this and every screen under it
// follows a new language at once.
export function useResolvedLanguage(): string {
  return useSyncExternalStore(subscribeToLanguage, resolvedLanguage, resolvedLanguage);
}

function isTelemetryOptedOut(): boolean {
  try {
    return storageInUse?.getItem(TELEMETRY_OPT_OUT_STORAGE_KEY) === "true";
  } catch {
    return false;
  }
}

// The tray menu's labels in the current language; failures are ignored.
export async function sendTrayLabels(): Promise<void> {
  if (!isNativeHost()) return;
  try {
    await invokeCommand("set_tray_labels", {
      open: translate("tray.open", "Open Kivo"),
      settings: translate("tray.settings", "Settings"),
      quit: translate("tray.quit", "Quit Kivo"),
    });
  } catch {
    // the tray keeps its labels
  }
}

// The user's telemetry opt-out and language for the native side; failures are ignored.
export async function syncNativePreferences(): Promise<void> {
  if (!isNativeHost()) return;
  try {
    await invokeCommand("sync_native_preferences", {
      telemetryOptedOut: isTelemetryOptedOut(),
      language: resolvedLanguage() || "en",
    });
  } catch {
    // the native side keeps its last preferences
  }
}

// Forgets the engine; for tests that start the front end more than once.
export function resetLocalizationForTesting(): void {
  instance = null;
  storageInUse = undefined;
}
