// The text to speech screen's rules: model and speaker choice, language detection, titles,
// names and the initials avatar.

export interface SpeakerVoice extends TtsFileInfo {
  id: string;
  label: string;
  gender?: "female" | "male" | string;
}
export interface TtsFileInfo {
  url?: string | null;
  sha256?: string | null;
  file?: string | null;
  sizeBytes?: number | null;
}
export interface TtsModel {
  id: string;
  name: string;
  tagline?: string;
  tierLabel?: string;
  downloadMb?: number;
  installed: boolean;
  artifacts?: TtsFileInfo[];
  modelDir?: string | null;
  recommended?: boolean;
  defaultVoiceId?: string;
  voices: SpeakerVoice[];
}
export interface TtsCatalog {
  models: TtsModel[];
  lastModelId?: string | null;
  lastVoiceId?: string | null;
  defaultModelId?: string | null;
}
export interface HistoryItem {
  id: string;
  text: string;
  modelId: string;
  modelName?: string;
  voiceId: string;
  voiceLabel?: string;
  language?: string;
  rvcVoiceId?: string | null;
  rvcVoiceName?: string | null;
  outputPath: string;
  durationSecs: number;
  createdAt?: string | number;
  appliedRvc?: boolean;
  pitchShift?: number;
  letterCount?: number;
}

export const KOKORO = "kokoro-fp32";
export const SUPERTONIC = "supertonic-3";
export const START_SCRIPT = "My toaster joined a rock band, and the bread has never sounded better.";

export function displayName(model: Pick<TtsModel, "id" | "name">): string {
  if (model.id === KOKORO) return "Kokoro English";
  if (model.id === SUPERTONIC) return "Supertonic Multilingual";
  return model.name;
}

export function speakerFor(model: TtsModel | undefined, wanted?: string | null): string {
  if (!model) return "";
  if (wanted && model.voices.some((voice) => voice.id === wanted)) return wanted;
  if (model.defaultVoiceId && model.voices.some((voice) => voice.id === model.defaultVoiceId)) return model.defaultVoiceId;
  return model.voices[0]?.id ?? model.defaultVoiceId ?? "";
}

// The first model and speaker of a fresh catalogue.
export function initialChoice(catalog: TtsCatalog): { modelId: string; voiceId: string } {
  const installed = catalog.models.filter((model) => model.installed);
  const model =
    installed.length > 0
      ? (installed.find((entry) => entry.id === catalog.lastModelId) ?? installed.find((entry) => entry.recommended) ?? installed[0])
      : catalog.models.find((entry) => entry.id === catalog.defaultModelId);
  const modelId = model?.id ?? catalog.defaultModelId ?? KOKORO;
  return { modelId, voiceId: speakerFor(model, catalog.lastVoiceId) };
}

export function modelInUse(catalog: TtsCatalog, selected: string | null): TtsModel | undefined {
  const models = catalog.models;
  return (
    models.find((model) => model.id === selected) ??
    models.find((model) => model.installed) ??
    models.find((model) => model.recommended) ??
    models.find((model) => model.id === KOKORO) ??
    models[0]
  );
}

// After removing a model: the selection stays unless it was the removed one.
export function selectionAfterRemoval(catalog: TtsCatalog, selected: string, removed: string): string {
  if (selected !== removed) return selected;
  return catalog.models.find((model) => model.installed && model.id !== removed)?.id ?? catalog.defaultModelId ?? KOKORO;
}

export function sortedModels(models: readonly TtsModel[], locale?: string): TtsModel[] {
  return [...models].sort(
    (a, b) =>
      Number(!!b.recommended) - Number(!!a.recommended) ||
      Number(b.installed) - Number(a.installed) ||
      displayName(a).localeCompare(displayName(b), locale),
  );
}

export function letterCount(text: string): number {
  let count = 0;
  for (const char of text) if (!/\s/u.test(char)) count += 1;
  return count;
}

const RANGES: Array<[string, number, number]> = [
  ["hangul", 0xac00, 0xd7af],
  ["kana", 0x3040, 0x30ff],
  ["han", 0x4e00, 0x9fff],
  ["cyrillic", 0x0400, 0x04ff],
  ["arabic", 0x0600, 0x06ff],
  ["greek", 0x0370, 0x03ff],
  ["devanagari", 0x0900, 0x097f],
];

export function detectLanguage(text: string): string {
  const letters = [...text].filter((char) => /\p{L}/u.test(char));
  if (letters.length === 0) return "en";
  const counts: Record<string, number> = {};
  for (const char of letters) {
    const code = char.codePointAt(0)!;
    for (const [script, low, high] of RANGES) if (code >= low && code <= high) counts[script] = (counts[script] ?? 0) + 1;
  }
  const dominates = (script: string) => 5 * (counts[script] ?? 0) >= 2 * letters.length;
  if (dominates("hangul")) return "ko";
  if (dominates("kana") || ((counts.kana ?? 0) > 0 && (counts.han ?? 0) > 0)) return "ja";
  if (dominates("han")) return "zh";
  if (dominates("cyrillic")) return "ru";
  if (dominates("arabic")) return "ar";
  if (dominates("greek")) return "el";
  if (dominates("devanagari")) return "hi";
  return "en";
}

export function clipTitle(text: string): string {
  const words = text.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "TTS clip";
  const title = words.slice(0, 6).join(" ");
  if (title.length > 42) return `${title.slice(0, 42)}…`;
  return words.length > 6 ? `${title}…` : title;
}

