import { afterEach, describe, expect, it, vi } from "vitest";
import {
  chooseStartLanguage,
  currentLanguage,
  initLocalization,
  LANGUAGES,
  LANGUAGE_STORAGE_KEY,
  pageLanguageTag,
  resetLocalizationForTesting,
  setLanguage,
  translate,
  type KeyValueStorage,
} from "./localization";
import { createTestPage } from "./testBridge";

function memoryStorage(entries: Record<string, string> = {}): KeyValueStorage & { entries: Record<string, string> } {
  return {
    entries,
    getItem: (key) => entries[key] ?? null,
    setItem: (key, value) => {
      entries[key] = value;
    },
  };
}

afterEach(() => {
  resetLocalizationForTesting();
  vi.unstubAllGlobals();
});

describe("the start language", () => {
  it("turns a stored zh into zh-tw and stores that back", () => {
    const storage = memoryStorage({ [LANGUAGE_STORAGE_KEY]: "zh" });
    expect(chooseStartLanguage(storage, "en-US")).toBe("zh-tw");
    expect(storage.entries[LANGUAGE_STORAGE_KEY]).toBe("zh-tw");
    expect(chooseStartLanguage(storage, "en-US")).toBe("zh-tw");
  });

  it.each([
    ["zh-Hant-HK", "zh-tw"],
    ["zh_SG", "zh-cn"],
    ["zh-MO", "zh-tw"],
    ["pt-BR", "pt"],
    ["nl-NL", "en"],
    ["DE_at", "de"],
    ["", "en"],
  ])("with nothing stored, the system tag %s gives %s", (tag, want) => {
    expect(chooseStartLanguage(memoryStorage(), tag)).toBe(want);
  });

  it("ignores a stored code outside the 13 and a storage that fails", () => {
    expect(chooseStartLanguage(memoryStorage({ [LANGUAGE_STORAGE_KEY]: "nl" }), "ko-KR")).toBe("ko");
    const broken: KeyValueStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {},
    };
    expect(chooseStartLanguage(broken, "ja-JP")).toBe("ja");
  });
});

describe("lookups", () => {
  it("lists the 13 languages in chooser order", () => {
    expect(LANGUAGES.map((l) => l.code).join(" ")).toBe("en de es fr pt ja ko zh-tw zh-cn pl ru it tr");
  });

  it("falls back to English, then the caller's default, then the key", () => {
    initLocalization({ storage: memoryStorage(), systemLanguage: "fr-FR" });
    expect(currentLanguage()).toBe("fr");
    expect(translate("tray.quit")).toBe("Quitter Kivo");
    expect(translate("nativeStartup.windowTitle")).toBe("Kivo Daze");
    expect(translate("nowhere.key", "Default text")).toBe("Default text");
    expect(translate("nowhere.key")).toBe("nowhere.key");
  });

  it.each([
    ["ru", "Начать тур"],
    ["de", "Tour starten"],
    ["ko", "둘러보기 시작"],
  ])("help texts for %s", (code, want) => {
    initLocalization({ storage: memoryStorage({ [LANGUAGE_STORAGE_KEY]: code }), systemLanguage: "en" });
    expect(translate("replay", { ns: "help" })).toBe(want);
  });
});

describe("language changes", () => {
  it("store the code, relabel the tray and sync the native preferences", async () => {
    const page = createTestPage(() => null);
    vi.stubGlobal("window", page.window);
    const storage = memoryStorage({ kivo_telemetry_opt_out: "true" });
    initLocalization({ storage, systemLanguage: "en-GB" });
    await setLanguage("zh-tw");
    expect(storage.entries[LANGUAGE_STORAGE_KEY]).toBe("zh-tw");
    await vi.waitFor(() => expect(page.calls).toHaveLength(2));
    expect(page.calls).toEqual([
      { cmd: "set_tray_labels", payload: { open: "開啟 Kivo", settings: "設定", quit: "結束 Kivo" } },
      { cmd: "sync_native_preferences", payload: { telemetryOptedOut: true, language: "zh-tw" } },
    ]);
  });
});

describe("the page's language", () => {
  it.each([
    ["en", "en"],
    ["de", "de"],
    ["ja", "ja"],
    ["zh-tw", "zh-TW"],
    ["zh-cn", "zh-CN"],
  ])("%s marks the page as %s", (code, tag) => {
    expect(pageLanguageTag(code)).toBe(tag);
  });

  it("follows the start language and every change", async () => {
    const root = { lang: "en" };
    vi.stubGlobal("document", { documentElement: root });
    initLocalization({ storage: memoryStorage({ [LANGUAGE_STORAGE_KEY]: "ja" }), systemLanguage: "en" });
    expect(root.lang).toBe("ja");
    await setLanguage("zh-cn");
    expect(root.lang).toBe("zh-CN");
  });
});
