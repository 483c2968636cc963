// Situations on the soundboard: the controller that places them on boards and plays them, the
// basic situation's tile with its intro and editor, the other tiles, the pool panel, the builder of
// custom situations and the catalogue of the outside soundboard site with its import runner.

import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ShortcutButton } from "../controls/ShortcutButton";
import { translateGiven } from "../locales/givenTexts";
import { buildSettings } from "../shell/buildSettings";
import { errorText, shownErrorText } from "../shell/errors";
import { translate } from "../shell/localization";
import { useNativeEvent } from "../shell/nativeClient";
import {
  BASIC_INTRO_KEY,
  BASIC_MAX_SOUNDS,
  COUNTRIES,
  COUNTRY_KEY,
  DEFAULT_MAX_SOUNDS,
  PLACEMENTS_KEY,
  type Placements,
  SITUATION_ART,
  SITUATION_ICONS,
  type Situation,
  type SituationsView,
  addTarget,
  addToBoard,
  artSources,
  boardSituations,
  importRoomShortage,
  moveOnBoard,
  normaliseSituations,
  readPlacements,
  removeFromBoard,
  situationMatches,
  sourceCountry,
  transferPlacements,
} from "./situationRules";
import { ALL_BOARD, type Board, type Sound } from "./soundboardRules";
import { SoundIconView } from "./SoundIconView";
import type { Invoke } from "./soundboardStore";

export interface PlaybackPayload {
  situationId?: string;
  sessionId: string;
  soundId: string;
  phase: "started" | "completed" | "stopped" | "failed";
  durationMs?: number;
  // The routes that failed: "default_output" (the speakers or headphones) and "virtual_cable".
  failureRoutes?: string[];
}

const LIBRARY_CHANGED = "soundboard-library-changed";
const raiseLibraryChanged = () => window.dispatchEvent(new Event(LIBRARY_CHANGED));
const AUDIO_FILTER = { name: "Audio", extensions: ["mp3", "wav", "ogg", "flac"] };

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

// A bundled situation's name in the current language, and the Basic situation's while it keeps
// the name it ships with; a name the user wrote stays as written.
export function displayName(situation: Situation): string {
  if (situation.basic) return translateGiven("soundboardPro.basicSituationName", situation.name);
  if (situation.custom) return situation.name;
  return translate(`soundboardPro.padNames.${situation.slug}`, situation.name);
}

// A bundled situation's description in the current language; one the user wrote stays as written.
export function displayDescription(situation: Situation): string {
  if (situation.custom && !situation.basic) return situation.description;
  return translateGiven(`soundboardPro.padDescriptions.${situation.slug}`, situation.description);
}

function maxSounds(situation: Situation | null): number {
  if (!situation) return DEFAULT_MAX_SOUNDS;
  return situation.maxSounds ?? (situation.basic ? BASIC_MAX_SOUNDS : DEFAULT_MAX_SOUNDS);
}

type Drawer =
  | { kind: "catalogue"; openedOn: string }
  | { kind: "builder"; situation: Situation | null }
  | { kind: "pool"; situationId: string };

export interface SituationController {
  invoke: Invoke;
  view: SituationsView | null;
  board: string;
  sounds: Sound[];
  tiles: Situation[];
  basic: Situation | null;
  basicShown: boolean;
  shownCount: number;
  playableIds: string[];
  playingRequest: string | null;
  playback: Record<string, PlaybackPayload>;
  countOnBoard: (boardId: string) => number;
  play: (id: string) => Promise<{ soundId?: string } | null>;
  stop: (id: string) => void;
  openPool: (id: string) => void;
  openBuilder: (situation: Situation | null) => void;
  openCatalogue: () => void;
  refresh: () => void;
  transferPlacements: (deleted: string, destination: string) => void;
  feedback: ReactNode;
  drawer: ReactNode;
}

export interface SituationControllerOptions {
  invoke: Invoke;
  board: string;
  boards: Board[];
  search: string;
  sounds: Sound[];
  playback: Record<string, PlaybackPayload>;
  selectBoard: (id: string) => void;
}

