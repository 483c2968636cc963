// The rating prompt's schedule: counts active use every second and opens the dialog at a quiet
// moment once it is due; the record lives in the window's local storage.

import { useEffect, useMemo, useRef, useState } from "react";
import { MAX_MESSAGE, REVIEW_STORAGE_KEY, type ReviewRecord, ReviewScheduler, reviewRecordOf } from "./reviewRules";

const TICK_MS = 1_000;

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

function saveRecord(record: ReviewRecord): void {
  try {
    storage()?.setItem(REVIEW_STORAGE_KEY, JSON.stringify(record));
  } catch {
    // The record holds for this run.
  }
}

function loadRecord(): ReviewRecord {
  try {
    return reviewRecordOf(storage()?.getItem(REVIEW_STORAGE_KEY));
  } catch {
    return reviewRecordOf(null);
  }
}

const anyDialogInPage = () => document.querySelector('[role="dialog"], [role="alertdialog"], [aria-modal="true"]') !== null;

export interface ReviewSchedule {
  open: boolean;
  scheduler: ReviewScheduler;
  dismiss: () => void;
  openManually: () => void;
  saveDraft: (rating: number | null, message: string) => void;
  complete: () => void;
}

// Counts active use every second; `enabled` and `blocked` as the root knows them.
export function useReviewSchedule(options: { active: boolean; enabled: boolean; blocked: boolean; voiceActive: boolean }): ReviewSchedule {
  const scheduler = useMemo(() => new ReviewScheduler(loadRecord(), Date.now()), []);
  const [open, setOpen] = useState(false);
  const facts = useRef(options);
  facts.current = options;
  const openRef = useRef(open);
  openRef.current = open;
  useEffect(() => {
    if (!options.active) return undefined;
    let lastInteractionAt = Number.NEGATIVE_INFINITY;
    const interacted = () => (lastInteractionAt = Date.now());
    const restart = () => scheduler.restartClock(Date.now());
    const timer = setInterval(() => {
      if (scheduler.isFinished()) {
        clearInterval(timer);
        return;
      }
      const outcome = scheduler.tick({
        now: Date.now(),
        enabled: facts.current.enabled,
        blocked: facts.current.blocked,
        voiceActive: facts.current.voiceActive,
        visible: document.visibilityState === "visible",
        focused: document.hasFocus(),
        lastInteractionAt,
        dialogOpen: openRef.current,
        anyDialogInPage: anyDialogInPage(),
      });
      if (outcome) saveRecord(scheduler.record);
      if (outcome === "open") setOpen(true);
    }, TICK_MS);
    window.addEventListener("pointerdown", interacted, true);
    window.addEventListener("keydown", interacted, true);
    window.addEventListener("wheel", interacted, true);
    window.addEventListener("focus", restart);
    window.addEventListener("blur", restart);
    document.addEventListener("visibilitychange", restart);
    return () => {
      clearInterval(timer);
      window.removeEventListener("pointerdown", interacted, true);
      window.removeEventListener("keydown", interacted, true);
      window.removeEventListener("wheel", interacted, true);
      window.removeEventListener("focus", restart);
      window.removeEventListener("blur", restart);
      document.removeEventListener("visibilitychange", restart);
    };
  }, [scheduler, options.active]);
  return {
    open,
    scheduler,
    dismiss: () => setOpen(false),
    openManually: () => {
      scheduler.openManually(Date.now());
      saveRecord(scheduler.record);
      setOpen(true);
    },
    saveDraft: (rating, message) => {
      scheduler.record = { ...scheduler.record, rating, message: message.slice(0, MAX_MESSAGE) };
      saveRecord(scheduler.record);
    },
    complete: () => {
      scheduler.record = { ...scheduler.record, completed: true, message: "" };
      saveRecord(scheduler.record);
    },
  };
}

