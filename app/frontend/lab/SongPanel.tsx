// The song card of the graph lab: the starting song, the song library, MIDI import and a small
// form for a new song.

import { useEffect, useState } from "react";
import { errorText } from "../shell/errors";
import { translate as t } from "../shell/localization";
import type { GraphDocument } from "./graphRules";
import {
  SONG_KEYS,
  type SongEditorOptions,
  type SongForm,
  type SongSummary,
  canCreate,
  createSongArgs,
  defaultSongForm,
  documentSongs,
  optionKey,
  readTempo,
  songBadge,
  songTooltip,
  sortedSongs,
  startingTitle,
} from "./songRules";

export interface SongPanelProps {
  document: GraphDocument;
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  onDocument: (document: GraphDocument) => void;
  onError: (text: string) => void;
  onSuccess: (text: string) => void;
}

// The song's document after `graph_document_use_song`; the document changes only on success.
export async function applySong(props: SongPanelProps, document: GraphDocument, songId: string): Promise<boolean> {
  try {
    const next = (await props.invoke("graph_document_use_song", { document, songId })) as GraphDocument;
    props.onDocument(next);
    return true;
  } catch (error) {
    props.onError(t("songPanel.useFailed", { error: errorText(error) }));
    return false;
  }
}

const optionLabel = (group: string, value: string, native: string) => t(`songPanel.${group}.${optionKey(value)}`, native);