export function useSituationController(options: SituationControllerOptions): SituationController {
  const { invoke, board, boards, search, sounds, playback, selectBoard } = options;
  const [view, setView] = useState<SituationsView | null>(null);
  const [placements, setPlacements] = useState<Placements | null>(null);
  const [feedback, setFeedback] = useState<string | null>(null);
  const [drawer, setDrawer] = useState<Drawer | null>(null);
  const [playingRequest, setPlayingRequest] = useState<string | null>(null);
  const counter = useRef(0);
  const returnFocus = useRef<HTMLElement | null>(null);

  const load = useCallback(async () => {
    const ticket = ++counter.current;
    try {
      const read = normaliseSituations(await invoke("sb_get_situations"));
      if (ticket !== counter.current) return;
      setView(read);
      setPlacements((old) => old ?? readPlacements(storage(), read));
    } catch (error) {
      if (ticket === counter.current) setFeedback(errorText(error));
    }
  }, [invoke]);

  useEffect(() => {
    void load();
    const changed = () => void load();
    window.addEventListener(LIBRARY_CHANGED, changed);
    return () => window.removeEventListener(LIBRARY_CHANGED, changed);
  }, [load]);

  const writePlacements = (next: Placements) => {
    setPlacements(next);
    try {
      storage()?.setItem(PLACEMENTS_KEY, JSON.stringify(next));
    } catch {
      setFeedback(translate("soundboardPro.layoutNotSaved"));
    }
  };

  const all = view ?? { situations: [] };
  const placed = placements ?? {};
  const onBoard = boardSituations(all, placed, board);
  const kept = onBoard.filter((s) => situationMatches(s, displayName(s), search));
  const tiles = kept.filter((s) => !s.basic);
  const basic = all.situations.find((s) => s.basic) ?? null;
  const basicShown = !search || !basic || situationMatches(basic, basic.name, search);
  const playableIds = kept.filter((s) => s.playableSoundIds.length > 0).map((s) => s.id);

  const play = async (id: string) => {
    const situation = all.situations.find((s) => s.id === id);
    if (situation && situation.playableSoundIds.length === 0) {
      setDrawer({ kind: "pool", situationId: id });
      return null;
    }
    if (playingRequest) return null;
    setPlayingRequest(id);
    try {
      return (await invoke<{ soundId?: string }>("sb_play_situation", { situationId: id })) ?? null;
    } catch (error) {
      setFeedback(errorText(error));
      return null;
    } finally {
      setPlayingRequest(null);
    }
  };

  const boardIds = boards.map((b) => b.id);
  const placeSituation = (openedOn: string, id: string) => {
    const target = addTarget(openedOn, boardIds);
    writePlacements(addToBoard(placed, target, id));
    selectBoard(target);
    setDrawer({ kind: "pool", situationId: id });
  };

  const closeDrawer = () => {
    setDrawer(null);
    returnFocus.current?.focus({ preventScroll: true });
  };

  const controller: SituationController = {
    invoke,
    view,
    board,
    sounds,
    tiles,
    basic,
    basicShown,
    shownCount: kept.length,
    playableIds,
    playingRequest,
    playback,
    countOnBoard: (id) => boardSituations(all, placed, id).filter((s) => !s.basic).length,
    play,
    stop: (id) => {
      invoke("sb_stop_situation", { situationId: id }).catch((error) => setFeedback(errorText(error)));
    },
    openPool: (id) => setDrawer({ kind: "pool", situationId: id }),
    openBuilder: (situation) => setDrawer({ kind: "builder", situation }),
    openCatalogue: () => {
      returnFocus.current = document.activeElement as HTMLElement | null;
      setFeedback(null);
      setDrawer({ kind: "catalogue", openedOn: board });
    },
    refresh: () => void load(),
    transferPlacements: (deleted, destination) => writePlacements(transferPlacements(placed, deleted, destination)),
    feedback: feedback ? (
      <div className="situation-feedback" role="alert">
        {feedback}
        <button type="button" className="btn btn-sm" onClick={() => setFeedback(null)}>
          {translate("soundboardPro.dismissError")}
        </button>
      </div>
    ) : null,
    drawer: null,
  };

  const poolSituation = drawer?.kind === "pool" ? all.situations.find((s) => s.id === drawer.situationId) ?? null : null;
  const afterSave = (nextView: SituationsView, id: string, openedOn: string) => {
    setView(normaliseSituations(nextView));
    const saved = normaliseSituations(nextView).situations.find((s) => s.id === id);
    if (saved && !saved.basic) placeSituation(openedOn, id);
    else setDrawer(null);
    raiseLibraryChanged();
  };

  if (drawer?.kind === "catalogue") {
    controller.drawer = (
      <CataloguePanel
        controller={controller}
        placed={placed[board === ALL_BOARD ? "board-default" : board] ?? []}
        onClose={closeDrawer}
        onAdd={(id) => placeSituation(drawer.openedOn, id)}
        onImported={(nextView, id) => {
          setView(normaliseSituations(nextView));
          placeSituation(drawer.openedOn, id);
          raiseLibraryChanged();
        }}
        onCreate={() => setDrawer({ kind: "builder", situation: null })}
      />
    );
  } else if (drawer?.kind === "builder") {
    controller.drawer = (
      <div className="drawer" role="dialog" aria-modal="true" aria-label={translate("soundboardPro.createSituation")}>
        <SituationBuilder
          invoke={invoke}
          situation={drawer.situation}
          sounds={sounds}
          onCancel={() => setDrawer(null)}
          onSaved={(nextView, id) => afterSave(nextView, id, board)}
        />
      </div>
    );
  } else if (drawer?.kind === "pool" && poolSituation) {
    const list = placed[board] ?? [];
    controller.drawer = (
      <PoolPanel
        invoke={invoke}
        situation={poolSituation}
        sounds={sounds}
        board={board}
        onBoard={board === ALL_BOARD || poolSituation.basic || list.includes(poolSituation.id)}
        onClose={() => setDrawer(null)}
        onViewChanged={(nextView) => setView(normaliseSituations(nextView))}
        onAdd={() => placeSituation(board, poolSituation.id)}
        onMove={(step) => writePlacements(moveOnBoard(placed, board, poolSituation.id, step))}
        onRemove={() => {
          writePlacements(removeFromBoard(placed, board, poolSituation.id));
          setDrawer(null);
        }}
        onEditDetails={() => setDrawer({ kind: "builder", situation: poolSituation })}
        onImported={() => {
          raiseLibraryChanged();
        }}
      />
    );
  }
  return controller;
}

