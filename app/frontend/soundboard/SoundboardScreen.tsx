// The soundboard section: the player bar, board tabs, the grid of situation and sound tiles and the
// dialogs that edit sounds and boards. Every change goes through the native library; sounds play
// on the native side and the tiles mirror `soundboard-playback-state`.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import "./soundboard.css";
import { translateNativeText } from "../locales/givenTexts";
import { buildSettings } from "../shell/buildSettings";
import { errorCodeOf, errorText } from "../shell/errors";
import { HotkeyField } from "../shell/HotkeyField";
import { translate } from "../shell/localization";
import { invokeCommand, useNativeEvent } from "../shell/nativeClient";
import { captureEvent } from "../shell/pageAnalytics";
import { windowPauseSwitch } from "../shell/shortcuts";
import { BasicSituationTile, SituationTile, useSituationController, type PlaybackPayload } from "./Situations";
import { SoundIconView } from "./SoundIconView";
import {
  ALL_BOARD,
  type Bindings,
  type Board,
  DEFAULT_BOARD,
  type ImportSummary,
  type MoveWhere,
  SESSION_GRACE_MS,
  type Sound,
  type SoundboardView,
  boardAfterView,
  boardEmoji,
  boardSounds,
  collapseBoardName,
  importTargetBoard,
  isPlacedOn,
  moveTarget,
  parseTags,
  progressDuration,
  removeKind,
  showCommunityButton,
  soundMatches,
} from "./soundboardRules";
import { EMPTY_SNAPSHOT, type Invoke, currentSnapshot, fullLoad, updateSnapshot } from "./soundboardStore";

export const LIBRARY_CHANGED = "soundboard-library-changed";
export const AUDIO_FILTER = { name: "Audio", extensions: ["wav", "mp3", "ogg", "flac"] };

const nativeInvoke: Invoke = (name, args) => invokeCommand(name, args ?? {});

export function raiseLibraryChanged(): void {
  window.dispatchEvent(new Event(LIBRARY_CHANGED));
}

// The shell's file dialog with several files and the audio filter; null when cancelled.
export async function chooseAudioFiles(invoke: Invoke): Promise<string[] | null> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", { options: { multiple: true, filters: [AUDIO_FILTER] } });
  if (!chosen) return null;
  const list = Array.isArray(chosen) ? chosen : [chosen];
  return list.length ? list : null;
}

function boardLabel(board: Board): string {
  return board.name === "default" ? translate("soundboard.defaultBoard") : board.name;
}

type BoardDialog =
  | { mode: "create"; name: string }
  | { mode: "rename"; board: Board; name: string }
  | { mode: "delete"; board: Board; destination: string };

export interface SoundboardScreenProps {
  invoke?: Invoke;
  layout?: "basic" | "pro";
  situationPlayback: Record<string, PlaybackPayload>;
  active?: boolean;
}

// What a failed play tells the user. One failed route is a device that is gone or busy (the
// other route still played), named as the window's settings name it; every route failing is the
// sound itself, which no device explains.
async function playFailureText(invoke: Invoke, failureRoutes: readonly string[]): Promise<string> {
  if (failureRoutes.length !== 1) return translate("errorToast.unknownDesc");
  if (failureRoutes[0] === "default_output") return translate("soundboard.playFailedOnSpeakers");
  let device: string | null = null;
  try {
    const settings = await invoke<{ outputDevice?: string | null } | null>("get_settings");
    device = typeof settings?.outputDevice === "string" && settings.outputDevice.trim() !== "" ? settings.outputDevice : null;
  } catch {
    // the text below names the cable without its device
  }
  return device ? translate("soundboard.playFailedOnCable", { device }) : translate("soundboard.playFailedOnAnyCable");
}

// A rejected command's text as the screen shows it: a native sentence the catalogue knows in the
// page's language, any other as given.
const shownError = (error: unknown) => translateNativeText(errorText(error));

