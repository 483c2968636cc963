// The song of a graph voice: which songs its Song knob holds, the new-song form and its labels.

import type { GraphDocument } from "./graphRules";
import { labelSlug } from "./graphRules";

export interface SongSummary {
  id: string;
  title: string;
  bundled: boolean;
  style?: string;
  origin?: string;
  melody?: string;
  licence?: string;
}

export interface SongEditorOptions {
  progressions: Array<[string, string]>;
  arps: Array<[string, string]>;
  basses: Array<[string, string]>;
  drums: Array<[string, string]>;
  layers: string[];
  timbres: string[];
}

export interface DocumentSongs {
  songs: string[];
  start: number;
  hasSongSource: boolean;
}

// The song source of a document: its list of song ids and the index of the starting song.
export function documentSongs(document: GraphDocument | null): DocumentSongs {
  const node = document?.graph?.nodes?.find((entry) => entry.kind === "source" && entry.type === "song");
  if (!node) return { songs: [], start: 0, hasSongSource: false };
  const raw = node.params?.songs;
  const songs = Array.isArray(raw) ? raw.filter((id): id is string => typeof id === "string") : [];
  const index = Math.round(Number(node.params?.song));
  const start = songs.length === 0 || !Number.isFinite(index) ? 0 : Math.min(songs.length - 1, Math.max(0, index));
  return { songs, start, hasSongSource: true };
}

export function hasSong(document: GraphDocument | null): boolean {
  const found = documentSongs(document);
  return found.hasSongSource || found.songs.length > 0;
}

export function startingTitle(found: DocumentSongs, list: readonly SongSummary[]): string {
  const id = found.songs[found.start];
  if (id === undefined) return "—";
  return list.find((song) => song.id === id)?.title ?? id;
}

export function sortedSongs(list: readonly SongSummary[]): SongSummary[] {
  return [...list.filter((song) => song.bundled), ...list.filter((song) => !song.bundled)];
}

export type SongBadge = { text: string } | { key: string };
export function songBadge(song: SongSummary): SongBadge {
  if (song.bundled) return { text: song.style ?? "" };
  if (song.origin === "midi_import") return { text: "MIDI" };
  return { key: "songPanel.badgeMine" };
}

export function songTooltip(song: SongSummary): string {
  return [song.melody, song.licence].filter(Boolean).join(" · ");
}

export const optionKey = labelSlug;

export function readTempo(entry: string): number {
  const value = Number(entry);
  const tempo = entry.trim() === "" || !Number.isFinite(value) ? 110 : value;
  return Math.min(240, Math.max(40, tempo));
}

export interface SongForm {
  title: string;
  key: string;
  scale: "major" | "minor";
  tempo: number;
  chords: string;
  arp: string;
  bass: string;
  drums: string;
  melody: string;
  timbres: string[];
}

export const SONG_KEYS = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

export function defaultSongForm(title: string): SongForm {
  return {
    title,
    key: "A",
    scale: "minor",
    tempo: 110,
    chords: "i VI III VII",
    arp: "up-16",
    bass: "root-8",
    drums: "basic",
    melody: "",
    timbres: ["", "", "", "", ""],
  };
}

export function canCreate(form: SongForm, busy: boolean): boolean {
  return !busy && form.chords.trim() !== "";
}

export function songSpec(form: SongForm) {
  return {
    title: form.title,
    key: form.key,
    scale: form.scale,
    tempoBpm: form.tempo,
    progression: form.chords,
    arp: form.arp,
    bass: form.bass,
    drums: form.drums,
    melody: form.melody,
    timbres: form.timbres,
  };
}

// The arguments of create_song: the form's song under the command's argument name.
export function createSongArgs(form: SongForm) {
  return { spec: songSpec(form) };
}
