import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CACHE_KEY,
  CACHED_AT_KEY,
  CommunitySearch,
  type CommunityVoice,
  displayName,
  FALLBACK_COMMUNITY_VOICES,
  languageOf,
  loadCommunityVoices,
  shownVoices,
  siteResource,
} from "./communityVoices";

class MemoryStorage {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

const voice = (extra: Partial<CommunityVoice>): CommunityVoice => ({ ...FALLBACK_COMMUNITY_VOICES[0], ...extra });

describe("community voice rules", () => {
  it("the built-in list has eleven voices as described", () => {
    expect(FALLBACK_COMMUNITY_VOICES).toHaveLength(11);
    expect(FALLBACK_COMMUNITY_VOICES.filter((entry) => entry.featured)).toHaveLength(4);
    expect(FALLBACK_COMMUNITY_VOICES.filter((entry) => !entry.sampleUrl)).toHaveLength(3);
    expect(FALLBACK_COMMUNITY_VOICES.filter((entry) => entry.defaultPitchShift === 9)).toHaveLength(1);
    for (const entry of FALLBACK_COMMUNITY_VOICES) {
      expect(entry.createdBy).toBe("Kivo Team");
      expect(entry.modelSize / 1_048_576).toBeGreaterThanOrEqual(110);
      expect(entry.modelSize / 1_048_576).toBeLessThanOrEqual(116);
    }
  });

  it.each([
    { name: "Hana (Japanese)", tags: ["japanese"], shown: "Hana", language: "ja" },
    { name: "Hana (JP)", tags: ["Japanese "], shown: "Hana", language: "ja" },
    { name: "Hana (Cover)", tags: ["japanese"], shown: "Hana (Cover)", language: "ja" },
    { name: "Max (English)", tags: [], shown: "Max (English)", language: undefined },
    { name: "Lin (Mandarin Chinese)", tags: ["mandarin", "chinese"], shown: "Lin", language: "zh-cn" },
  ])("$name shows as $shown", ({ name, tags, shown, language }) => {
    expect(displayName({ name, tags })).toBe(shown);
    expect(languageOf({ tags })?.id).toBe(language);
  });

  it.each([
    { filter: { search: "", category: "all", language: "all" }, want: 11 },
    { filter: { search: "", category: "anime", language: "all" }, want: 3 },
    { filter: { search: "", category: "all", language: "ja" }, want: 1 },
    { filter: { search: " NARRATOR ", category: "all", language: "all" }, want: 2 },
    { filter: { search: "villain", category: "gaming", language: "all" }, want: 0 },
  ])("filter $filter shows $want", ({ filter, want }) => {
    expect(shownVoices(FALLBACK_COMMUNITY_VOICES, filter)).toHaveLength(want);
  });

  it.each([
    ["https://cdn.example/a.webp", "https://site.test", "https://cdn.example/a.webp"],
    ["/a.webp", "https://site.test", "https://site.test/a.webp"],
    ["a.webp", "https://site.test", "https://site.test/a.webp"],
    ["a.webp", "", null],
    ["", "https://site.test", null],
  ])("%s on %s is %s", (address, origin, want) => {
    expect(siteResource(address, origin)).toBe(want);
  });
});

describe("loading the community list", () => {
  const deps = (fetch: (url: string) => Promise<{ ok: boolean; json(): Promise<unknown> }>, storage = new MemoryStorage()) => {
    const logs: string[] = [];
    return {
      logs,
      storage,
      deps: { siteOrigin: "https://site.test", fetch, storage: storage as unknown as Storage, now: () => 10_000, log: (_: string, message: string) => logs.push(message) },
    };
  };

  it("stores a full list and uses it when the service is unreachable", async () => {
    const online = deps(async () => ({ ok: true, json: async () => ({ voices: [voice({ id: "x" })] }) }));
    expect((await loadCommunityVoices("", online.deps)).map((entry) => entry.id)).toEqual(["x"]);
    online.storage.setItem(CACHED_AT_KEY, "4000");
    const offline = deps(async () => {
      throw new Error("offline");
    }, online.storage);
    expect((await loadCommunityVoices("", offline.deps)).map((entry) => entry.id)).toEqual(["x"]);
    expect(offline.logs).toEqual(["[community] Using cached voices (age: 6s)"]);
  });

  it("without a cache the built-in voices are shown, and without a site nothing is requested", async () => {
    const requests: string[] = [];
    const noSite = deps(async (url) => {
      requests.push(url);
      return { ok: true, json: async () => ({}) };
    });
    const voices = await loadCommunityVoices("", { ...noSite.deps, siteOrigin: "" });
    expect(voices).toHaveLength(11);
    expect(requests).toEqual([]);
    expect(noSite.storage.values.has(CACHE_KEY)).toBe(false);
  });
});

describe("community search", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('typing "vex" quickly sends one request 300 ms after the last key', async () => {
    const searches: string[] = [];
    const search = new CommunitySearch(
      async (text) => {
        searches.push(text);
        return [];
      },
      () => {},
    );
    search.search("v");
    await vi.advanceTimersByTimeAsync(100);
    search.search("ve");
    await vi.advanceTimersByTimeAsync(100);
    search.search("vex");
    await vi.advanceTimersByTimeAsync(299);
    expect(searches).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(searches).toEqual(["vex"]);
  });

  it("only the newest load is delivered", async () => {
    const delivered: string[][] = [];
    const resolvers: Array<(voices: CommunityVoice[]) => void> = [];
    const search = new CommunitySearch(
      () => new Promise((resolve) => resolvers.push(resolve)),
      (voices) => delivered.push(voices.map((entry) => entry.id)),
    );
    search.search("");
    search.search("");
    resolvers[1]([voice({ id: "new" })]);
    resolvers[0]([voice({ id: "old" })]);
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered).toEqual([["new"]]);
  });
});