function SituationArt({ situation, size }: { situation: Pick<Situation, "image" | "slug" | "icon">; size: number }) {
  const sources = useMemo(() => artSources(situation), [situation]);
  const [index, setIndex] = useState(0);
  useEffect(() => setIndex(0), [sources]);
  const custom = situation.icon ? SITUATION_ICONS[situation.icon] : undefined;
  if (custom) {
    return (
      <span className="situation-art situation-art--icon" style={{ width: size, height: size, fontSize: Math.round(size * 0.6) }} aria-hidden="true">
        {custom}
      </span>
    );
  }
  if (index >= sources.length) {
    return (
      <span className="situation-art situation-art--glyph" style={{ width: size, height: size }} aria-hidden="true">
        ⇄
      </span>
    );
  }
  const position = SITUATION_ART[situation.slug]?.position ?? "50% 50%";
  return (
    <img
      className="situation-art"
      src={sources[index]}
      alt=""
      width={size}
      height={size}
      style={{ objectPosition: position }}
      decoding="async"
      draggable={false}
      onError={() => setIndex((old) => old + 1)}
    />
  );
}

function playingEntry(playback: Record<string, PlaybackPayload>, id: string): PlaybackPayload | null {
  let last: PlaybackPayload | null = null;
  for (const entry of Object.values(playback)) if (entry.situationId === id) last = entry;
  return last;
}

function PoolHint({ situation }: { situation: Situation }) {
  return (
    <span className="situation-pool-hint">
      ⇄ {translate("soundboardPro.poolCount", { total: situation.playableSoundIds.length })}
    </span>
  );
}

export function SituationTile({ controller, situation }: { controller: SituationController; situation: Situation }) {
  const name = displayName(situation);
  const entry = playingEntry(controller.playback, situation.id);
  return (
    <div className={`situation-tile${entry ? " situation-tile--playing" : ""}`} data-situation-id={situation.id}>
      <button
        type="button"
        className="situation-tile-play"
        aria-label={translate("soundboardPro.playLabel", { name })}
        title={displayDescription(situation)}
        disabled={controller.playingRequest === situation.id}
        onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && event.repeat && event.preventDefault()}
        onClick={() => void controller.play(situation.id)}
      >
        <SituationArt situation={situation} size={44} />
        <span className="situation-tile-name">{name}</span>
        <PoolHint situation={situation} />
      </button>
      {entry ? (
        <>
          <span key={entry.sessionId} className="sound-tile-progress" style={{ animationDuration: `${entry.durationMs ?? 2500}ms` }} />
          <button type="button" className="sound-tile-stop" aria-label={translate("soundboardPro.stopSituation", { name })} onClick={() => controller.stop(situation.id)}>
            ■
          </button>
        </>
      ) : null}
      <button type="button" className="sound-tile-edit" aria-label={translate("soundboardPro.editLabel")} onClick={() => controller.openPool(situation.id)}>
        ✎
      </button>
    </div>
  );
}

export function BasicSituationTile({ controller, active, layout }: { controller: SituationController; active: boolean; layout: "basic" | "pro" }) {
  const { invoke } = controller;
  const [basic, setBasic] = useState<Situation | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [announce, setAnnounce] = useState("");
  const [intro, setIntro] = useState(false);
  const [editor, setEditor] = useState(false);
  const counter = useRef(0);
  const introChecked = useRef(false);

  const load = useCallback(async () => {
    const ticket = ++counter.current;
    try {
      const read = normaliseSituations(await invoke("sb_get_situations"));
      if (ticket !== counter.current) return;
      setBasic(read.situations.find((s) => s.basic) ?? null);
      setError(null);
    } catch (failure) {
      if (ticket === counter.current) setError(shownErrorText(failure));
    }
  }, [invoke]);
  useEffect(() => void load(), [load, controller.sounds]);

  useEffect(() => {
    if (!active || !basic || introChecked.current) return;
    introChecked.current = true;
    try {
      if (storage()?.getItem(BASIC_INTRO_KEY)) return;
    } catch {
      return;
    }
    setIntro(true);
  }, [active, basic]);

  // Leaving the screen while the intro shows counts as closing it.
  useEffect(() => {
    if (!intro) return undefined;
    return () => {
      try {
        storage()?.setItem(BASIC_INTRO_KEY, "seen");
      } catch {
        // the intro shows again next time
      }
    };
  }, [intro]);

  const closeIntro = () => {
    setIntro(false);
    try {
      storage()?.setItem(BASIC_INTRO_KEY, "seen");
    } catch {
      // the intro shows again next time
    }
  };

  const press = async () => {
    if (!basic) return;
    if (basic.playableSoundIds.length === 0) {
      setEditor(true);
      return;
    }
    const reply = await controller.play(basic.id);
    const sound = controller.sounds.find((s) => s.id === reply?.soundId);
    if (sound) setAnnounce(sound.name);
  };

  if (error) {
    return (
      <div className="situation-tile situation-tile--basic" role="alert">
        {error}
        <button type="button" className="btn btn-sm" onClick={() => void load()}>
          {translate("soundboard.refresh")}
        </button>
      </div>
    );
  }
  const name = basic ? displayName(basic) : translate("soundboard.loading");
  const entry = basic ? playingEntry(controller.playback, basic.id) : null;
  const artSize = layout === "pro" ? 64 : 44;
  const art = basic ?? { slug: "gaming-fail", icon: "", image: undefined };
  return (
    <div className={`situation-tile situation-tile--basic${entry ? " situation-tile--playing" : ""}`} data-situation-id={basic?.id}>
      <button
        type="button"
        className="situation-tile-play"
        aria-label={translate("soundboardPro.playLabel", { name })}
        title={basic ? displayDescription(basic) : undefined}
        disabled={!basic || controller.playingRequest === basic.id}
        onKeyDown={(event) => (event.key === "Enter" || event.key === " ") && event.repeat && event.preventDefault()}
        onClick={() => void press()}
      >
        <SituationArt situation={art} size={artSize} />
        <span className="situation-tile-name">{name}</span>
        {basic ? <PoolHint situation={basic} /> : null}
      </button>
      <span className="visually-hidden" role="status">
        {announce}
      </span>
      {entry && basic ? (
        <>
          <span key={entry.sessionId} className="sound-tile-progress" style={{ animationDuration: `${entry.durationMs ?? 2500}ms` }} />
          <button type="button" className="sound-tile-stop" aria-label={translate("soundboardPro.stopSituation", { name })} onClick={() => controller.stop(basic.id)}>
            ■
          </button>
        </>
      ) : (
        <button type="button" className="situation-info" aria-label={translate("soundboardPro.aboutSlots")} title={translate("soundboardPro.aboutSlots")} onClick={() => setIntro(true)}>
          i
        </button>
      )}
      <button type="button" className="sound-tile-edit" aria-label={translate("soundboardPro.editLabel")} disabled={!basic} onClick={() => setEditor(true)}>
        ✎
      </button>
      {intro && basic ? (
        <ModalFrame label={translate("soundboardPro.situationSlot")} onClose={closeIntro} overMain>
          <p className="kicker">{translate("soundboardPro.situationSlot")}</p>
          <div className="situation-intro-art">
            <SituationArt situation={basic} size={64} />
            <strong>{name}</strong>
            <PoolHint situation={basic} />
          </div>
          <h3>{translate("soundboardPro.slotIntroTitle")}</h3>
          <p>{translate("soundboardPro.slotIntroBody")}</p>
          <p>{translate("soundboardPro.slotCustomize", { max: basic.maxSounds ?? BASIC_MAX_SOUNDS })}</p>
          <div className="dialog-actions">
            <button
              type="button"
              className="btn btn-primary"
              onClick={() => {
                closeIntro();
                void press();
              }}
            >
              {translate("soundboardPro.trySituation")}
            </button>
            <button type="button" className="btn" onClick={closeIntro}>
              {translate("soundboardPro.gotIt")}
            </button>
          </div>
        </ModalFrame>
      ) : null}
      {editor && basic ? (
        <ModalFrame label={translate("soundboardPro.editLabel")} onClose={() => setEditor(false)}>
          <SituationBuilder
            invoke={invoke}
            situation={basic}
            sounds={controller.sounds}
            onCancel={() => setEditor(false)}
            onSaved={(nextView, id) => {
              setBasic(normaliseSituations(nextView).situations.find((s) => s.id === id) ?? basic);
              setEditor(false);
              raiseLibraryChanged();
            }}
          />
        </ModalFrame>
      ) : null}
    </div>
  );
}