export function soundName(text: string): string {
  const trimmed = text.trim().replace(/^["'“‘«(]+/u, "").replace(/["'”’»)]+$/u, "");
  const words = trimmed.split(/\s+/).filter(Boolean);
  if (words.length === 0) return "TTS";
  const name = words.slice(0, 2).join(" ");
  return name.length > 14 ? words[0].slice(0, 12) : name;
}

export const PRODUCT_NAME = "Kivo Daze";

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return PRODUCT_NAME[0].toUpperCase();
  if (words.length === 1) return [...words[0]].slice(0, 2).join("").toUpperCase();
  return ([...words[0]][0] + [...words[1]][0]).toUpperCase();
}

const escapeXml = (text: string) => text.replace(/[&<>"']/g, (char) => `&#${char.charCodeAt(0)};`);

export function initialsSvg(name: string): string {
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">` +
    `<rect width="64" height="64" rx="16" fill="#1A1F1A"/>` +
    `<text x="32" y="38" text-anchor="middle" font-family="sans-serif" font-weight="bold" font-size="20" fill="#CCFF00">${escapeXml(initials(name))}</text>` +
    `</svg>`
  );
}

export function initialsAvatar(name: string): string {
  return `data:image/svg+xml;base64,${btoa(unescape(encodeURIComponent(initialsSvg(name))))}`;
}

export function failureCode(error: string): string {
  const text = error.toLowerCase();
  const rules: Array<[string[], string]> = [
    [["timeout", "timed out"], "timeout"],
    [["disk full", "no space", "enospc"], "disk_full"],
    [["out of memory", "allocation failed", "bad_alloc"], "out_of_memory"],
    [["permission", "access denied"], "permission"],
    [["not found", "missing", "not installed"], "model_missing"],
    [["network", "fetch", "connect", "http"], "network"],
    [["unsupported", "not supported"], "unsupported"],
  ];
  return rules.find(([words]) => words.some((word) => text.includes(word)))?.[1] ?? "unknown";
}

export function putFirst(history: readonly HistoryItem[], item: HistoryItem): HistoryItem[] {
  return [item, ...history.filter((entry) => entry.id !== item.id)];
}

// The output card after a history item was deleted: gone when it showed that item.
export function outputAfterDelete<T extends { id: string } | null>(output: T, deletedId: string): T | null {
  return output && output.id === deletedId ? null : output;
}

export interface Choices {
  applyRvc: boolean;
  rvcVoiceId: string | null;
}

export function chooseRvcVoice(_: Choices, id: string): Choices {
  return { applyRvc: true, rvcVoiceId: id };
}

export function previewText(label: string | undefined): string {
  return label ? `Hello, I'm ${label}.` : "Hello there!";
}

export function timeText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function sizeText(mb: number): string {
  return Number.isInteger(mb) ? String(mb) : mb.toFixed(1);
}

export function base64ToBlobUrl(base64: string, type = "audio/wav"): string {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return URL.createObjectURL(new Blob([bytes], { type }));
}

export const KOKORO_LANGUAGES = [
  ["us", "English (US)", "en-US"],
  ["gb", "English (UK)", "en-GB"],
] as const;
export const SUPERTONIC_LANGUAGES = [
  "en", "ko", "ja", "es", "fr", "de", "pt", "ru", "ar", "hi", "it", "nl", "pl", "tr", "vi",
  "id", "sv", "da", "fi", "cs", "el", "hu", "ro", "bg", "hr", "sk", "sl", "lt", "lv", "et",
];

// --- selector scrolling ------------------------------------------------------------------------

export const SCROLL_RETRY_MS = [60, 150, 280] as const;
export const OPEN_EXTRA_RETRY_MS = 420;

export function scrollParentOf(element: HTMLElement | null): HTMLElement | null {
  for (let node = element?.parentElement ?? null; node; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (/(auto|scroll)/.test(style.overflowY) && node.scrollHeight > node.clientHeight) return node;
  }
  return (document.scrollingElement as HTMLElement | null) ?? null;
}

// Opening a grid brings its selector 16 px under the top of the scrolling container; closing
// returns to where the user was. Applied on the next frame and again while the layout settles.
export function scrollForGrid(element: HTMLElement | null, opening: boolean, saved: { top: number | null }): void {
  const container = scrollParentOf(element);
  if (!container || !element) return;
  let target: number;
  if (opening) {
    saved.top = container.scrollTop;
    target = container.scrollTop + element.getBoundingClientRect().top - container.getBoundingClientRect().top - 16;
  } else {
    if (saved.top === null) return;
    target = saved.top;
    saved.top = null;
  }
  const apply = () => container.scrollTo({ top: Math.max(0, target) });
  requestAnimationFrame(apply);
  for (const ms of opening ? [...SCROLL_RETRY_MS, OPEN_EXTRA_RETRY_MS] : SCROLL_RETRY_MS) setTimeout(apply, ms);
}

const DIGEST = /^[0-9a-f]{64}$/;
const ADDRESS = /^https?:\/\//;

// Whether the build can download the model: every file it fetches (the artifacts and each voice
// with a file, an address, a size and a digest field) has an address on a host and a pinned
// digest. Otherwise the download would be refused before any request.
export function isTtsModelDownloadable(model: Pick<TtsModel, "artifacts" | "voices">): boolean {
  const files: TtsFileInfo[] = [...(model.artifacts ?? [])];
  for (const voice of model.voices ?? []) {
    if (voice.file && voice.url && voice.sizeBytes && voice.sha256 != null) files.push(voice);
  }
  return files.every((file) => ADDRESS.test(file.url ?? "") && DIGEST.test(file.sha256 ?? ""));
}
