// The Voice Lab's draft on the native side: opening, optimistic effect edits through one ordered
// queue, chained autosaves, preview, apply, reset, saving a voice and sharing it.

import { errorText } from "../shell/errors";
import { type LabDraft, type LabEffect, firstSelection, pitchSelection } from "./labCatalogue";

export const LAB_DRAFT_ID = "__lab_draft__";
export const AUTOSAVE_MS = 500;

export type SaveStatus = "clean" | "saving" | "saved" | "error";

export interface SavedVoice {
  id: string;
  name: string;
  revision?: number;
  fileName?: string;
  [field: string]: unknown;
}

export interface LabState {
  draft: LabDraft | null;
  effects: LabEffect[];
  selected: number;
  name: string;
  previewing: boolean;
  busy: boolean;
  saveStatus: SaveStatus;
  dirty: boolean;
  editCount: number;
  savedCount: number;
  loadError: string | null;
  savedVoice: SavedVoice | null;
}

export interface LabServices {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  translate: (key: string, values?: Record<string, string>) => string;
  onError: (text: string) => void;
  onSuccess: (text: string) => void;
  onVoiceSaved?: (voice: SavedVoice, applied: boolean) => void;
  onDraftApplied?: () => void;
  onVoiceDisabled?: () => void;
  capture?: (event: string, properties?: Record<string, unknown>) => void;
  log?: (message: string, detail?: unknown) => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

const START: LabState = {
  draft: null,
  effects: [],
  selected: 0,
  name: "",
  previewing: false,
  busy: false,
  saveStatus: "clean",
  dirty: false,
  editCount: 0,
  savedCount: 0,
  loadError: null,
  savedVoice: null,
};

const sameValue = (a: LabEffect, b: LabEffect) => a.enabled === b.enabled && JSON.stringify(a.params) === JSON.stringify(b.params);

export class LabSession {
  private current: LabState = { ...START };
  private readonly listeners = new Set<() => void>();
  private effectQueue: Promise<void> = Promise.resolve();
  private saveChain: Promise<boolean> = Promise.resolve(true);
  private timer: unknown = null;
  private closed = false;
  private openCount = 0;

  constructor(private readonly services: LabServices) {}

  get state(): LabState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<LabState>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener();
  }

  private t(key: string, values?: Record<string, string>): string {
    return this.services.translate(key, values);
  }

  private log(message: string, detail?: unknown): void {
    (this.services.log ?? console.error)(message, detail);
  }