// `overMain`: covers the main column only, so the sidebar and the status bar stay usable (the intro
// opens by itself and must not hold the user on this screen).
function ModalFrame({ label, onClose, children, busy, overMain }: { label: string; onClose: () => void; children: ReactNode; busy?: boolean; overMain?: boolean }) {
  const before = useRef<HTMLElement | null>(typeof document === "undefined" ? null : (document.activeElement as HTMLElement | null));
  useEffect(() => {
    const back = before.current;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || busy) return;
      if ((event.target as HTMLElement | null)?.dataset?.recording === "true") return;
      event.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      back?.focus?.({ preventScroll: true });
    };
  }, [busy, onClose]);
  return (
    <div className={overMain ? "modal-backdrop modal-backdrop--main" : "modal-backdrop"} role="presentation">
      <div className="modal soundboard-dialog" role="dialog" aria-modal={overMain ? undefined : "true"} aria-label={label}>
        {children}
      </div>
    </div>
  );
}

interface SoundListProps {
  invoke: Invoke;
  sounds: Sound[];
  selected: string[];
  setSelected: (ids: string[]) => void;
  max: number;
  disabled: boolean;
  query: string;
  onlySelected?: boolean;
  sourceIds?: string[];
}

function SoundChoiceList({ invoke, sounds, selected, setSelected, max, disabled, query, onlySelected, sourceIds }: SoundListProps) {
  const [error, setError] = useState<string | null>(null);
  const byId = new Map(sounds.map((s) => [s.id, s]));
  const rows: Array<{ id: string; name: string; sound: Sound }> = sounds.map((s) => ({ id: s.id, name: s.name, sound: s }));
  // Ids the library does not know (the starter sounds a build without them still names) have no
  // name or sound to show: they are counted, not listed, and stay in the pool as stored.
  const unknown = selected.filter((id) => !byId.has(id)).length;
  const chosen = new Set(selected);
  const list = rows
    .filter((row) => (onlySelected ? chosen.has(row.id) : true))
    .filter((row) => !query.trim() || row.name.toLowerCase().includes(query.trim().toLowerCase()))
    .sort((a, b) => Number(chosen.has(b.id)) - Number(chosen.has(a.id)) || a.name.localeCompare(b.name));
  const site = buildSettings().soundboardSiteOrigin;
  return (
    <>
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      {unknown > 0 ? (
        <p className="settings-hint" data-testid="situation-sounds-not-in-build">
          {translate("soundboardPro.soundsNotInBuild", { number: String(unknown) })}
        </p>
      ) : null}
      <ul className="situation-sound-list">
        {list.map((row) => {
          const missing = row.sound.missing === true;
          const isChosen = chosen.has(row.id);
          return (
            <li key={row.id} className="situation-sound-row">
              <label>
                <input
                  type="checkbox"
                  checked={isChosen}
                  disabled={disabled || (!isChosen && (missing || selected.length >= max))}
                  onChange={(event) => setSelected(event.target.checked ? [...selected, row.id] : selected.filter((id) => id !== row.id))}
                />
                <SoundIconView sound={row.sound} size={28} />
                <span>{row.name}</span>
                {site && sourceIds?.includes(row.id) ? <small className="situation-credit">{new URL(site).host}</small> : null}
              </label>
              <button
                type="button"
                className="btn btn-sm"
                disabled={missing}
                aria-label={`▶ ${row.name}`}
                onClick={() => invoke("sb_play_sound", { soundId: row.id }).catch((failure) => setError(shownErrorText(failure)))}
              >
                ▶
              </button>
            </li>
          );
        })}
      </ul>
    </>
  );
}

