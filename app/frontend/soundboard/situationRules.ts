// Situations on the soundboard without a window: their per-board placement kept in local storage,
// which situations a board shows, the search, the builder's room check and the country of a
// situation on the outside soundboard site.

import { ALL_BOARD, DEFAULT_BOARD } from "./soundboardRules";

export interface Situation {
  id: string;
  slug: string;
  name: string;
  description: string;
  icon: string;
  image?: string;
  basic?: boolean;
  custom?: boolean;
  playableSoundIds: string[];
  localSoundIds: string[];
  sourceSoundIds: string[];
  maxSounds?: number;
  sourcePoolSize?: number;
  importedAt?: string | null;
}

export interface SituationsView {
  situations: Situation[];
}

export type Placements = Record<string, string[]>;

export const PLACEMENTS_KEY = "kivo-situation-placements-v1";
export const LAYOUT_KEY = "kivo-situation-layout-v1";
export const COUNTRY_KEY = "kivo-situation-country";
export const BASIC_INTRO_KEY = "kivo-basic-situation-intro-v1";
export const FIRST_START_COUNT = 12;
export const DEFAULT_MAX_SOUNDS = 50;
export const BASIC_MAX_SOUNDS = 10;

export function normaliseSituations(raw: unknown): SituationsView {
  const list = (raw as Partial<SituationsView> | null)?.situations;
  return {
    situations: Array.isArray(list)
      ? list.map((s) => ({
          ...s,
          playableSoundIds: Array.isArray(s.playableSoundIds) ? s.playableSoundIds : [],
          localSoundIds: Array.isArray(s.localSoundIds) ? s.localSoundIds : [],
          sourceSoundIds: Array.isArray(s.sourceSoundIds) ? s.sourceSoundIds : [],
        }))
      : [],
  };
}

function uniqueKnown(values: unknown[], valid: Set<string>): string[] {
  const out: string[] = [];
  for (const value of values) {
    if (typeof value === "string" && valid.has(value) && !out.includes(value)) out.push(value);
  }
  return out;
}

