// The soundboard's data as the page keeps it between visits: one snapshot for the window, the
// prefetch the root starts after the splash, and the full load the screen runs. Loading always
// ends by asking the native side to decode every sound ahead of its first press.

import { LEGACY_HOTKEYS_KEY, readLegacyHotkeys } from "../shell/shortcuts";
import {
  type Bindings,
  type CommunityPackStatus,
  EMPTY_VIEW,
  type RemovedSounds,
  type SoundboardView,
  normaliseRemoved,
  normaliseView,
  resolveSoundIcon,
} from "./soundboardRules";

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export interface SoundboardSnapshot {
  view: SoundboardView;
  bindings: Bindings;
  removed: RemovedSounds;
  communityStatus: CommunityPackStatus | null;
}

export const EMPTY_SNAPSHOT: SoundboardSnapshot = {
  view: EMPTY_VIEW,
  bindings: {},
  removed: { trash: [], hiddenBundledSounds: [] },
  communityStatus: null,
};

let snapshot: SoundboardSnapshot | null = null;
let prefetching: Promise<SoundboardSnapshot> | null = null;

export function currentSnapshot(): SoundboardSnapshot | null {
  return snapshot;
}

export function storeSnapshot(next: SoundboardSnapshot): void {
  snapshot = next;
}

export function updateSnapshot(change: Partial<SoundboardSnapshot>): void {
  snapshot = { ...(snapshot ?? EMPTY_SNAPSHOT), ...change };
}

export function forgetSnapshotForTesting(): void {
  snapshot = null;
  prefetching = null;
}

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

// The bindings, carrying over hotkeys older pages kept in local storage; the stored copy is
// removed only once the native side has taken it, so a failed import is tried again next time.
export async function loadBindings(invoke: Invoke, storage: Storage | undefined = pageStorage()): Promise<Bindings> {
  const legacy = readLegacyHotkeys(storage);
  if (Object.keys(legacy).length === 0) return ((await invoke<Bindings>("sb_get_bindings")) ?? {}) as Bindings;
  const bindings = ((await invoke<Bindings>("sb_import_legacy_bindings", { bindings: legacy })) ?? {}) as Bindings;
  try {
    storage?.removeItem(LEGACY_HOTKEYS_KEY);
  } catch {
    // the next load imports the same hotkeys again, which changes nothing
  }
  return bindings;
}

function warmUp(invoke: Invoke): void {
  invoke("sb_warmup_sounds").catch(() => undefined);
}

function decodeIcons(view: SoundboardView): void {
  if (typeof Image === "undefined") return;
  for (const sound of view.sounds) {
    const icon = resolveSoundIcon(sound);
    if (!icon) continue;
    const image = new Image();
    image.src = icon.src;
    image.decode?.().catch(() => undefined);
  }
}

// Started by the root once the splash has completed; a later call returns the same answer.
export function prefetchSoundboard(invoke: Invoke, storage?: Storage): Promise<SoundboardSnapshot> {
  if (snapshot) {
    warmUp(invoke);
    return Promise.resolve(snapshot);
  }
  if (prefetching) return prefetching;
  prefetching = (async () => {
    try {
      const view = normaliseView(await invoke("sb_get_soundboard_view"));
      const bindings = await loadBindings(invoke, storage ?? pageStorage());
      const removed = normaliseRemoved(await invoke("sb_get_removed_sounds"));
      const communityStatus = await invoke<CommunityPackStatus>("sb_get_community_pack_status").catch(() => null);
      const read: SoundboardSnapshot = { view, bindings, removed, communityStatus: communityStatus ?? null };
      snapshot = read;
      decodeIcons(view);
      warmUp(invoke);
      return read;
    } finally {
      prefetching = null;
    }
  })();
  return prefetching;
}

export interface FullLoad extends SoundboardSnapshot {
  shortcutErrors: string[];
}

// The screen's full load; any failure rejects and the caller keeps what it showed.
export async function fullLoad(invoke: Invoke, storage?: Storage): Promise<FullLoad> {
  const view = normaliseView(await invoke("sb_get_soundboard_view"));
  const bindings = await loadBindings(invoke, storage ?? pageStorage());
  const errors = await invoke<unknown>("sb_get_shortcut_errors");
  const [removed, communityStatus] = await Promise.all([
    invoke("sb_get_removed_sounds").then(normaliseRemoved),
    invoke<CommunityPackStatus>("sb_get_community_pack_status").catch(() => null),
  ]);
  const loaded: FullLoad = {
    view,
    bindings,
    removed,
    communityStatus: communityStatus ?? null,
    shortcutErrors: Array.isArray(errors) ? errors.filter((e): e is string => typeof e === "string") : [],
  };
  snapshot = { view, bindings, removed, communityStatus: loaded.communityStatus };
  warmUp(invoke);
  return loaded;
}
