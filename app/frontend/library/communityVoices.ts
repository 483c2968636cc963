// The community voice list's rules: the item shape, the built-in fallback list, languages from
// tags, the shown items, display names, addresses on the maker's site, and loading with the
// cache and the fallback. Pure apart from `loadCommunityVoices`, which takes its fetch and storage.

export type CommunityCategory = "characters" | "anime" | "gaming";

export interface CommunityVoice {
  id: string;
  name: string;
  description: string;
  category: CommunityCategory | string;
  tags: string[];
  imageUrl: string;
  sampleUrl: string;
  modelUrl: string;
  modelFile: string;
  modelSize: number;
  createdBy: string;
  featured: boolean;
  defaultPitchShift?: number;
}

const MB = 1_048_576;

function fallback(
  id: string,
  name: string,
  description: string,
  category: CommunityCategory,
  tags: string[],
  sizeMb: number,
  options: { featured?: boolean; sample?: boolean; pitch?: number } = {},
): CommunityVoice {
  return {
    id,
    name,
    description,
    category,
    tags,
    imageUrl: `/community/voices/${id}.webp`,
    sampleUrl: options.sample === false ? "" : `/community/samples/${id}.mp3`,
    modelUrl: `/community/models/${id}.onnx`,
    modelFile: `${id}.onnx`,
    modelSize: sizeMb * MB,
    createdBy: "Kivo Team",
    featured: options.featured === true,
    ...(options.pitch !== undefined ? { defaultPitchShift: options.pitch } : {}),
  };
}

// Shown only when the service cannot be reached and nothing is cached.
export const FALLBACK_COMMUNITY_VOICES: readonly CommunityVoice[] = [
  fallback("kivo-nova", "Nova", "A bright, clear narrator voice.", "characters", ["female", "narrator", "english"], 112, { featured: true }),
  fallback("kivo-atlas", "Atlas", "A deep, calm voice with a steady delivery.", "characters", ["male", "deep", "english"], 114, { featured: true }),
  fallback("kivo-pixel-knight", "Pixel Knight", "A bold arcade hero.", "gaming", ["hero", "retro", "english"], 110, { featured: true }),
  fallback("kivo-hana", "Hana (Japanese)", "A cheerful anime-style voice.", "anime", ["anime", "female", "japanese"], 116, { featured: true, pitch: 9 }),
  fallback("kivo-raider", "Raider", "A gritty squad leader for late-night matches.", "gaming", ["male", "gritty"], 113),
  fallback("kivo-sprite", "Sprite", "A small, playful companion.", "anime", ["cute", "high"], 111, { sample: false }),
  fallback("kivo-oracle", "Oracle", "A slow, mysterious storyteller.", "characters", ["mystic", "narrator"], 115),
  fallback("kivo-volt", "Volt", "An energetic streamer voice.", "gaming", ["energetic", "english"], 112, { sample: false }),
  fallback("kivo-luna", "Luna", "A soft, dreamy voice.", "anime", ["soft", "female"], 110),
  fallback("kivo-baron", "Baron", "A grand villain with a rich tone.", "characters", ["villain", "male"], 116, { sample: false }),
  fallback("kivo-echo", "Echo", "A neutral voice that suits many characters.", "characters", ["neutral"], 114),
];

export const COMMUNITY_LANGUAGES: ReadonlyArray<{ id: string; label: string; tags: readonly string[] }> = [
  { id: "es-419", label: "Latin Spanish", tags: ["es-419", "latin spanish"] },
  { id: "pt-br", label: "Brazilian Portuguese", tags: ["pt-br", "brazilian portuguese"] },
  { id: "zh-cn", label: "Mandarin Chinese", tags: ["zh-cn", "mandarin chinese", "mandarin"] },
  { id: "zh-tw", label: "Taiwanese Mandarin", tags: ["zh-tw", "taiwanese mandarin"] },
  { id: "zh-hk", label: "Cantonese", tags: ["zh-hk", "cantonese"] },
  { id: "de", label: "German", tags: ["de", "german"] },
  { id: "en", label: "English", tags: ["en", "english"] },
  { id: "es", label: "Spanish", tags: ["es", "spanish"] },
  { id: "fr", label: "French", tags: ["fr", "french"] },
  { id: "it", label: "Italian", tags: ["it", "italian"] },
  { id: "ja", label: "Japanese", tags: ["ja", "jp", "japanese"] },
  { id: "ko", label: "Korean", tags: ["ko", "korean"] },
  { id: "nl", label: "Dutch", tags: ["nl", "dutch"] },
  { id: "pl", label: "Polish", tags: ["pl", "polish"] },
  { id: "pt", label: "Portuguese", tags: ["pt", "portuguese"] },
  { id: "ru", label: "Russian", tags: ["ru", "russian"] },
  { id: "tr", label: "Turkish", tags: ["tr", "turkish"] },
  { id: "zh", label: "Chinese", tags: ["zh", "chinese"] },
];