async function chooseFiles(invoke: Invoke): Promise<string[] | null> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", { options: { multiple: true, filters: [AUDIO_FILTER] } });
  if (!chosen) return null;
  return Array.isArray(chosen) ? chosen : [chosen];
}

export interface SituationBuilderProps {
  invoke: Invoke;
  situation: Situation | null;
  sounds: Sound[];
  onCancel: () => void;
  onSaved: (view: SituationsView, id: string) => void;
}

export function SituationBuilder({ invoke, situation, sounds, onCancel, onSaved }: SituationBuilderProps) {
  const [name, setName] = useState(situation ? displayName(situation) : "");
  const [when, setWhen] = useState(situation ? displayDescription(situation) : "");
  const [icon, setIcon] = useState(situation ? situation.icon : "game");
  const [selected, setSelected] = useState<string[]>(situation?.localSoundIds ?? []);
  const [imported, setImported] = useState<Sound[]>([]);
  const [query, setQuery] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const max = maxSounds(situation);
  const library = [...sounds, ...imported.filter((s) => !sounds.some((o) => o.id === s.id))];

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && !busy && onCancel();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [busy, onCancel]);

  const importFiles = async () => {
    let files: string[] | null;
    try {
      files = await chooseFiles(invoke);
    } catch (failure) {
      setError(shownErrorText(failure));
      return;
    }
    if (!files) return;
    const room = importRoomShortage(selected.length, files.length, max);
    if (room !== null) {
      setError(translate("soundboardPro.importRoom", { count: room }));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const added: Sound[] = [];
      for (const filePath of files) {
        const reply = await invoke<{ sound: Sound }>("sb_import_situation_sound", { situationId: situation?.id ?? null, filePath });
        if (reply?.sound) added.push({ ...reply.sound, tags: reply.sound.tags ?? [] });
      }
      setImported((old) => [...old, ...added]);
      setSelected((old) => [...old, ...added.map((s) => s.id).filter((id) => !old.includes(id))]);
    } catch (failure) {
      setError(shownErrorText(failure));
    } finally {
      setBusy(false);
      raiseLibraryChanged();
    }
  };

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const command = situation?.basic ? "sb_save_basic_situation" : "sb_save_custom_situation";
      const reply = await invoke<{ view: SituationsView; situationId: string }>(command, {
        situationId: situation?.id ?? null,
        name: name.trim(),
        description: when,
        icon: icon ?? "",
        soundIds: selected,
      });
      onSaved(reply.view, reply.situationId);
    } catch (failure) {
      setError(shownErrorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const canSave = !busy && name.trim().length > 0 && selected.length >= 1 && selected.length <= max;
  return (
    <div className="situation-builder">
      <label className="field-label">
        {translate("soundboardPro.situationName")}
        <input autoFocus maxLength={80} value={name} placeholder={translate("soundboardPro.nameExample")} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field-label">
        {translate("soundboardPro.situationWhen")}
        <textarea maxLength={300} rows={2} value={when} placeholder={translate("soundboardPro.whenExample")} onChange={(e) => setWhen(e.target.value)} />
      </label>
      <div role="group" aria-label={translate("soundboardPro.chooseIcon")} className="situation-icons">
        {Object.entries(SITUATION_ICONS).map(([key, glyph]) => (
          <button key={key} type="button" className="btn btn-icon" aria-pressed={icon === key} aria-label={translate("soundboardPro.iconNamed", { name: key })} onClick={() => setIcon(key)}>
            {glyph}
          </button>
        ))}
      </div>
      <h4>
        {translate("soundboardPro.chooseYourSounds")}{" "}
        <span className="badge">
          {selected.length}/{max}
        </span>
      </h4>
      <p className="settings-hint">{translate("soundboardPro.poolLimit", { max })}</p>
      <input type="search" value={query} aria-label={translate("soundboard.searchSounds")} placeholder={translate("soundboard.searchSounds")} onChange={(e) => setQuery(e.target.value)} />
      <SoundChoiceList invoke={invoke} sounds={library} selected={selected} setSelected={setSelected} max={max} disabled={busy} query={query} />
      <button type="button" className="btn" disabled={busy} onClick={() => void importFiles()}>
        {translate("soundboardPro.importFiles")}
      </button>
      {situation ? <ShortcutButton action={{ action: "play_situation", id: situation.id }} name={displayName(situation)} invoke={invoke} /> : null}
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="dialog-actions">
        <button type="button" className="btn" disabled={busy} onClick={onCancel}>
          {translate("soundboard.cancel")}
        </button>
        <button type="button" className="btn btn-primary" disabled={!canSave} onClick={() => void save()}>
          {situation ? translate("soundboardPro.saveChanges") : translate("soundboardPro.createSituation")}
        </button>
      </div>
    </div>
  );
}

// One running import of a situation from the outside site, with its progress and cancellation.
export function useImportRunner(invoke: Invoke, onDone: (view: SituationsView, situationId: string) => void) {
  const [progress, setProgress] = useState<{ done: number; total: number; name: string } | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const operation = useRef<{ id: string; cancelled: boolean } | null>(null);

  useNativeEvent<{ operationId: string; completed: number; total: number; soundName: string }>("situation-import-progress", ({ payload }) => {
    if (!payload || payload.operationId !== operation.current?.id) return;
    setProgress({ done: payload.completed, total: payload.total, name: payload.soundName });
  });

  const cancel = useCallback(() => {
    const running = operation.current;
    if (!running) return;
    running.cancelled = true;
    setCancelling(true);
    invoke("sb_cancel_situation_import", { operationId: running.id }).catch((failure) => {
      setError(shownErrorText(failure));
      setCancelling(false);
    });
  }, [invoke]);

  useEffect(() => () => cancel(), [cancel]);

  const start = async (situationId: string, name: string, poolSize: number, refresh: boolean) => {
    if (operation.current) return;
    const running = { id: globalThis.crypto?.randomUUID?.() ?? `op-${Date.now()}`, cancelled: false };
    operation.current = running;
    setError(null);
    setProgress({ done: 0, total: poolSize, name });
    try {
      await invoke("sb_browse_source_situations", { refresh });
      if (running.cancelled) return;
      const view = await invoke<SituationsView>("sb_import_source_situation", { situationId, poolSize, operationId: running.id });
      onDone(view, situationId);
    } catch (failure) {
      if (!running.cancelled) setError(shownErrorText(failure));
    } finally {
      operation.current = null;
      setProgress(null);
      setCancelling(false);
    }
  };

  const display = (
    <>
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      {progress ? (
        <div className="situation-import-progress">
          <span>{translate("soundboardPro.importProgress", { done: progress.done, total: progress.total })}</span>
          <progress aria-label={translate("soundboardPro.importProgressLabel")} max={progress.total || 1} value={progress.done} />
          <span>{progress.name}</span>
          <button type="button" className="btn btn-sm" disabled={cancelling} onClick={cancel}>
            {cancelling ? translate("soundboardPro.cancelling") : translate("soundboard.cancel")}
          </button>
        </div>
      ) : null}
    </>
  );
  return { start, cancel, running: progress !== null, display };
}

interface PoolPanelProps {
  invoke: Invoke;
  situation: Situation;
  sounds: Sound[];
  board: string;
  onBoard: boolean;
  onClose: () => void;
  onViewChanged: (view: SituationsView) => void;
  onAdd: () => void;
  onMove: (step: -1 | 1) => void;
  onRemove: () => void;
  onEditDetails: () => void;
  onImported: () => void;
}

function PoolPanel(props: PoolPanelProps) {
  const { invoke, situation } = props;
  const [selected, setSelected] = useState<string[]>(situation.localSoundIds);
  const [tab, setTab] = useState<"pool" | "add">("pool");
  const [query, setQuery] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  useEffect(() => setSelected(situation.localSoundIds), [situation.localSoundIds]);
  useEffect(() => listRef.current?.scrollTo?.(0, 0), [tab, query, situation.localSoundIds]);
  const runner = useImportRunner(invoke, (view) => {
    props.onViewChanged(view);
    props.onImported();
  });
  const max = maxSounds(situation);
  const changed = selected.join("\n") !== situation.localSoundIds.join("\n");
  const disabled = busy || runner.running;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && !disabled && props.onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const saveIfChanged = async (): Promise<boolean> => {
    if (!changed) return true;
    setBusy(true);
    setError(null);
    try {
      props.onViewChanged(await invoke<SituationsView>("sb_save_situation_pool", { situationId: situation.id, soundIds: selected }));
      return true;
    } catch (failure) {
      setError(shownErrorText(failure));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const name = displayName(situation);
  const size = situation.sourcePoolSize ?? 10;
  const site = buildSettings().soundboardSiteOrigin;
  const visible = tab === "pool" ? selected : props.sounds.filter((s) => !s.poolOnly || selected.includes(s.id));
  return (
    <div className="drawer situation-pool" role="dialog" aria-modal="true" aria-label={name}>
      <header className="dialog-header">
        <h3>{name}</h3>
        <button type="button" className="btn btn-icon" aria-label={translate("soundboard.close")} disabled={disabled} onClick={props.onClose}>
          ×
        </button>
      </header>
      {situation.custom ? (
        <button type="button" className="btn" disabled={disabled} onClick={() => void saveIfChanged().then((ok) => ok && props.onEditDetails())}>
          {translate("soundboardPro.editDetails")}
        </button>
      ) : (
        <div className="situation-source">
          {site ? <p className="situation-credit">{new URL(site).host}</p> : null}
          {[10, 20, 50].map((value) => (
            <button
              key={value}
              type="button"
              className="btn btn-sm"
              aria-pressed={situation.sourcePoolSize === value}
              disabled={disabled}
              onClick={() => void saveIfChanged().then(async (ok) => void (ok && (await runner.start(situation.id, name, value, true))))}
            >
              {translate(value === 10 ? "soundboardPro.topTen" : value === 20 ? "soundboardPro.topTwenty" : "soundboardPro.topFifty")}
            </button>
          ))}
          <button type="button" className="btn btn-sm" disabled={disabled} onClick={() => void saveIfChanged().then(async (ok) => void (ok && (await runner.start(situation.id, name, size, true))))}>
            {situation.importedAt ? translate("soundboardPro.checkSourceUpdate") : translate("soundboardPro.downloadTopTen")}
          </button>
          <p className="settings-hint">{translate("soundboardPro.sourcePoolPolicy")}</p>
        </div>
      )}
      {runner.display}
      <p className="settings-hint">{translate("soundboardPro.shufflePool")}</p>
      <div role="tablist" className="situation-pool-tabs">
        <button type="button" role="tab" aria-selected={tab === "pool"} onClick={() => setTab("pool")}>
          {translate("soundboardPro.inPool")}{" "}
          <span className="badge">
            {selected.length}/{max}
          </span>
        </button>
        <button type="button" role="tab" aria-selected={tab === "add"} onClick={() => setTab("add")}>
          {translate("soundboardPro.addSounds")}
        </button>
      </div>
      <p className="settings-hint">{translate("soundboardPro.poolLimit", { max })}</p>
      <input type="search" value={query} aria-label={translate("soundboard.searchSounds")} placeholder={translate("soundboard.searchSounds")} onChange={(e) => setQuery(e.target.value)} />
      <div ref={listRef} className="situation-pool-list">
        {visible.length === 0 ? (
          <p>{query ? translate("soundboard.noSearchResults") : tab === "add" ? translate("soundboardPro.addSoundsToLibrary") : translate("soundboardPro.emptyPool")}</p>
        ) : (
          <SoundChoiceList
            invoke={invoke}
            sounds={props.sounds}
            selected={selected}
            setSelected={setSelected}
            max={max}
            disabled={disabled}
            query={query}
            onlySelected={tab === "pool"}
            sourceIds={situation.sourceSoundIds}
          />
        )}
      </div>
      <ShortcutButton action={{ action: "play_situation", id: situation.id }} name={name} invoke={invoke} />
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="dialog-actions">
        <button type="button" className="btn" disabled={disabled} onClick={props.onClose}>
          {translate("soundboard.cancel")}
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={disabled || selected.length < 1 || selected.length > max}
          onClick={() =>
            void (async () => {
              setBusy(true);
              setError(null);
              try {
                props.onViewChanged(await invoke<SituationsView>("sb_save_situation_pool", { situationId: situation.id, soundIds: selected }));
                props.onClose();
              } catch (failure) {
                setError(shownErrorText(failure));
              } finally {
                setBusy(false);
              }
            })()
          }
        >
          {translate("soundboardPro.savePool")}
        </button>
      </div>
      {!situation.basic ? (
        !props.onBoard ? (
          <button type="button" className="btn" disabled={disabled} onClick={props.onAdd}>
            {translate("soundboardPro.addToBoard")}
          </button>
        ) : props.board !== ALL_BOARD ? (
          <div className="situation-placement">
            <span>{translate("soundboardPro.onBoard")}</span>
            <button type="button" className="btn btn-sm" disabled={disabled} onClick={() => props.onMove(-1)}>
              {translate("soundboard.moveEarlier")}
            </button>
            <button type="button" className="btn btn-sm" disabled={disabled} onClick={() => props.onMove(1)}>
              {translate("soundboard.moveLater")}
            </button>
            <button type="button" className="btn btn-sm" disabled={disabled} onClick={props.onRemove}>
              {translate("soundboardPro.removeSituation")}
            </button>
          </div>
        ) : null
      ) : null}
      <p className="settings-hint">{translate("soundboardPro.removeHint")}</p>
    </div>
  );
}

interface SourceSituation {
  id: string;
  slug: string;
  label: string;
  description: string;
  image?: string;
  href: string;
  gaming?: boolean;
  choices?: Array<{ rating?: string }>;
}

interface CataloguePanelProps {
  controller: SituationController;
  placed: string[];
  onClose: () => void;
  onAdd: (id: string) => void;
  onImported: (view: SituationsView, id: string) => void;
  onCreate: () => void;
}

function CataloguePanel({ controller, placed, onClose, onAdd, onImported, onCreate }: CataloguePanelProps) {
  const { invoke } = controller;
  const [source, setSource] = useState<SourceSituation[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tab, setTab] = useState<"all" | "gaming" | "saved">("all");
  const [query, setQuery] = useState("");
  const [country, setCountry] = useState("all");
  const heading = useRef<HTMLHeadingElement>(null);
  const runner = useImportRunner(invoke, onImported);
  const site = buildSettings().soundboardSiteOrigin;

  const load = useCallback(
    async (refresh: boolean) => {
      setSource(null);
      try {
        const read = await invoke<{ situations?: SourceSituation[] }>("sb_browse_source_situations", { refresh });
        const list = Array.isArray(read?.situations) ? read.situations : [];
        setSource(list);
        let stored = "all";
        try {
          stored = storage()?.getItem(COUNTRY_KEY) ?? "all";
        } catch {
          stored = "all";
        }
        setCountry(stored !== "all" && list.some((s) => sourceCountry(s.href, site) === stored) ? stored : "all");
      } catch (failure) {
        setError(shownErrorText(failure));
        setSource([]);
      }
    },
    [invoke, site],
  );
  useEffect(() => {
    heading.current?.focus();
    void load(true);
  }, [load]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      if (runner.running) runner.cancel();
      else onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const countries = useMemo(() => {
    const counts = new Map<string, number>();
    for (const s of source ?? []) {
      const code = sourceCountry(s.href, site);
      counts.set(code, (counts.get(code) ?? 0) + 1);
    }
    const name = (code: string) => translate(`soundboardPro.countries.${code}`, code);
    const rest = [...counts.keys()].filter((c) => c !== "global" && c !== "unknown").sort((a, b) => name(a).localeCompare(name(b)));
    return [...(counts.has("global") ? ["global"] : []), ...rest, ...(counts.has("unknown") ? ["unknown"] : [])].map((code) => ({
      code,
      count: counts.get(code) ?? 0,
      label: code === "global" ? translate("soundboardPro.globalCountry") : code === "unknown" ? translate("soundboardPro.unknownCountry") : name(code),
    }));
  }, [source, site]);

  const chooseCountry = (code: string) => {
    setCountry(code);
    try {
      storage()?.setItem(COUNTRY_KEY, code);
    } catch {
      // the choice holds for this panel
    }
  };

  const q = query.trim().toLowerCase();
  const saved = (controller.view?.situations ?? []).filter((s) => !s.basic);
  const savedBySlug = new Map(saved.map((s) => [s.slug, s]));
  const rows = (source ?? [])
    .filter((s) => tab !== "gaming" || s.gaming)
    .filter((s) => country === "all" || sourceCountry(s.href, site) === country)
    .filter((s) => !q || `${s.label} ${s.description}`.toLowerCase().includes(q));
  const savedRows = saved.filter((s) => !q || `${displayName(s)} ${s.description}`.toLowerCase().includes(q));

  return (
    <div className="drawer situation-catalogue" role="dialog" aria-modal="true" aria-label={translate("soundboardPro.browseTitle")}>
      <header className="dialog-header">
        <h3 ref={heading} tabIndex={-1}>
          {translate("soundboardPro.browseTitle")}
        </h3>
        <button type="button" className="btn btn-icon" aria-label={translate("soundboard.close")} disabled={runner.running} onClick={onClose}>
          ×
        </button>
      </header>
      <p className="settings-hint">{translate("soundboardPro.readyIntro")}</p>
      <div role="tablist" className="situation-pool-tabs">
        {(["all", "gaming", "saved"] as const).map((value) => (
          <button key={value} type="button" role="tab" aria-selected={tab === value} onClick={() => setTab(value)}>
            {translate(value === "all" ? "soundboardPro.allSituations" : value === "gaming" ? "soundboardPro.gaming" : "soundboardPro.savedTab")}
          </button>
        ))}
        {tab !== "saved" ? (
          <button type="button" className="btn btn-sm" onClick={() => void load(true)}>
            {translate("soundboardPro.refreshSource")}
          </button>
        ) : null}
      </div>
      <input type="search" value={query} placeholder={translate("soundboardPro.findSituation")} aria-label={translate("soundboardPro.findSituation")} onChange={(e) => setQuery(e.target.value)} />
      {tab !== "saved" && countries.length ? (
        <select value={country} aria-label={translate("soundboardPro.allCountries")} onChange={(e) => chooseCountry(e.target.value)}>
          <option value="all">{translate("soundboardPro.allCountries")}</option>
          {countries.map((c) => (
            <option key={c.code} value={c.code}>
              {c.label} ({c.count})
            </option>
          ))}
        </select>
      ) : null}
      {runner.display}
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="situation-catalogue-list">
        {tab === "saved" ? (
          savedRows.length === 0 ? (
            <p>{q ? translate("soundboard.noSearchResults") : translate("soundboardPro.noSavedSituations")}</p>
          ) : (
            savedRows.map((s) => (
              <div key={s.id} className="situation-catalogue-row">
                <SituationArt situation={s} size={28} />
                <span>{displayName(s)}</span>
                <PoolHint situation={s} />
                {placed.includes(s.id) ? <span> · {translate("soundboardPro.onBoard")}</span> : null}
                <button type="button" className="btn btn-sm" disabled={runner.running || placed.includes(s.id)} onClick={() => onAdd(s.id)}>
                  {translate("soundboardPro.addNamed", { name: displayName(s) })}
                </button>
              </div>
            ))
          )
        ) : source === null ? (
          <p>{translate("soundboard.loading")}</p>
        ) : (
          rows.map((s) => {
            const savedOne = savedBySlug.get(s.slug) ?? null;
            const isPlaced = savedOne ? placed.includes(savedOne.id) : false;
            const choices = s.choices ?? [];
            const code = sourceCountry(s.href, site);
            const explicit = choices.slice(0, 10).some((c) => c.rating === "explicit");
            return (
              <div key={s.id} className="situation-catalogue-row">
                <SituationArt situation={{ slug: s.slug, image: s.image, icon: "" }} size={28} />
                <span title={s.description}>{s.label}</span>
                {code !== "global" && code !== "unknown" ? <img className="country-flag" src={`/situations/flags/${code}.png`} alt="" width={16} height={12} /> : null}
                <small>
                  {code === "global" ? translate("soundboardPro.globalCountry") : code === "unknown" ? translate("soundboardPro.unknownCountry") : translate(`soundboardPro.countries.${code}`, code)}
                </small>
                <small>
                  {savedOne ? translate("soundboardPro.poolCount", { total: savedOne.playableSoundIds.length }) : translate("soundboardPro.soundsIncluded", { count: Math.min(10, choices.length) })}
                  {isPlaced ? ` · ${translate("soundboardPro.onBoard")}` : ""}
                </small>
                {explicit ? <small className="situation-explicit">{translate("soundboardPro.includesExplicit")}</small> : null}
                <button
                  type="button"
                  className="btn btn-sm"
                  disabled={runner.running || isPlaced || choices.length === 0}
                  onClick={() => (savedOne ? onAdd(savedOne.id) : void runner.start(s.id, s.label, 10, false))}
                >
                  {translate("soundboardPro.addNamed", { name: s.label })}
                </button>
              </div>
            );
          })
        )}
      </div>
      <button type="button" className="btn" onClick={onCreate}>
        {translate("soundboardPro.createSituation")}
      </button>
      <p className="settings-hint">{translate("soundboardPro.expandLater")}</p>
    </div>
  );
}

export { COUNTRIES };