  private invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
    return this.services.invoke(name, args) as Promise<T>;
  }

  // --- opening and leaving ----------------------------------------------------------------------

  async open(presetId: string | undefined, autoPreview: boolean): Promise<void> {
    this.closed = false;
    const ticket = ++this.openCount;
    this.set({ savedVoice: null, loadError: null, draft: null });
    await this.saveChain.catch(() => undefined);
    try {
      const draft = await this.invoke<LabDraft>("open_lab_draft", { id: presetId ?? null });
      let previewing = false;
      if (autoPreview) {
        try {
          await this.invoke("preview_lab_draft");
          previewing = true;
        } catch (error) {
          this.log("Failed to start automatic Lab preview:", error);
          this.services.onError(this.t("voiceLab.autoPreviewFailed", { error: errorText(error) }));
        }
      }
      if (this.closed || ticket !== this.openCount) {
        if (previewing) await this.invoke("stop_lab_preview").catch(() => undefined);
        return;
      }
      this.takeDraft({ ...draft, previewing }, firstSelection(draft.effects ?? []));
      const dirty = draft.hasUnsavedChanges === true;
      this.set({ dirty, saveStatus: dirty ? "saved" : "clean" });
    } catch (error) {
      if (ticket !== this.openCount) return;
      const text = errorText(error);
      this.set({ loadError: text });
      this.log("Failed to open Lab draft:", error);
      this.services.onError(this.t("voiceLab.openFailed", { error: text }));
    }
  }

  private takeDraft(draft: LabDraft, selected: number): void {
    const effects = Array.isArray(draft.effects) ? draft.effects : [];
    const counter = this.current.editCount + 1;
    this.set({
      draft: { ...draft, effects },
      effects,
      selected,
      name: draft.draftName || draft.sourceName || "",
      previewing: draft.previewing === true,
      editCount: counter,
      savedCount: counter,
    });
  }

  async leave(autoPreview: boolean): Promise<void> {
    this.closed = true;
    this.cancelTimer();
    if (this.current.editCount !== this.current.savedCount && this.current.draft) await this.save({ silent: true });
    if (autoPreview) {
      await this.invoke("stop_lab_preview").catch((error) => this.log("Failed to stop Lab preview:", error));
    }
  }

  // --- effect edits -----------------------------------------------------------------------------

  toggle(index: number): Promise<void> {
    const effect = this.current.effects[index];
    if (!effect) return Promise.resolve();
    return this.edit(index, { ...effect, enabled: !effect.enabled }, "set_lab_effect_enabled");
  }

  setParam(index: number, key: string, value: unknown): Promise<void> {
    const effect = this.current.effects[index];
    if (!effect) return Promise.resolve();
    return this.edit(index, { ...effect, params: { ...effect.params, [key]: value } }, "set_lab_effect_param");
  }

  private replaceSlot(instanceId: string, next: LabEffect | null): void {
    const effects = next
      ? this.current.effects.map((effect) => (effect.instanceId === instanceId ? next : effect))
      : this.current.effects.filter((effect) => effect.instanceId !== instanceId);
    this.set({ effects, draft: this.current.draft ? { ...this.current.draft, effects } : null });
  }

  private edit(index: number, local: LabEffect, command: string): Promise<void> {
    if (!this.current.draft || this.current.busy) return Promise.resolve();
    this.replaceSlot(local.instanceId, local);
    this.markDirty();
    const run = this.enqueue(async () => {
      try {
        const reply = await this.invoke<LabEffect>(command, { index, enabled: local.enabled, params: local.params });
        const slot = this.current.effects.find((effect) => effect.instanceId === local.instanceId);
        if (reply && reply.instanceId === local.instanceId && slot && sameValue(slot, local)) this.replaceSlot(local.instanceId, reply);
      } catch (error) {
        await this.reconcile(local.instanceId);
        this.services.onError(this.t("voiceLab.updateFailed", { error: errorText(error) }));
      }
    });
    this.scheduleSave();
    return run;
  }

  private async reconcile(instanceId: string): Promise<void> {
    try {
      const native = await this.invoke<LabEffect[]>("get_lab_effects");
      const list = Array.isArray(native) ? native : [];
      this.replaceSlot(instanceId, list.find((effect) => effect.instanceId === instanceId) ?? null);
    } catch (error) {
      this.set({ loadError: this.t("voiceLab.reloadFailed", { error: errorText(error) }) });
    }
  }

  private enqueue(step: () => Promise<void>): Promise<void> {
    const run = this.effectQueue.then(step, step);
    this.effectQueue = run.catch(() => undefined);
    return this.effectQueue;
  }

  queueIdle(): Promise<void> {
    return this.effectQueue;
  }

  select(index: number): void {
    this.set({ selected: index });
  }

  setName(name: string): void {
    if (!this.current.draft || this.current.busy) return;
    this.set({ name });
    this.markDirty();
    this.scheduleSave();
  }

  private markDirty(): void {
    const draft = this.current.draft ? { ...this.current.draft, hasUnsavedChanges: true, recoveredDraft: false } : null;
    this.set({ dirty: true, editCount: this.current.editCount + 1, draft, savedVoice: null });
  }

  // --- autosave ---------------------------------------------------------------------------------

  private cancelTimer(): void {
    if (this.timer !== null) (this.services.clearTimer ?? clearTimeout)(this.timer as ReturnType<typeof setTimeout>);
    this.timer = null;
  }

  scheduleSave(delayMs = AUTOSAVE_MS): void {
    this.set({ saveStatus: "saving" });
    this.cancelTimer();
    const run = () => {
      this.timer = null;
      void this.save({ silent: false });
    };
    if (delayMs <= 0) run();
    else this.timer = (this.services.setTimer ?? setTimeout)(run, delayMs);
  }

  retrySave(): Promise<boolean> {
    this.cancelTimer();
    return this.save({ silent: false });
  }

  // One save_lab_state after the previous save and the effect queue; true when it succeeded.
  save({ silent }: { silent: boolean }): Promise<boolean> {
    const run = this.saveChain.then(async () => {
      await this.effectQueue;
      const edits = this.current.editCount;
      try {
        await this.invoke("save_lab_state", { draftName: this.current.name });
        if (this.current.editCount === edits) this.set({ savedCount: edits, saveStatus: "saved" });
        return true;
      } catch (error) {
        this.log("Failed to save Lab draft:", error);
        if (this.current.editCount === edits) {
          this.set({ saveStatus: "error" });
          if (!silent) this.services.onError(this.t("voiceLab.autosaveFailed", { error: errorText(error) }));
        }
        return false;
      }
    });
    this.saveChain = run.catch(() => false);
    return run;
  }

  // Waits for the queue, stops the timer and saves unsaved edits; false when that save failed.
  private async flush(silent: boolean): Promise<boolean> {
    await this.effectQueue;
    this.cancelTimer();
    if (this.current.editCount === this.current.savedCount) return true;
    return this.save({ silent });
  }

  // --- preview, apply, resets -------------------------------------------------------------------

  private async withBusy(work: () => Promise<void>): Promise<void> {
    this.set({ busy: true });
    try {
      await work();
    } finally {
      this.set({ busy: false });
    }
  }

  private setPreviewing(previewing: boolean): void {
    this.set({ previewing, draft: this.current.draft ? { ...this.current.draft, previewing } : null });
  }

  setPreview(on: boolean): Promise<void> {
    if (!this.current.draft || this.current.busy) return Promise.resolve();
    return this.withBusy(async () => {
      if (on) {
        try {
          await this.invoke("preview_lab_draft");
          this.setPreviewing(true);
        } catch (error) {
          this.log("Failed to start Lab preview:", error);
          this.services.onError(this.t("voiceLab.previewFailed", { error: errorText(error) }));
        }
        return;
      }
      await this.effectQueue;
      try {
        await this.invoke("stop_lab_preview");
        this.setPreviewing(false);
      } catch (error) {
        this.services.onError(this.t("voiceLab.pauseFailed", { error: errorText(error) }));
      }
    });
  }

  setUseVoice(on: boolean): Promise<void> {
    if (!this.current.draft || this.current.busy) return Promise.resolve();
    return this.withBusy(async () => {
      await this.effectQueue;
      if (on) {
        try {
          await this.invoke("apply_lab_draft");
        } catch (error) {
          this.log("Failed to apply Lab draft:", error);
          this.services.onError(this.t("voiceLab.applyFailed", { error: errorText(error) }));
          return;
        }
        this.services.onDraftApplied?.();
        try {
          await this.invoke("preview_lab_draft");
          this.setPreviewing(true);
        } catch (error) {
          this.log("Failed to resume Lab preview after applying draft:", error);
          this.services.onError(this.t("voiceLab.resumeAfterApplyFailed", { error: errorText(error) }));
        }
        this.services.onSuccess(this.t("voiceLab.nowActive"));
        return;
      }
      try {
        await this.invoke("stop_lab_preview");
        this.setPreviewing(false);
        this.services.onVoiceDisabled?.();
      } catch (error) {
        this.services.onError(this.t("voiceLab.disableFailed", { error: errorText(error) }));
      }
    });
  }

  resetEffect(index: number): Promise<void> {
    if (!this.current.draft || this.current.busy) return Promise.resolve();
    return this.withBusy(async () => {
      await this.effectQueue;
      try {
        const reply = await this.invoke<LabEffect>("reset_lab_effect", { index });
        if (reply?.instanceId) this.replaceSlot(reply.instanceId, reply);
        this.markDirty();
        this.scheduleSave(0);
      } catch (error) {
        this.log("Failed to reset Lab effect:", error);
        this.services.onError(this.t("voiceLab.resetEffectFailed", { error: errorText(error) }));
      }
    });
  }

  resetDraft(): Promise<boolean> {
    if (!this.current.draft || this.current.busy) return Promise.resolve(false);
    let done = false;
    return this.withBusy(async () => {
      await this.flush(true);
      try {
        const draft = await this.invoke<LabDraft>("reset_lab_draft");
        this.takeDraft(draft, pitchSelection(draft.effects ?? []));
        this.set({ dirty: false, saveStatus: "clean", savedVoice: null });
        this.services.onSuccess(this.t(draft.sourceName ? "voiceLab.restored" : "voiceLab.cleared"));
        done = true;
      } catch (error) {
        this.log("Failed to reset Lab draft:", error);
        this.services.onError(this.t("voiceLab.resetFailed", { error: errorText(error) }));
      }
    }).then(() => done);
  }

  // --- saving, export, share --------------------------------------------------------------------

  // The saved revision that export and share use: the last saved voice, else the draft's source.
  savedRevision(): SavedVoice | null {
    if (this.current.savedVoice) return this.current.savedVoice;
    const draft = this.current.draft;
    if (draft?.sourceId && draft.sourceName && draft.sourceRevision) {
      return { id: draft.sourceId, name: draft.sourceName, revision: draft.sourceRevision };
    }
    return null;
  }

  private async saveVoiceNow(saveAsNew: boolean, apply: boolean): Promise<SavedVoice | null> {
    const name = this.current.name.trim();
    if (!this.current.draft || !name) return null;
    if (!(await this.flush(false))) return null;
    try {
      const voice = await this.invoke<SavedVoice>("save_lab_voice", { name, icon: "custom", saveAsNew });
      this.services.capture?.("lab_voice_saved", { save_as_new: saveAsNew, applied: apply });
      const draft = this.current.draft
        ? {
            ...this.current.draft,
            sourceId: voice.id,
            sourceName: voice.name,
            sourceRevision: voice.revision ?? null,
            canUpdateSource: true,
            draftName: voice.name,
            hasUnsavedChanges: false,
            recoveredDraft: false,
          }
        : null;
      this.set({ draft, name: voice.name, saveStatus: "clean", dirty: false, savedCount: this.current.editCount });
      if (apply) await this.invoke("stop_lab_preview").catch((error) => this.log("Failed to stop Lab preview:", error));
      this.services.onVoiceSaved?.(voice, apply);
      this.set({ savedVoice: voice });
      if (apply) {
        try {
          await this.invoke("preview_lab_draft");
          this.setPreviewing(true);
        } catch (error) {
          this.setPreviewing(false);
          this.log("Failed to resume Lab preview after saving voice:", error);
          this.services.onError(this.t("voiceLab.resumeAfterSaveFailed", { error: errorText(error) }));
        }
      }
      this.services.onSuccess(
        apply
          ? this.t("voiceLab.savedApplied", { name: voice.name })
          : this.t("voiceLab.savedRevision", { name: voice.name, revision: String(voice.revision ?? 1) }),
      );
      return voice;
    } catch (error) {
      this.log("Failed to save:", error);
      this.services.onError(this.t("voiceLab.saveFailed", { error: errorText(error) }));
      return null;
    }
  }

  saveVoice(saveAsNew: boolean, apply: boolean): Promise<SavedVoice | null> {
    if (this.current.busy) return Promise.resolve(null);
    let saved: SavedVoice | null = null;
    return this.withBusy(async () => {
      saved = await this.saveVoiceNow(saveAsNew, apply);
    }).then(() => saved);
  }

  // Share needs a saved revision without unsaved edits: save first (as the primary button would).
  share(primarySaveAsNew: boolean, shareAction: (voice: SavedVoice) => Promise<void>): Promise<void> {
    if (this.current.busy || !this.current.draft) return Promise.resolve();
    return this.withBusy(async () => {
      let voice = this.savedRevision();
      if (this.current.dirty || !voice) voice = await this.saveVoiceNow(primarySaveAsNew, false);
      if (voice) await shareAction(voice);
    });
  }

  exportSaved(exportAction: (voice: SavedVoice) => Promise<void>): Promise<void> {
    const voice = this.savedRevision();
    if (this.current.busy || !voice) return Promise.resolve();
    return this.withBusy(() => exportAction(voice));
  }
}