export function SoundboardScreen({ invoke = nativeInvoke, layout = "basic", situationPlayback, active = true }: SoundboardScreenProps) {
  const start = currentSnapshot();
  const [snapshot, setSnapshot] = useState(start ?? EMPTY_SNAPSHOT);
  const { view, bindings, removed, communityStatus } = snapshot;
  const [loading, setLoading] = useState(start === null);
  // Whether the screen holds a library it read: the pack's status means nothing before that.
  const [libraryRead, setLibraryRead] = useState(start !== null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [board, setBoard] = useState<string>(ALL_BOARD);
  const boardRef = useRef(board);
  boardRef.current = board;
  const [search, setSearch] = useState("");
  const [searchOpen, setSearchOpen] = useState(false);
  const [playing, setPlaying] = useState<Record<string, string>>({});
  const [tileSessions, setTileSessions] = useState<Array<{ sessionId: string; soundId: string }>>([]);
  const [durations, setDurations] = useState<Record<string, number>>({});
  const [startTimes, setStartTimes] = useState<Record<string, number>>({});
  const [status, setStatus] = useState<string | null>(null);
  const [summary, setSummary] = useState<ImportSummary | null>(null);
  const [editing, setEditing] = useState<{ sound: Sound; name: string; tags: string } | null>(null);
  const [removing, setRemoving] = useState<Sound | null>(null);
  const [boardDialog, setBoardDialog] = useState<BoardDialog | null>(null);
  const [draggedBoard, setDraggedBoard] = useState<string | null>(null);
  const [draggedSound, setDraggedSound] = useState<string | null>(null);
  const [removedOpen, setRemovedOpen] = useState(false);
  const [emptyTrashOpen, setEmptyTrashOpen] = useState(false);
  const [communityBusy, setCommunityBusy] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const searchInput = useRef<HTMLInputElement>(null);
  const pause = windowPauseSwitch(invoke);

  const apply = useCallback((change: Partial<typeof snapshot>) => {
    setSnapshot((old) => {
      const next = { ...old, ...change };
      updateSnapshot(next);
      return next;
    });
    if (change.view) {
      const nextView = change.view;
      setBoard((old) => boardAfterView(old, nextView));
    }
  }, []);

  const loadCounter = useRef(0);
  const load = useCallback(async () => {
    const ticket = ++loadCounter.current;
    if (currentSnapshot()) {
      setSnapshot(currentSnapshot() ?? EMPTY_SNAPSHOT);
      setLoading(false);
    } else {
      setLoading(true);
    }
    setLoadError(null);
    try {
      const read = await fullLoad(invoke);
      if (ticket !== loadCounter.current) return;
      const { shortcutErrors, ...rest } = read;
      apply(rest);
      setLibraryRead(true);
      if (shortcutErrors.length) setStatus(shortcutErrors.map((error) => translateNativeText(error)).join(" "));
    } catch (error) {
      if (ticket === loadCounter.current) setLoadError(shownError(error));
    } finally {
      if (ticket === loadCounter.current) setLoading(false);
    }
  }, [invoke, apply]);

  useEffect(() => {
    void load();
    const changed = () => void load();
    window.addEventListener(LIBRARY_CHANGED, changed);
    return () => window.removeEventListener(LIBRARY_CHANGED, changed);
  }, [load]);

  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const timer of all) clearTimeout(timer);
      all.clear();
    };
  }, []);

  const later = (ms: number, run: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      run();
    }, ms);
    timers.current.add(timer);
  };

  const dropPlaying = (sessionId: string) =>
    setPlaying((old) => {
      if (!(sessionId in old)) return old;
      const next = { ...old };
      delete next[sessionId];
      return next;
    });

  useNativeEvent<PlaybackPayload>("soundboard-playback-state", ({ payload }) => {
    if (!payload || typeof payload.sessionId !== "string") return;
    const { sessionId, soundId, phase, durationMs, situationId } = payload;
    if (phase === "started") {
      setPlaying((old) => ({ ...old, [sessionId]: soundId }));
      if (!situationId) {
        setTileSessions((old) => (old.some((s) => s.sessionId === sessionId) ? old : [...old, { sessionId, soundId }]));
        if (typeof durationMs === "number") setDurations((old) => ({ ...old, [soundId]: durationMs }));
        setStartTimes((old) => ({ ...old, [soundId]: Date.now() }));
        if (typeof durationMs === "number") later(durationMs + SESSION_GRACE_MS, () => dropPlaying(sessionId));
      }
      captureEvent("soundboard_sound_played");
      return;
    }
    dropPlaying(sessionId);
    setTileSessions((old) => old.filter((s) => s.sessionId !== sessionId));
    if (phase === "failed") {
      captureEvent("soundboard_playback_failed");
      void playFailureText(invoke, payload.failureRoutes ?? []).then(setStatus);
    }
  });

  const stopAll = useCallback(() => {
    invoke("sb_stop_all").catch((error) => setStatus(shownError(error)));
  }, [invoke]);

  useEffect(() => {
    if (!active) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      const target = event.target as HTMLElement | null;
      if (typeof target?.tagName === "string" && ["input", "textarea", "select"].includes(target.tagName.toLowerCase())) return;
      stopAll();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, stopAll]);

  const situations = useSituationController({
    invoke,
    board,
    boards: view.boards,
    search,
    sounds: view.sounds,
    playback: situationPlayback,
    selectBoard: setBoard,
  });

  const playSound = async (sound: Sound) => {
    try {
      const reply = (await invoke<{ sessionId?: string; durationMs?: number }>("sb_play_sound", { soundId: sound.id })) ?? {};
      if (typeof reply.durationMs === "number") {
        const duration = reply.durationMs;
        setDurations((old) => ({ ...old, [sound.id]: duration }));
        if (reply.sessionId) {
          const sessionId = reply.sessionId;
          later(duration + SESSION_GRACE_MS, () => dropPlaying(sessionId));
        }
      }
      setStartTimes((old) => ({ ...old, [sound.id]: Date.now() }));
    } catch (failure) {
      const full = errorCodeOf(errorText(failure)) === "CONTROL_SOUNDS_MEMORY_FULL";
      setStatus(translate(full ? "soundboard.memoryFull" : "errorToast.unknownDesc"));
    }
  };

  const stopSound = (sound: Sound) => {
    invoke("sb_stop_sound", { soundId: sound.id }).catch(() => stopAll());
  };

  const editView = async (run: () => Promise<unknown>): Promise<boolean> => {
    try {
      const next = (await run()) as SoundboardView | null;
      if (next && typeof next === "object" && Array.isArray((next as SoundboardView).sounds)) apply({ view: next });
      return true;
    } catch (error) {
      setStatus(shownError(error));
      return false;
    }
  };

  const currentBoard = view.boards.find((b) => b.id === board) ?? null;
  const shown = useMemo(() => boardSounds(view, board).filter((sound) => soundMatches(sound, search)), [view, board, search]);
  const boardList = boardSounds(view, board);
  const mutableBoards = view.boards.filter((b) => b.mutable);
  const anyPlaying = Object.keys(playing).length > 0 || Object.keys(situationPlayback).length > 0;

  const randomPool = [
    ...shown.filter((s) => !s.missing).map((sound) => ({ sound })),
    ...situations.playableIds.map((id) => ({ situationId: id })),
  ];
  const playRandom = () => {
    if (!randomPool.length) return;
    const pick = randomPool[Math.floor(Math.random() * randomPool.length)];
    if ("sound" in pick) void playSound(pick.sound);
    else void situations.play(pick.situationId);
  };

  const importSounds = async () => {
    const target = importTargetBoard(board);
    let files: string[] | null;
    try {
      files = await chooseAudioFiles(invoke);
    } catch (error) {
      setStatus(shownError(error));
      return;
    }
    if (!files) return;
    const counts: ImportSummary = { imported: 0, reused: 0, restored: 0, failed: 0 };
    const ids: string[] = [];
    for (const filePath of files) {
      try {
        const reply = await invoke<{ outcome: keyof ImportSummary; sound?: Sound }>("sb_import_sound", { filePath });
        const outcome = reply?.outcome;
        if (outcome === "imported" || outcome === "reused" || outcome === "restored") counts[outcome] += 1;
        if (reply?.sound?.id) ids.push(reply.sound.id);
      } catch {
        counts.failed += 1;
      }
    }
    if (ids.length) {
      try {
        let next = (await invoke<SoundboardView>("sb_get_soundboard_view")) as SoundboardView;
        for (const soundId of ids) {
          if (isPlacedOn(next, soundId, target)) continue;
          next = await invoke<SoundboardView>("sb_add_sound_to_board", { soundId, boardId: target });
        }
        apply({ view: next });
        setBoard(target);
      } catch (error) {
        setStatus(shownError(error));
      }
    }
    setSummary(counts);
    captureEvent("soundboard_sound_imported", { file_count: files.length });
    await load();
  };

  const importCommunity = async () => {
    setCommunityBusy(true);
    try {
      const added = Number(await invoke("sb_import_community_pack")) || 0;
      setStatus(added > 0 ? translate("soundboard.communityImported", { count: added }) : translate("soundboard.communityAlreadyImported"));
      await load();
    } catch (error) {
      setStatus(shownError(error));
    } finally {
      setCommunityBusy(false);
    }
  };

  const setBinding = async (soundId: string, combination: string | null) => {
    try {
      const next = (await invoke<Bindings>("sb_set_binding", { soundId, combination })) ?? {};
      apply({ bindings: next });
      setStatus(null);
    } catch (error) {
      setStatus(shownError(error));
    }
  };

  const moveBoard = async (target: Board, where: MoveWhere) => {
    const index = mutableBoards.findIndex((b) => b.id === target.id);
    const to = moveTarget(index, mutableBoards.length, where);
    if (to === index) return;
    if (await editView(() => invoke("sb_reorder_board", { boardId: target.id, targetIndex: to }))) {
      setStatus(translate("soundboard.boardMoved", { name: boardLabel(target) }));
    }
  };

  const moveSound = async (sound: Sound, where: MoveWhere) => {
    if (board === ALL_BOARD) return;
    const index = boardList.findIndex((s) => s.id === sound.id);
    const to = moveTarget(index, boardList.length, where);
    if (to === index) return;
    if (await editView(() => invoke("sb_reorder_sound", { soundId: sound.id, boardId: board, targetIndex: to }))) {
      setStatus(translate("soundboard.soundMoved", { name: sound.name }));
    }
  };

  const confirmBoardDialog = async () => {
    if (!boardDialog) return;
    if (boardDialog.mode === "create") {
      const typed = boardDialog.name;
      const ok = await editView(() => invoke("sb_create_board_v2", { name: typed }));
      if (ok) {
        const wanted = collapseBoardName(typed);
        const made = (currentSnapshot()?.view.boards ?? []).find((b) => b.name === wanted);
        if (made) setBoard(made.id);
        setBoardDialog(null);
      }
    } else if (boardDialog.mode === "rename") {
      if (await editView(() => invoke("sb_rename_board", { boardId: boardDialog.board.id, name: boardDialog.name }))) setBoardDialog(null);
    } else {
      const { board: deleted, destination } = boardDialog;
      if (await editView(() => invoke("sb_delete_board_v2", { boardId: deleted.id, destinationBoardId: destination }))) {
        situations.transferPlacements(deleted.id, destination);
        setBoard(destination);
        setBoardDialog(null);
      }
    }
  };

  const confirmRemove = async () => {
    if (!removing) return;
    try {
      const reply = await invoke<{ action: string; cleanupPending?: boolean }>(
        removing.missing ? "sb_remove_missing_sound" : "sb_remove_sound",
        { soundId: removing.id },
      );
      setStatus(reply?.cleanupPending ? translate("soundboard.cleanupPending") : translate(`soundboard.removeSuccess.${reply?.action}`));
      setRemoving(null);
      setEditing(null);
      await load();
    } catch (error) {
      setStatus(shownError(error));
    }
  };

  const reloadRemoved = async () => {
    const [removedNext, bindingsNext] = await Promise.all([invoke("sb_get_removed_sounds"), invoke<Bindings>("sb_get_bindings")]);
    apply({ removed: removedNext as typeof removed, bindings: bindingsNext ?? {} });
  };

  const restore = async (command: "sb_restore_trashed_sound" | "sb_unhide_bundled_sound", soundId: string) => {
    try {
      await invoke(command, { soundId });
      await load();
    } catch (error) {
      setStatus(shownError(error));
    }
  };

  const emptyTrash = async () => {
    try {
      const reply = await invoke<{ removedCount: number; cleanupPending?: boolean }>("sb_empty_trash");
      setStatus(reply?.cleanupPending ? translate("soundboard.cleanupPending") : translate("soundboard.emptyTrashSuccess", { count: reply?.removedCount ?? 0 }));
      setEmptyTrashOpen(false);
      await reloadRemoved();
    } catch (error) {
      setStatus(shownError(error));
    }
  };

  const site = buildSettings().soundboardSiteOrigin;
  const openSite = () => {
    invoke("plugin:opener|open_url", { url: site }).catch(() => setStatus(translate("soundboard.openSoundboardProFailed")));
  };

  const tileSessionsOf = (soundId: string) => tileSessions.filter((s) => s.soundId === soundId);
  const progressEnded = (soundId: string) =>
    setTileSessions((old) => {
      const index = old.findIndex((s) => s.soundId === soundId);
      return index < 0 ? old : [...old.slice(0, index), ...old.slice(index + 1)];
    });

  const situationTiles = situations.tiles;
  const showBasic = situations.basicShown;
  const removedCount = removed.trash.length + removed.hiddenBundledSounds.length;
  const allCount = view.sounds.filter((s) => !s.poolOnly).length;

  const tabBadge = (boardId: string) =>
    boardId === ALL_BOARD ? allCount + situations.countOnBoard(ALL_BOARD) : boardSounds(view, boardId).length + situations.countOnBoard(boardId);

  return (
    <section className={`panel soundboard soundboard--${layout}`} data-testid="soundboard">
      <h2 className="panel-title">{translate("section.soundboard")}</h2>
      <div className="soundboard-bar">
        <div className="soundboard-bar-left">
          <button
            type="button"
            className={`btn soundboard-stop${anyPlaying ? " soundboard-stop--active" : ""}`}
            title={translate("soundboard.stopAll")}
            disabled={!anyPlaying}
            onClick={stopAll}
          >
            ■ {translate("master.stop")}
          </button>
          <button type="button" className="btn" disabled={randomPool.length === 0} onClick={playRandom}>
            {translate("soundboard.random")}
          </button>
          <button type="button" className="btn btn-primary" onClick={() => void importSounds()}>
            + {translate("soundboard.addSound")}
          </button>
          <button type="button" className="btn" onClick={situations.openCatalogue}>
            + {translate("soundboardPro.addSituationAction")}
          </button>
          {libraryRead && showCommunityButton(view, communityStatus) ? (
            <button type="button" className="btn" disabled={communityBusy} onClick={() => void importCommunity()}>
              {communityBusy ? translate("soundboard.importingCommunity") : translate("soundboard.importCommunity")}
            </button>
          ) : null}
          {searchOpen ? (
            <span className="soundboard-search">
              <input
                ref={searchInput}
                autoFocus
                type="search"
                value={search}
                placeholder={translate("soundboard.searchSounds")}
                aria-label={translate("soundboard.searchSounds")}
                onChange={(event) => setSearch(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Escape") {
                    event.preventDefault();
                    setSearch("");
                    setSearchOpen(false);
                  }
                }}
              />
              <button
                type="button"
                className="btn btn-icon"
                aria-label={translate("soundboard.closeSearch")}
                onClick={() => {
                  setSearch("");
                  setSearchOpen(false);
                }}
              >
                ×
              </button>
            </span>
          ) : (
            <button type="button" className="btn" onClick={() => setSearchOpen(true)}>
              {translate("soundboard.search")}
            </button>
          )}
        </div>
        <div className="soundboard-bar-right">
          {site ? (
            <button type="button" className="btn" onClick={openSite}>
              {translate("soundboard.findMoreSounds")}
            </button>
          ) : null}
          <button type="button" className="btn" aria-expanded={removedOpen} onClick={() => setRemovedOpen((old) => !old)}>
            {translate("soundboard.removed")}
            {removedCount ? <span className="badge">{removedCount}</span> : null}
          </button>
          <button
            type="button"
            className="btn"
            onClick={() => {
              void load();
              situations.refresh();
            }}
          >
            ⟳ {translate("soundboard.refresh")}
          </button>
        </div>
      </div>

      <div className="soundboard-tabs" role="tablist">
        <button type="button" role="tab" className="soundboard-tab" aria-selected={board === ALL_BOARD} onClick={() => setBoard(ALL_BOARD)}>
          {boardEmoji(ALL_BOARD)} {translate("soundboard.allSounds")} <span className="badge">{tabBadge(ALL_BOARD)}</span>
        </button>
        {view.boards.map((entry) => {
          const emoji = boardEmoji(entry);
          return (
            <button
              key={entry.id}
              type="button"
              role="tab"
              className="soundboard-tab"
              aria-selected={board === entry.id}
              draggable={entry.mutable}
              onDragStart={() => setDraggedBoard(entry.id)}
              onDragEnd={() => setDraggedBoard(null)}
              onDragOver={(event) => entry.mutable && draggedBoard && event.preventDefault()}
              onDrop={() => {
                const dragged = mutableBoards.find((b) => b.id === draggedBoard);
                setDraggedBoard(null);
                if (!dragged || !entry.mutable || dragged.id === entry.id) return;
                const to = mutableBoards.findIndex((b) => b.id === entry.id);
                void editView(() => invoke("sb_reorder_board", { boardId: dragged.id, targetIndex: to })).then(
                  (ok) => ok && setStatus(translate("soundboard.boardMoved", { name: boardLabel(dragged) })),
                );
              }}
              onClick={() => setBoard(entry.id)}
            >
              {emoji ? `${emoji} ` : ""}
              {boardLabel(entry)} <span className="badge">{tabBadge(entry.id)}</span>
            </button>
          );
        })}
        <button type="button" className="soundboard-tab soundboard-tab--add" aria-label={translate("soundboard.createBoard")} onClick={() => setBoardDialog({ mode: "create", name: "" })}>
          +
        </button>
      </div>

      {currentBoard?.mutable ? (
        <div className="soundboard-board-actions">
          <strong>{boardLabel(currentBoard)}</strong>
          <button type="button" className="btn btn-sm" onClick={() => setBoardDialog({ mode: "rename", board: currentBoard, name: currentBoard.name })}>
            {translate("soundboard.renameBoard")}
          </button>
          {(["start", "earlier", "later", "end"] as MoveWhere[]).map((where) => (
            <button key={where} type="button" className="btn btn-sm" onClick={() => void moveBoard(currentBoard, where)}>
              {translate(MOVE_KEYS[where])}
            </button>
          ))}
          <button type="button" className="btn btn-sm btn-danger" onClick={() => setBoardDialog({ mode: "delete", board: currentBoard, destination: DEFAULT_BOARD })}>
            {translate("soundboard.deleteBoard")}
          </button>
        </div>
      ) : null}

      {removedOpen ? (
        <div className="soundboard-removed">
          {removedCount === 0 ? <p>{translate("soundboard.removedEmpty")}</p> : null}
          {removed.trash.length ? <h4>{translate("soundboard.customTrash")}</h4> : null}
          {removed.trash.map((entry) => (
            <div key={entry.id} className="soundboard-removed-row">
              <span>{entry.name}</span>
              <button type="button" className="btn btn-sm" onClick={() => void restore("sb_restore_trashed_sound", entry.id)}>
                {translate("soundboard.restore")}
              </button>
            </div>
          ))}
          {removed.hiddenBundledSounds.length ? <h4>{translate("soundboard.hiddenBundled")}</h4> : null}
          {removed.hiddenBundledSounds.map((entry) => (
            <div key={entry.id} className="soundboard-removed-row">
              <span>{entry.name}</span>
              <button type="button" className="btn btn-sm" onClick={() => void restore("sb_unhide_bundled_sound", entry.id)}>
                {translate("soundboard.unhide")}
              </button>
            </div>
          ))}
          {removed.trash.length ? (
            <button type="button" className="btn btn-sm btn-danger" onClick={() => setEmptyTrashOpen(true)}>
              {translate("soundboard.emptyTrash")}
            </button>
          ) : null}
        </div>
      ) : null}

      <p className="soundboard-status" role="status" aria-live="polite">
        {status}
      </p>
      {situations.feedback}
      {summary ? (
        <div className="soundboard-summary" role="status">
          {translate("soundboard.importSummary", { ...summary })}
          <button type="button" className="btn btn-icon" aria-label={translate("soundboard.close")} onClick={() => setSummary(null)}>
            ×
          </button>
        </div>
      ) : null}

      {loading ? (
        <div className="soundboard-loading">
          <span className="spinner" aria-hidden="true" /> {translate("soundboard.loading")}
        </div>
      ) : loadError ? (
        <p className="soundboard-error" role="alert">
          {loadError}
        </p>
      ) : (
        <div className="soundboard-grid">
          {showBasic ? <BasicSituationTile controller={situations} active={active} layout={layout} /> : null}
          {situationTiles.map((situation) => (
            <SituationTile key={situation.id} controller={situations} situation={situation} />
          ))}
          {shown.map((sound) => {
            const sessions = tileSessionsOf(sound.id);
            const isPlaying = sessions.length > 0;
            const onBoard = board !== ALL_BOARD;
            return (
              <div
                key={sound.id}
                className={`sound-tile${isPlaying ? " sound-tile--playing" : ""}${sound.missing ? " sound-tile--missing" : ""}`}
                data-sound-id={sound.id}
                data-playing={isPlaying ? "true" : undefined}
                draggable={onBoard}
                onDragStart={() => setDraggedSound(sound.id)}
                onDragEnd={() => setDraggedSound(null)}
                onDragOver={(event) => onBoard && draggedSound && event.preventDefault()}
                onDrop={() => {
                  const dragged = view.sounds.find((s) => s.id === draggedSound);
                  setDraggedSound(null);
                  if (!dragged || !onBoard || dragged.id === sound.id) return;
                  const to = boardList.findIndex((s) => s.id === sound.id);
                  void editView(() => invoke("sb_reorder_sound", { soundId: dragged.id, boardId: board, targetIndex: to })).then(
                    (ok) => ok && setStatus(translate("soundboard.soundMoved", { name: dragged.name })),
                  );
                }}
              >
                <button type="button" className="sound-tile-play" disabled={sound.missing} aria-label={sound.name} onClick={() => void playSound(sound)}>
                  <SoundIconView sound={sound} size={48} />
                  <span className="sound-tile-name">
                    {sound.name.split(/\s+/).map((word, index) => (
                      <span key={index}>{word} </span>
                    ))}
                  </span>
                  {sound.missing ? <span className="sound-tile-missing">{translate("soundboard.missing")}</span> : null}
                  {!isPlaying && bindings[sound.id] ? <kbd className="sound-tile-hotkey">{bindings[sound.id]}</kbd> : null}
                </button>
                {isPlaying ? (
                  <>
                    <span
                      key={startTimes[sound.id] ?? 0}
                      className="sound-tile-progress"
                      data-duration-ms={progressDuration(durations[sound.id])}
                      style={{ animationDuration: `${progressDuration(durations[sound.id])}ms` }}
                      onAnimationEnd={() => progressEnded(sound.id)}
                    />
                    <button
                      type="button"
                      className="sound-tile-stop"
                      aria-label={translate("soundboard.stopSoundNamed", { name: sound.name })}
                      title={translate("master.stop")}
                      onClick={() => stopSound(sound)}
                    >
                      ■
                    </button>
                    {sessions.length >= 2 ? (
                      <span className="sound-tile-overlap" title={`${sessions.length} overlapping plays`}>
                        x{sessions.length}
                      </span>
                    ) : null}
                  </>
                ) : null}
                <button
                  type="button"
                  className="sound-tile-edit"
                  aria-label={translate("soundboard.editSoundNamed", { name: sound.name })}
                  title={translate("soundboard.editSound")}
                  onClick={() => setEditing({ sound, name: sound.name, tags: sound.tags.join(", ") })}
                >
                  ✎
                </button>
              </div>
            );
          })}
          {!search ? (
            <>
              <button type="button" className="sound-tile sound-tile--add" onClick={() => void importSounds()}>
                + {translate("soundboard.addSound")}
              </button>
              <button type="button" className="sound-tile sound-tile--add" onClick={situations.openCatalogue}>
                + {translate("soundboardPro.addSituationAction")}
              </button>
            </>
          ) : null}
          {search && shown.length === 0 && situationTiles.length === 0 && !showBasic ? (
            <div className="soundboard-empty">
              <p>{translate("soundboard.noSearchResults")}</p>
              {board !== ALL_BOARD ? (
                <button type="button" className="btn" onClick={() => void importSounds()}>
                  {translate("soundboard.importSounds")}
                </button>
              ) : null}
            </div>
          ) : null}
        </div>
      )}

      <footer className="soundboard-footer">
        {translate("soundboard.soundCount", { count: shown.length })} · {translate("soundboardPro.boardCount", { count: situations.shownCount })}
      </footer>

      {situations.drawer}

      {editing ? (
        <EditSoundDialog
          editing={editing}
          setEditing={setEditing}
          view={view}
          board={board}
          hotkey={bindings[editing.sound.id] ?? null}
          pause={pause}
          onSave={async () => {
            const ok = await editView(() => invoke("sb_update_sound_v2", { soundId: editing.sound.id, name: editing.name, tags: parseTags(editing.tags) }));
            if (ok) setEditing(null);
          }}
          onMembership={(boardId, member) =>
            void editView(() => invoke(member ? "sb_add_sound_to_board" : "sb_remove_sound_from_board", { soundId: editing.sound.id, boardId }))
          }
          onMove={(where) => void moveSound(editing.sound, where)}
          onBinding={(combination) => setBinding(editing.sound.id, combination)}
          onPauseError={(error) => setStatus(shownError(error))}
          onRemove={() => setRemoving(editing.sound)}
        />
      ) : null}

      {removing ? (
        <ConfirmDialog
          title={removing.missing ? translate("soundboard.removeMissingTitle") : translate(`soundboard.confirm.${removeKind(removing)}.title`)}
          text={removing.missing ? translate("soundboard.removeMissingDescription") : translate(`soundboard.confirm.${removeKind(removing)}.description`, { name: removing.name })}
          confirm={removing.missing ? translate("soundboard.removeMissing") : translate(`soundboard.action.${removeKind(removing)}`)}
          onConfirm={() => void confirmRemove()}
          onCancel={() => setRemoving(null)}
        />
      ) : null}

      {emptyTrashOpen ? (
        <ConfirmDialog
          title={translate("soundboard.emptyTrashTitle")}
          text={translate("soundboard.emptyTrashDescription", { count: removed.trash.length })}
          confirm={translate("soundboard.emptyTrash")}
          onConfirm={() => void emptyTrash()}
          onCancel={() => setEmptyTrashOpen(false)}
        />
      ) : null}

      {boardDialog ? (
        <Modal label={translate(BOARD_DIALOG_TITLES[boardDialog.mode])} onClose={() => setBoardDialog(null)}>
          <h3>{translate(BOARD_DIALOG_TITLES[boardDialog.mode])}</h3>
          {boardDialog.mode === "delete" ? (
            <>
              <p>{translate("soundboard.deleteBoardDescription", { name: boardLabel(boardDialog.board), count: boardSounds(view, boardDialog.board.id).length })}</p>
              <label className="field-label">
                {translate("soundboard.destinationBoard")}
                <select value={boardDialog.destination} onChange={(event) => setBoardDialog({ ...boardDialog, destination: event.target.value })}>
                  {view.boards
                    .filter((b) => b.id !== boardDialog.board.id)
                    .map((b) => (
                      <option key={b.id} value={b.id}>
                        {boardLabel(b)}
                      </option>
                    ))}
                </select>
              </label>
            </>
          ) : (
            <label className="field-label">
              {translate("soundboard.boardName")}
              <input autoFocus value={boardDialog.name} onChange={(event) => setBoardDialog({ ...boardDialog, name: event.target.value })} />
            </label>
          )}
          <div className="dialog-actions">
            <button type="button" className="btn" onClick={() => setBoardDialog(null)}>
              {translate("soundboard.cancel")}
            </button>
            <button
              type="button"
              className={`btn ${boardDialog.mode === "delete" ? "btn-danger" : "btn-primary"}`}
              disabled={boardDialog.mode !== "delete" && boardDialog.name.trim().length === 0}
              onClick={() => void confirmBoardDialog()}
            >
              {boardDialog.mode === "delete" ? translate("soundboard.deleteBoard") : translate("soundboard.save")}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}

const MOVE_KEYS: Record<MoveWhere, string> = {
  start: "soundboard.moveToStart",
  earlier: "soundboard.moveEarlier",
  later: "soundboard.moveLater",
  end: "soundboard.moveToEnd",
};

const BOARD_DIALOG_TITLES = { create: "soundboard.createBoard", rename: "soundboard.renameBoard", delete: "soundboard.deleteBoard" } as const;

export function Modal({ label, onClose, children }: { label: string; onClose: () => void; children: React.ReactNode }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      if ((event.target as HTMLElement | null)?.dataset?.recording === "true") return;
      event.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });
  return (
    <div className="modal-backdrop" role="presentation" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="modal soundboard-dialog" role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

function ConfirmDialog(props: { title: string; text: string; confirm: string; onConfirm: () => void; onCancel: () => void }) {
  return (
    <Modal label={props.title} onClose={props.onCancel}>
      <h3>{props.title}</h3>
      <p>{props.text}</p>
      <div className="dialog-actions">
        <button type="button" className="btn" onClick={props.onCancel}>
          {translate("soundboard.cancel")}
        </button>
        <button type="button" className="btn btn-danger" onClick={props.onConfirm}>
          {props.confirm}
        </button>
      </div>
    </Modal>
  );
}

interface EditSoundDialogProps {
  editing: { sound: Sound; name: string; tags: string };
  setEditing: (next: { sound: Sound; name: string; tags: string } | null) => void;
  view: SoundboardView;
  board: string;
  hotkey: string | null;
  pause: ReturnType<typeof windowPauseSwitch>;
  onSave: () => Promise<void>;
  onMembership: (boardId: string, member: boolean) => void;
  onMove: (where: MoveWhere) => void;
  onBinding: (combination: string | null) => Promise<void>;
  onPauseError: (error: unknown) => void;
  onRemove: () => void;
}

function EditSoundDialog(props: EditSoundDialogProps) {
  const { editing, view, board } = props;
  const sound = editing.sound;
  const close = () => props.setEditing(null);
  const holdsSound = board !== ALL_BOARD && isPlacedOn(view, sound.id, board);
  const removeLabel = sound.missing ? translate("soundboard.removeMissing") : translate(`soundboard.action.${removeKind(sound)}`);
  return (
    <Modal label={translate("soundboard.editSound")} onClose={close}>
      <header className="dialog-header">
        <h3>{translate("soundboard.editSound")}</h3>
        <button type="button" className="btn btn-icon" aria-label={translate("soundboard.close")} onClick={close}>
          ×
        </button>
      </header>
      <label className="field-label">
        {translate("soundboard.name")}
        <input value={editing.name} onChange={(event) => props.setEditing({ ...editing, name: event.target.value })} />
      </label>
      <label className="field-label">
        {translate("soundboard.tags")}
        <input value={editing.tags} onChange={(event) => props.setEditing({ ...editing, tags: event.target.value })} />
      </label>
      <fieldset className="soundboard-membership">
        <legend>{translate("soundboard.boardMembership")}</legend>
        {view.boards.map((entry) => (
          <label key={entry.id} className="checkbox-row">
            <input type="checkbox" checked={isPlacedOn(view, sound.id, entry.id)} onChange={(event) => props.onMembership(entry.id, event.target.checked)} />
            {boardLabel(entry)}
          </label>
        ))}
      </fieldset>
      {holdsSound ? (
        <div className="soundboard-order">
          <span>{translate("soundboard.orderOnBoard")}</span>
          {(["start", "earlier", "later", "end"] as MoveWhere[]).map((where) => (
            <button key={where} type="button" className="btn btn-sm" onClick={() => props.onMove(where)}>
              {translate(MOVE_KEYS[where])}
            </button>
          ))}
        </div>
      ) : null}
      <label className="field-label" htmlFor="sound-hotkey">
        {translate("soundboard.hotkey")}
      </label>
      <div className="hotkey-row">
        <HotkeyField
          id="sound-hotkey"
          value={props.hotkey}
          label={translate("soundboard.hotkey")}
          placeholder={translate("soundboard.setHotkey")}
          recordingPlaceholder={translate("soundboard.pressKeys")}
          pause={props.pause}
          onCapture={(combination) => props.onBinding(combination)}
          onEscape={() => props.onBinding(null)}
          onPauseError={props.onPauseError}
        />
        {props.hotkey ? (
          <button type="button" className="btn btn-sm" aria-label={translate("soundboard.clearHotkey")} onClick={() => void props.onBinding(null)}>
            ×
          </button>
        ) : null}
      </div>
      <div className="dialog-actions">
        <button type="button" className="btn btn-danger" onClick={props.onRemove}>
          {removeLabel}
        </button>
        <span className="dialog-actions-spacer" />
        <button type="button" className="btn" onClick={close}>
          {translate("soundboard.cancel")}
        </button>
        <button type="button" className="btn btn-primary" onClick={() => void props.onSave()}>
          {translate("soundboard.save")}
        </button>
      </div>
    </Modal>
  );
}

// The section: the Basic/Pro layout switch around the screen, and the playback map of situations.
export default function SoundboardSection({ invoke = nativeInvoke, active = true }: { invoke?: Invoke; active?: boolean }) {
  const [layout, setLayout] = useState<"basic" | "pro">("basic");
  const [situationPlayback, setSituationPlayback] = useState<Record<string, PlaybackPayload>>({});
  useNativeEvent<PlaybackPayload>("soundboard-playback-state", ({ payload }) => {
    if (!payload?.situationId || typeof payload.sessionId !== "string") return;
    setSituationPlayback((old) => {
      const next = { ...old };
      if (payload.phase === "started") next[payload.sessionId] = payload;
      else delete next[payload.sessionId];
      return next;
    });
  });
  return (
    <div className="soundboard-section">
      <div className="soundboard-layout-switch" role="group" aria-label={translate("soundboardPro.mode")}>
        {(["basic", "pro"] as const).map((value) => (
          <button key={value} type="button" className="btn btn-sm" aria-pressed={layout === value} onClick={() => setLayout(value)}>
            {translate(`soundboardPro.${value}`)}
          </button>
        ))}
      </div>
      <SoundboardScreen invoke={invoke} layout={layout} situationPlayback={situationPlayback} active={active} />
    </div>
  );
}