export function SongPanel(props: SongPanelProps) {
  const [songs, setSongs] = useState<SongSummary[]>([]);
  const [options, setOptions] = useState<SongEditorOptions | null>(null);
  const [busy, setBusy] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState<SongForm>(() => defaultSongForm(t("songPanel.defaultTitle")));
  const [tempoText, setTempoText] = useState("110");

  const reload = async () => {
    try {
      const list = (await props.invoke("list_songs")) as SongSummary[];
      setSongs(Array.isArray(list) ? list : []);
    } catch (error) {
      props.onError(t("songPanel.listFailed", { error: errorText(error) }));
    }
  };
  useEffect(() => {
    void reload();
    props.invoke("song_editor_options").then(
      (read) => setOptions(read as SongEditorOptions),
      () => setOptions(null),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const withBusy = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };
  const use = (id: string) => withBusy(async () => void (await applySong(props, props.document, id)));

  const importMidi = async () => {
    let path: unknown;
    try {
      path = await props.invoke("plugin:dialog|open", { options: { multiple: false, filters: [{ name: "MIDI", extensions: ["mid", "midi"] }] } });
    } catch (error) {
      props.onError(errorText(error));
      return;
    }
    if (typeof path !== "string" || !path) return;
    await withBusy(async () => {
      try {
        const song = (await props.invoke("import_midi_song", { path })) as SongSummary;
        await reload();
        props.onSuccess(t("songPanel.imported", { title: song.title }));
        await applySong(props, props.document, song.id);
      } catch (error) {
        props.onError(t("songPanel.importFailed", { error: errorText(error) }));
      }
    });
  };

  const create = () =>
    withBusy(async () => {
      try {
        const song = (await props.invoke("create_song", createSongArgs(form))) as SongSummary;
        await reload();
        setFormOpen(false);
        props.onSuccess(t("songPanel.created", { title: song.title }));
        await applySong(props, props.document, song.id);
      } catch (error) {
        props.onError(t("songPanel.createFailed", { error: errorText(error) }));
      }
    });

  const remove = (id: string) =>
    withBusy(async () => {
      try {
        await props.invoke("delete_song", { id });
        await reload();
      } catch (error) {
        props.onError(t("songPanel.deleteFailed", { error: errorText(error) }));
      }
    });

  const found = documentSongs(props.document);
  const startId = found.songs[found.start];
  const patch = (next: Partial<SongForm>) => setForm((old) => ({ ...old, ...next }));
  const select = (label: string, value: string, list: Array<[string, string]>, group: string, change: (value: string) => void) => (
    <label className="field">
      <span>{label}</span>
      <select value={value} disabled={busy} onChange={(event) => change(event.target.value)}>
        {list.map(([option, native]) => (
          <option key={option} value={option}>
            {optionLabel(group, option, native)}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <section className="settings-card graph-card song-panel">
      <h3>{t("songPanel.title")}</h3>
      <p className="hint">{t("songPanel.description")}</p>
      <p>
        {t("songPanel.startsWith")} <strong>{startingTitle(found, songs)}</strong>
        {found.songs.length > 1 ? ` · ${t("songPanel.songsOnKnob", { total: String(found.songs.length) })}` : null}
      </p>
      <div className="song-list">
        {sortedSongs(songs).map((song) => {
          const badge = songBadge(song);
          return (
            <div key={song.id} className="song-row">
              <button type="button" className="btn btn-sm" data-active={song.id === startId ? "true" : undefined} title={songTooltip(song)} disabled={busy} onClick={() => void use(song.id)}>
                {song.title}
              </button>
              <span className="badge">{"key" in badge ? t(badge.key) : badge.text}</span>
              {!song.bundled ? (
                <button type="button" className="btn btn-sm" aria-label={t("songPanel.deleteSong", { title: song.title })} disabled={busy} onClick={() => void remove(song.id)}>
                  ×
                </button>
              ) : null}
            </div>
          );
        })}
      </div>
      <div className="graph-actions">
        <button type="button" className="btn btn-sm" disabled={busy} onClick={() => void importMidi()}>
          {t("songPanel.importMidi")}
        </button>
        <button type="button" className="btn btn-sm" disabled={busy} aria-expanded={formOpen} onClick={() => setFormOpen((open) => !open)}>
          {t("songPanel.newSong")}
        </button>
      </div>
      <p className="hint">{t("songPanel.rightsNote")}</p>
      {formOpen && options ? (
        <div className="song-form">
          <label className="field">
            <span>{t("songPanel.songTitle")}</span>
            <input value={form.title} maxLength={64} disabled={busy} onChange={(event) => patch({ title: event.target.value })} />
          </label>
          <label className="field">
            <span>{t("songPanel.key")}</span>
            <select value={form.key} disabled={busy} onChange={(event) => patch({ key: event.target.value })}>
              {SONG_KEYS.map((key) => (
                <option key={key} value={key}>
                  {key}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            <span>{t("songPanel.scale")}</span>
            <select value={form.scale} disabled={busy} onChange={(event) => patch({ scale: event.target.value as SongForm["scale"] })}>
              <option value="major">{t("songPanel.major")}</option>
              <option value="minor">{t("songPanel.minor")}</option>
            </select>
          </label>
          <label className="field">
            <span>{t("songPanel.tempo")}</span>
            <input
              type="number"
              min={40}
              max={240}
              value={tempoText}
              disabled={busy}
              onChange={(event) => {
                setTempoText(event.target.value);
                patch({ tempo: readTempo(event.target.value) });
              }}
              onBlur={() => setTempoText(String(form.tempo))}
            />
          </label>
          <label className="field">
            <span>{t("songPanel.chords")}</span>
            <input value={form.chords} maxLength={300} disabled={busy} onChange={(event) => patch({ chords: event.target.value })} />
          </label>
          <label className="field">
            <span>{t("songPanel.commonProgressions")}</span>
            <select value="" disabled={busy} onChange={(event) => event.target.value && patch({ chords: event.target.value })}>
              <option value="">{t("songPanel.choose")}</option>
              {options.progressions.map(([value, native]) => (
                <option key={value} value={value}>
                  {optionLabel("progression", value, native)}
                </option>
              ))}
            </select>
          </label>
          {select(t("songPanel.arpeggio"), form.arp, options.arps, "arp", (arp) => patch({ arp }))}
          {select(t("songPanel.bass"), form.bass, options.basses, "bassPattern", (bass) => patch({ bass }))}
          {select(t("songPanel.drums"), form.drums, options.drums, "drumPattern", (drums) => patch({ drums }))}
          {options.layers.map((layer, at) => (
            <label className="field" key={layer}>
              <span>{t(`songPanel.layerSound.${layer}`, `${layer} sound`)}</span>
              <select
                value={form.timbres[at] ?? ""}
                disabled={busy}
                onChange={(event) => patch({ timbres: form.timbres.map((old, index) => (index === at ? event.target.value : old)) })}
              >
                <option value="">{t("songPanel.defaultSound")}</option>
                {options.timbres.map((timbre) => (
                  <option key={timbre} value={timbre}>
                    {t(`songPanel.timbre.${timbre}`, timbre)}
                  </option>
                ))}
              </select>
            </label>
          ))}
          <label className="field">
            <span>{t("songPanel.melody")}</span>
            <input value={form.melody} maxLength={2000} disabled={busy} onChange={(event) => patch({ melody: event.target.value })} />
          </label>
          <button type="button" className="btn btn-primary" disabled={!canCreate(form, busy)} onClick={() => void create()}>
            {t("songPanel.createAndUse")}
          </button>
        </div>
      ) : null}
    </section>
  );
}