function parse(text: string | null | undefined): unknown {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The stored placements, cleaned against the view; without any, the older layout or the first
// twelve non-basic situations go to the default board.
export function readPlacements(storage: Pick<Storage, "getItem"> | undefined, view: SituationsView): Placements {
  const valid = new Set(view.situations.filter((s) => !s.basic).map((s) => s.id));
  const safeRead = (key: string) => {
    try {
      return storage?.getItem(key);
    } catch {
      return undefined;
    }
  };
  const stored = parse(safeRead(PLACEMENTS_KEY));
  if (stored && typeof stored === "object" && !Array.isArray(stored)) {
    const out: Placements = {};
    for (const [board, list] of Object.entries(stored as Record<string, unknown>)) {
      if (Array.isArray(list)) out[board] = uniqueKnown(list, valid);
    }
    return out;
  }
  const layout = parse(safeRead(LAYOUT_KEY));
  const known = new Set(view.situations.map((s) => s.id));
  const list =
    Array.isArray(layout) && layout.every((id) => typeof id === "string")
      ? uniqueKnown(layout, known)
      : view.situations.slice(0, FIRST_START_COUNT).map((s) => s.id);
  return { [DEFAULT_BOARD]: list.filter((id) => valid.has(id)) };
}

// The situations a board shows: all of them on `all`, else the basic ones and then the board's.
export function boardSituations(view: SituationsView, placements: Placements, boardId: string): Situation[] {
  if (boardId === ALL_BOARD) return view.situations;
  const byId = new Map(view.situations.map((s) => [s.id, s]));
  const placed = (placements[boardId] ?? []).map((id) => byId.get(id)).filter((s): s is Situation => !!s && !s.basic);
  return [...view.situations.filter((s) => s.basic), ...placed];
}

export function situationMatches(situation: Situation, displayName: string, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [situation.name, displayName, situation.description, "situation"].join(" ").toLowerCase().includes(q);
}

// The board a situation is added to from a panel opened on `openedOn`.
export function addTarget(openedOn: string, boardIds: string[]): string {
  if (openedOn === ALL_BOARD || !boardIds.includes(openedOn)) return DEFAULT_BOARD;
  return openedOn;
}

export function addToBoard(placements: Placements, boardId: string, situationId: string): Placements {
  const list = placements[boardId] ?? [];
  if (list.includes(situationId)) return placements;
  return { ...placements, [boardId]: [...list, situationId] };
}

export function moveOnBoard(placements: Placements, boardId: string, situationId: string, step: -1 | 1): Placements {
  const list = [...(placements[boardId] ?? [])];
  const index = list.indexOf(situationId);
  const other = index + step;
  if (index < 0 || other < 0 || other >= list.length) return placements;
  [list[index], list[other]] = [list[other], list[index]];
  return { ...placements, [boardId]: list };
}

export function removeFromBoard(placements: Placements, boardId: string, situationId: string): Placements {
  return { ...placements, [boardId]: (placements[boardId] ?? []).filter((id) => id !== situationId) };
}

// A deleted board's situations join the destination's, after its own, without duplicates.
export function transferPlacements(placements: Placements, deleted: string, destination: string): Placements {
  const merged = [...(placements[destination] ?? [])];
  for (const id of placements[deleted] ?? []) if (!merged.includes(id)) merged.push(id);
  const out: Placements = { ...placements, [destination]: merged };
  delete out[deleted];
  return out;
}

// Null when `chosen` files fit in the pool, else the room left.
export function importRoomShortage(selected: number, chosen: number, max: number): number | null {
  const room = Math.max(0, max - selected);
  return chosen > room ? room : null;
}

export const COUNTRIES = [
  "ar", "at", "au", "br", "ca", "de", "es", "fr", "id", "it", "jp", "kr", "mx", "nl", "ph", "pl", "pt", "ru", "se", "tr", "tw", "uk",
] as const;

const GLOBAL_PATH = /^\/situations\/[a-z0-9-]+\/?$/;
const COUNTRY_PATH = /^\/([a-z]{2})\/[a-z0-9-]+\/[a-z0-9-]+\/?$/;

// "global", a country code, or "unknown" for a situation link of the outside site.
export function sourceCountry(href: string, siteOrigin: string): string {
  if (!siteOrigin) return "unknown";
  let url: URL;
  let base: URL;
  try {
    base = new URL(siteOrigin);
    url = new URL(href, base);
  } catch {
    return "unknown";
  }
  if (url.origin !== base.origin || url.username || url.password) return "unknown";
  if (GLOBAL_PATH.test(url.pathname)) return "global";
  const match = COUNTRY_PATH.exec(url.pathname);
  if (match && (COUNTRIES as readonly string[]).includes(match[1])) return match[1];
  return "unknown";
}

// Art of the built-in situations: image name and object position.
export const SITUATION_ART: Record<string, { image: string; position?: string }> = {
  "gaming-fail": { image: "gaming-fail-scene-v1", position: "50% 51%" },
  celebration: { image: "celebration-v2" },
  "a-boss-fight-starts": { image: "entrance-v2" },
  "awkward-silence": { image: "awkward-silence-v2" },
  "someone-gets-roasted": { image: "roasted-v2" },
  surprise: { image: "surprise-v2" },
  "rage-moment": { image: "rage-v2" },
  encouragement: { image: "encouragement-v2" },
  waiting: { image: "waiting-v2" },
  confusion: { image: "confusion-v2" },
  "friend-joins-call": { image: "entrance-v2" },
  "friend-leaves-call": { image: "exit-v2" },
  approval: { image: "approval-v2" },
  disapproval: { image: "disapproval-v2" },
  "technical-problem": { image: "technical-problem-v2" },
  "someone-is-trying-to-clutch": { image: "encouragement-v2" },
  "a-player-gets-eliminated": { image: "gaming-fail-scene-v1", position: "50% 51%" },
  "a-player-rage-quits": { image: "rage-v2" },
};

export const SITUATION_ICONS: Record<string, string> = {
  game: "🎮",
  party: "🎉",
  laugh: "😂",
  fire: "🔥",
  heart: "💜",
  ghost: "👻",
  music: "🎵",
  star: "⭐",
};

// The art sources tried in order for a situation tile.
export function artSources(situation: Pick<Situation, "image" | "slug">): string[] {
  const out: string[] = [];
  if (situation.image) out.push(situation.image);
  const art = SITUATION_ART[situation.slug];
  if (art) out.push(`/situations/art/${art.image}.png`);
  return out;
}
