// The soundboard screen's rules that do not need a window: what a board shows, the search, the
// tab glyphs, move targets, board names, removal kinds and the sound icon resolver.

export interface Sound {
  id: string;
  name: string;
  path: string;
  icon: string;
  category?: string;
  tags: string[];
  color?: string | null;
  source: string;
  missing?: boolean;
  poolOnly?: boolean;
}

export interface Board {
  id: string;
  name: string;
  mutable: boolean;
}

export interface Placement {
  soundId: string;
  boardId: string;
  order: number;
}

export interface SoundboardView {
  sounds: Sound[];
  boards: Board[];
  placements: Placement[];
}

export interface RemovedSounds {
  trash: Array<{ id: string; name: string }>;
  hiddenBundledSounds: Array<{ id: string; name: string }>;
}

export interface CommunityPackStatus {
  installed: boolean;
  available?: boolean;
}

export type Bindings = Record<string, string>;

export const ALL_BOARD = "all";
export const DEFAULT_BOARD = "board-default";
export const DEFAULT_PROGRESS_MS = 2500;
// A playing session is dropped this long after its reported duration when no end event arrives.
export const SESSION_GRACE_MS = 150;

export const EMPTY_VIEW: SoundboardView = { sounds: [], boards: [], placements: [] };

// Reads a view as the native side sends it; missing lists read as empty.
export function normaliseView(raw: unknown): SoundboardView {
  const view = (raw ?? {}) as Partial<SoundboardView>;
  return {
    sounds: Array.isArray(view.sounds) ? view.sounds.map((sound) => ({ ...sound, tags: Array.isArray(sound.tags) ? sound.tags : [] })) : [],
    boards: Array.isArray(view.boards) ? view.boards : [],
    placements: Array.isArray(view.placements) ? view.placements : [],
  };
}

export function normaliseRemoved(raw: unknown): RemovedSounds {
  const removed = (raw ?? {}) as Partial<RemovedSounds>;
  return {
    trash: Array.isArray(removed.trash) ? removed.trash : [],
    hiddenBundledSounds: Array.isArray(removed.hiddenBundledSounds) ? removed.hiddenBundledSounds : [],
  };
}

// The sounds a board shows: every visible sound in library order on `all`, else the board's
// placements by ascending order, skipping unknown and pool-only sounds.
export function boardSounds(view: SoundboardView, boardId: string): Sound[] {
  if (boardId === ALL_BOARD) return view.sounds.filter((sound) => !sound.poolOnly);
  const byId = new Map(view.sounds.map((sound) => [sound.id, sound]));
  const out: Sound[] = [];
  const seen = new Set<string>();
  for (const placement of [...view.placements].filter((p) => p.boardId === boardId).sort((a, b) => a.order - b.order)) {
    const sound = byId.get(placement.soundId);
    if (!sound || sound.poolOnly || seen.has(sound.id)) continue;
    seen.add(sound.id);
    out.push(sound);
  }
  return out;
}

export function soundMatches(sound: Sound, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return sound.name.toLowerCase().includes(q) || sound.tags.some((tag) => tag.toLowerCase().includes(q));
}

// The number of distinct visible sounds placed on a board (or all visible sounds on `all`).
export function boardSoundCount(view: SoundboardView, boardId: string): number {
  return boardSounds(view, boardId).length;
}

export function isPlacedOn(view: SoundboardView, soundId: string, boardId: string): boolean {
  return view.placements.some((p) => p.soundId === soundId && p.boardId === boardId);
}

export function boardEmoji(board: Board | typeof ALL_BOARD): string {
  if (board === ALL_BOARD) return "🌐";
  const name = board.name.toLowerCase();
  if (board.id === DEFAULT_BOARD || name === "default" || name.includes("умолчани")) return "📌";
  if (name.includes("classic") || name.includes("классик")) return "📼";
  if (name.includes("meme") || name.includes("мем")) return "🐸";
  if (/^\p{Extended_Pictographic}/u.test(board.name)) return "";
  return "📁";
}

export type MoveWhere = "start" | "earlier" | "later" | "end";

export function moveTarget(index: number, count: number, where: MoveWhere): number {
  if (count <= 1 || where === "start") return 0;
  if (where === "end") return count - 1;
  if (where === "earlier") return Math.max(0, index - 1);
  return Math.min(count - 1, index + 1);
}

// A board name as the library stores it: trimmed, every run of white space one blank.
export function collapseBoardName(name: string): string {
  return name.trim().replace(/\s+/g, " ");
}

// The current board after a new view: kept while it exists, else `all`.
export function boardAfterView(current: string, view: SoundboardView): string {
  if (current === ALL_BOARD) return current;
  return view.boards.some((board) => board.id === current) ? current : ALL_BOARD;
}

export function importTargetBoard(current: string): string {
  return current === ALL_BOARD ? DEFAULT_BOARD : current;
}

export type RemoveKind = "trash" | "uninstall" | "hide";

export function removeKind(sound: Sound): RemoveKind {
  if (sound.source === "user_import") return "trash";
  if (sound.source === "community_download") return "uninstall";
  return "hide";
}

export function showCommunityButton(view: SoundboardView, status: CommunityPackStatus | null): boolean {
  if (status?.available === false) return false;
  if (status?.installed) return false;
  return !view.sounds.some((sound) => sound.source === "community_download");
}