export function languageOf(voice: Pick<CommunityVoice, "tags">) {
  const tags = new Set((voice.tags ?? []).map((tag) => String(tag).trim().toLowerCase()));
  return COMMUNITY_LANGUAGES.find((language) => language.tags.some((tag) => tags.has(tag))) ?? null;
}

// The name without a trailing bracketed suffix that only repeats the voice's language.
export function displayName(voice: Pick<CommunityVoice, "name" | "tags">): string {
  const language = languageOf(voice);
  const match = / \(([^()]*)\)$/.exec(voice.name);
  if (!language || !match) return voice.name;
  const suffix = match[1].trim().toLowerCase();
  return language.tags.includes(suffix) || suffix === language.label.toLowerCase() ? voice.name.slice(0, match.index) : voice.name;
}

export interface ListFilter {
  search: string;
  category: string;
  language: string;
}

export function shownVoices(voices: readonly CommunityVoice[], filter: ListFilter): CommunityVoice[] {
  const text = filter.search.trim().toLowerCase();
  return voices.filter((voice) => {
    if (filter.category !== "all" && voice.category !== filter.category) return false;
    if (filter.language !== "all" && languageOf(voice)?.id !== filter.language) return false;
    if (!text) return true;
    return (
      voice.name.toLowerCase().includes(text) ||
      (voice.description ?? "").toLowerCase().includes(text) ||
      (voice.tags ?? []).some((tag) => String(tag).toLowerCase().includes(text))
    );
  });
}

// An absolute http(s) address as it is; anything else as a path on the maker's site, or null
// when the build names no site.
export function siteResource(address: string | null | undefined, siteOrigin: string): string | null {
  if (!address) return null;
  if (address.startsWith("http://") || address.startsWith("https://")) return address;
  if (!siteOrigin) return null;
  return `${siteOrigin}${address.startsWith("/") ? address : `/${address}`}`;
}

export function sizeLabel(bytes: number): string {
  return `${Math.round(bytes / MB)} MB`;
}

export const CACHE_KEY = "community_voices_cache";
export const CACHED_AT_KEY = "community_voices_cached_at";

export interface LoadDeps {
  siteOrigin: string;
  fetch: (url: string) => Promise<{ ok: boolean; json(): Promise<unknown> }>;
  storage: Storage | undefined;
  now: () => number;
  log: (level: "info" | "warn", message: string) => void;
}

// The service's list, else the cached one, else the built-in list. Without a site nothing is
// requested.
export async function loadCommunityVoices(search: string, deps: LoadDeps): Promise<CommunityVoice[]> {
  try {
    if (!deps.siteOrigin) throw new Error("no community service in this build");
    const query = search ? `?search=${encodeURIComponent(search)}` : "";
    const reply = await deps.fetch(`${deps.siteOrigin}/api/voices/community${query}`);
    if (!reply.ok) throw new Error("community service failed");
    const body = (await reply.json()) as { voices?: unknown } | null;
    const voices = Array.isArray(body?.voices) ? (body.voices as CommunityVoice[]) : [];
    if (!search) {
      try {
        deps.storage?.setItem(CACHE_KEY, JSON.stringify(voices));
        deps.storage?.setItem(CACHED_AT_KEY, String(deps.now()));
      } catch {
        // the cache only helps the next offline start
      }
    }
    return voices;
  } catch {
    let cached: string | null = null;
    let cachedAt: string | null = null;
    try {
      cached = deps.storage?.getItem(CACHE_KEY) ?? null;
      cachedAt = deps.storage?.getItem(CACHED_AT_KEY) ?? null;
    } catch {
      cached = null;
    }
    if (cached !== null && cachedAt !== null) {
      try {
        const voices = JSON.parse(cached) as unknown;
        if (Array.isArray(voices)) {
          deps.log("info", `[community] Using cached voices (age: ${Math.round((deps.now() - Number(cachedAt)) / 1000)}s)`);
          return voices as CommunityVoice[];
        }
      } catch {
        // an unreadable cache counts as none
      }
    }
    deps.log("warn", "[community] API unreachable, using fallback voices");
    return [...FALLBACK_COMMUNITY_VOICES];
  }
}

export const SEARCH_DELAY_MS = 300;

// Runs loads for the search text: an empty text at once, others 300 ms after the last change;
// only the newest load's result is delivered.
export class CommunitySearch {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private request = 0;

  constructor(
    private readonly load: (search: string) => Promise<CommunityVoice[]>,
    private readonly deliver: (voices: CommunityVoice[]) => void,
  ) {}

  search(text: string): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (text === "") {
      void this.run(text);
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run(text);
    }, SEARCH_DELAY_MS);
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.request += 1;
  }

  private async run(text: string): Promise<void> {
    this.request += 1;
    const mine = this.request;
    const voices = await this.load(text);
    if (mine === this.request) this.deliver(voices);
  }
}