// Tags as typed in the edit dialog: split at commas, trimmed, empty ones dropped.
export function parseTags(text: string): string[] {
  return text
    .split(",")
    .map((tag) => tag.trim())
    .filter((tag) => tag.length > 0);
}

export function progressDuration(durationMs: number | undefined): number {
  return typeof durationMs === "number" && durationMs > 0 ? durationMs : DEFAULT_PROGRESS_MS;
}

export interface ImportSummary {
  imported: number;
  reused: number;
  restored: number;
  failed: number;
}

// ---- sound icons ----

const ICON_DIR = "/sounds/icons/";

const ICON_BY_SOUND_ID: Record<string, string> = {
  "core-airhorn": "horn.png",
  "core-applause": "applause.png",
  "core-boing": "boing.png",
  "core-boom": "boom.png",
  "core-buzzer": "buzzer.png",
  "core-cash": "cash.png",
  "core-crickets": "crickets.png",
  "core-drumroll": "drum.png",
  "core-fail": "fail.png",
  "core-rimshot": "reaction.png",
  "core-sad-violin": "violin.png",
  "community-airhorn": "horn.png",
  "community-bruh": "reaction.png",
  "community-discord-notification": "notification.png",
  "community-door-knock": "door.png",
  "community-glitch": "glitch.png",
  "community-honk": "horn.png",
  "community-illuminati": "mystery.png",
  "community-metal-pipe": "pipe.png",
  "community-mission-failed": "fail.png",
  "community-roblox-death": "game.png",
  "community-spongebob-fail": "tumbleweed.png",
  "community-velmora": "film.png",
  "community-wasted": "skull.png",
  "community-windows-xp-error": "alert.png",
  "community-windows-xp-shutdown": "shutdown.png",
};

const ICON_BY_FILE_NAME: Record<string, string> = {
  "airhorn.wav": "horn.png",
  "applause.wav": "applause.png",
  "boing.wav": "boing.png",
  "boom.wav": "boom.png",
  "buzzer.wav": "buzzer.png",
  "cash.wav": "cash.png",
  "crickets.wav": "crickets.png",
  "drumroll.wav": "drum.png",
  "fail.wav": "fail.png",
  "sad-violin.wav": "violin.png",
  "bruh.mp3": "reaction.png",
  "directed-by-velmora.mp3": "film.png",
  "discord_notification.mp3": "notification.png",
  "door-knocking-sound-effect.mp3": "door.png",
  "glitch.mp3": "glitch.png",
  "gta-wasted.mp3": "skull.png",
  "honk.mp3": "horn.png",
  "illuminati-confirmed-the-x-files-theme-sound-effect-hd.mp3": "mystery.png",
  "metal_pipe.mp3": "pipe.png",
  "mission-failed.mp3": "fail.png",
  "mlg-airhorn-3.mp3": "horn.png",
  "roblox-death-sound-rap.mp3": "game.png",
  "spongebob_fail.mp3": "tumbleweed.png",
  "windows-xp-critical-stop.mp3": "alert.png",
  "windows-xp-shutdown.mp3": "shutdown.png",
};

const ICON_BY_KEYWORD: Record<string, string> = Object.fromEntries(
  [
    "alert", "applause", "boing", "boom", "buzzer", "cash", "chat", "computer", "crickets", "door", "drum",
    "fail", "film", "game", "glitch", "horn", "impact", "mystery", "reaction", "skull", "tumbleweed", "violin",
  ].map((keyword) => [keyword, `${keyword}.png`]),
);

// Every picture of the sound icon folder.
export const SOUND_ICON_FILES = [...new Set([...Object.values(ICON_BY_SOUND_ID), ...Object.values(ICON_BY_FILE_NAME), ...Object.values(ICON_BY_KEYWORD)])];

function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return (parts[parts.length - 1] ?? "").toLowerCase();
}

function iconPath(path: string): string {
  if (path.startsWith("/")) return path;
  if (path.includes("/")) return `/${path}`;
  return `${ICON_DIR}${path}`;
}

export interface SoundIcon {
  src: string;
  avatar: boolean;
}

// The picture of a sound, or null for the generic glyph.
export function resolveSoundIcon(sound: Pick<Sound, "id" | "path" | "icon" | "tags">): SoundIcon | null {
  const icon = sound.icon ?? "";
  let src: string | null = null;
  const byId = ICON_BY_SOUND_ID[sound.id];
  const byFile = sound.path ? ICON_BY_FILE_NAME[lastComponent(sound.path)] : undefined;
  if (byId) src = iconPath(byId);
  else if (byFile) src = iconPath(byFile);
  else if (!icon) src = null;
  else if (icon.startsWith("data:") || icon.startsWith("blob:")) src = icon;
  else if (icon.endsWith(".png") || icon.startsWith("/") || icon.startsWith("sounds/")) src = iconPath(icon);
  else {
    const named = ICON_BY_SOUND_ID[icon] ?? ICON_BY_FILE_NAME[icon.toLowerCase()] ?? ICON_BY_KEYWORD[icon.toLowerCase()];
    src = named ? iconPath(named) : null;
  }
  if (!src) return null;
  const avatar = src.startsWith("data:") || src.startsWith("blob:") || (sound.tags ?? []).includes("tts") || src.includes("voices");
  return { src, avatar };
}

export function glyphSize(size: number): number {
  return Math.max(20, Math.round(0.62 * size));
}
