// The window's one toast list and the error catalogue behind error toasts.
//
// A failure reaches a screen as error text (a bracketed code, annotations, a sentence). An error
// toast looks that text up in the catalogue, which turns known codes and a few older native
// sentences into catalogue keys for a title, a description and a button label; anything else is
// shown as its sentence without code or annotations, in the current language when the catalogue
// knows that native sentence. At most three toasts are on screen; a toast repeating the type and
// message of one on screen replaces it.

import { translateNativeText } from "../locales/givenTexts";
import { formatDownloadSize } from "./downloadFailures";
import { displayMessageOf, errorCodeOf, errorDetailOf } from "./errors";

export type ToastType = "error" | "warning" | "success" | "info";

export interface ToastInput {
  type: ToastType;
  message: string;
  actionLabel?: string;
  action?: () => void;
  secondaryActionLabel?: string;
  secondaryAction?: () => void;
  onClose?: () => void;
  // Milliseconds until the toast closes by itself; 0 or absent keeps it until dismissed.
  duration?: number;
}

export interface Toast extends ToastInput {
  id: string;
}

export interface CatalogueEntry {
  titleKey: string;
  descriptionKey: string;
  actionLabelKey?: string;
  values?: Record<string, string>;
}

export const TOAST_LIMIT = 3;

// Drops toasts of the same type and message, keeps the newest others, appends the new one.
export function insertToast(list: readonly Toast[], toast: Toast): Toast[] {
  const others = list.filter((old) => old.type !== toast.type || old.message !== toast.message);
  return [...others.slice(Math.max(0, others.length - (TOAST_LIMIT - 1))), toast];
}

const REFRESH_DEVICES = "settings.refreshDevices";

function entry(stem: string, actionLabelKey?: string, descriptionStem = stem, titleStem = stem): CatalogueEntry {
  return {
    titleKey: `errorToast.${titleStem}Title`,
    descriptionKey: `errorToast.${descriptionStem}Desc`,
    ...(actionLabelKey ? { actionLabelKey } : {}),
  };
}

const CODE_ROWS: ReadonlyArray<[ReadonlyArray<string>, CatalogueEntry]> = [
  [["AUDIO_ROUTE_BUSY"], entry("routeBusy")],
  [["AUDIO_CAPTURE_RECOVERY_FAILED"], entry("captureLost")],
  [["AUDIO_DEVICE_DISCOVERY_BUSY"], entry("discoveryBusy")],
  [["AUDIO_DEVICE_NOT_FOUND"], entry("deviceNotFound")],
  [["AUDIO_DEVICE_AMBIGUOUS"], entry("deviceAmbiguous")],
  [["AUDIO_NO_INPUT_DEVICES"], entry("noMicrophone")],
  [["AUDIO_ROUTE_START_FAILED"], entry("routeStartFailed")],
  [["AUDIO_DEVICE_TIMEOUT"], entry("deviceTimeout")],
  [["AUDIO_COMMAND_FAILED"], entry("commandFailed")],
  [["MONITOR_STREAM_FAILED", "MONITOR_STREAM_STALLED", "MONITOR_REOPEN_FAILED"], entry("monitorStopped")],
  [["MONITOR_DEVICE_NOT_FOUND"], entry("monitorNotFound")],
  [["MONITOR_DEVICE_AMBIGUOUS"], entry("monitorAmbiguous")],
  [["MONITOR_OPEN_FAILED"], entry("monitorOpenFailed")],
  [["MONITOR_START_TIMEOUT"], entry("monitorStartTimeout")],
  [["MONITOR_TIMEOUT"], entry("monitorStartTimeout", undefined, "monitorTimeout")],
  [["MONITOR_DEVICE_REQUIRED"], entry("noSpeakers")],
  [["MONITOR_AUDIO_START_FAILED"], entry("audioNotReady", undefined, "monitorMicStartFailed")],
  [["DOWNLOAD_DISK_FULL"], entry("diskFull", undefined, "diskFullUnknown")],
];

// Matched as the whole text, else (in this order) as a part of it regardless of case.
const TEXT_ROWS: ReadonlyArray<[string, CatalogueEntry]> = [
  ["No input device available", entry("noMicrophone", REFRESH_DEVICES)],
  ["No output device available", entry("noSpeakers", REFRESH_DEVICES)],
  ["Microphone not connected", entry("microphoneDisconnected", REFRESH_DEVICES)],
  ["Audio capture not initialized", entry("audioNotReady", "errorToast.restart")],
  ["MONITOR_DEVICE_REQUIRED", entry("noSpeakers")],
  ["MONITOR_DEVICE_NOT_FOUND", entry("noSpeakers")],
  ["MONITOR_AUDIO_START_FAILED", entry("audioNotReady")],
  ["Models not loaded", entry("noModel", "errorToast.loadModels")],
  ["File not found", entry("modelMissing", "errorToast.selectModel")],
  ["Invalid file type", entry("invalidFileType")],
  ["File too small", entry("invalidModel")],
  ["Permission denied", entry("permissionDenied", "errorToast.openSettings")],
  ["Already running", entry("alreadyRunning", "errorToast.stopConversion")],
  ["Conversion failed", entry("conversionError", "errorToast.viewLogs")],
  ["Unknown error", entry("unknown", "errorToast.viewLogs")],
];

// Codes of families whose unmapped members show the native sentence rather than a text row.
const RAW_FAMILIES = /\[(MONITOR_|AUDIO_DEVICE_|AUDIO_DISCOVERY_|AUDIO_INVENTORY_)/;

function annotationOf(text: string, key: string): number | null {
  const match = new RegExp(`\\[${key}=([0-9]{1,15})\\]`).exec(text);
  return match ? Number(match[1]) : null;
}

export function lookUpError(text: string): CatalogueEntry | null {
  const code = errorCodeOf(text);
  if (code === "DOWNLOAD_DISK_FULL") {
    const freeUp = annotationOf(text, "DISK_FREE_UP_BYTES");
    const size = annotationOf(text, "DISK_SIZE_BYTES");
    if (freeUp !== null && size !== null) {
      return {
        titleKey: "errorToast.diskFullTitle",
        descriptionKey: "errorToast.diskFullDesc",
        values: { freeUp: formatDownloadSize(freeUp), size: formatDownloadSize(size) },
      };
    }
  }
  if (code !== null) {
    const row = CODE_ROWS.find(([codes]) => codes.includes(code));
    if (row) return row[1];
  }
  if (RAW_FAMILIES.test(text)) return null;
  const exact = TEXT_ROWS.find(([key]) => key === text);
  if (exact) return exact[1];
  const lower = text.toLowerCase();
  const inside = TEXT_ROWS.find(([key]) => lower.includes(key.toLowerCase()));
  return inside ? inside[1] : null;
}

export type Translate = (key: string, values?: Record<string, string>) => string;

export interface ToastView {
  title: string;
  message: string;
  // Null when no primary button is shown.
  actionLabel: string | null;
  secondaryActionLabel: string | null;
}

const TYPE_NAMES: Record<ToastType, string> = {
  error: "errorToast.types.error",
  warning: "errorToast.types.warning",
  success: "errorToast.types.success",
  info: "errorToast.types.info",
};

export function toastView(toast: ToastInput, translate: Translate): ToastView {
  const found = toast.type === "error" ? lookUpError(toast.message) : null;
  const catalogueLabel = found?.actionLabelKey ? translate(found.actionLabelKey) : null;
  return {
    title: found ? translate(found.titleKey) : translate(TYPE_NAMES[toast.type]),
    message: found ? translate(found.descriptionKey, found.values) : translateNativeText(displayMessageOf(toast.message), translate),
    actionLabel: toast.action || catalogueLabel ? (toast.actionLabel ?? catalogueLabel) : null,
    secondaryActionLabel: toast.secondaryAction && toast.secondaryActionLabel ? toast.secondaryActionLabel : null,
  };
}

export type ErrorSurface = "toast" | "dialog" | "inline" | "other";
export type Capture = (event: string, properties: Record<string, string>) => void;

const REPORT_INTERVAL_MS = 600_000;
const TRACKED_KEYS_LIMIT = 200;

// Reports each error code (with its detail) at most once in ten minutes.
export class ErrorShownTracker {
  private readonly reportedAtMs = new Map<string, number>();

  constructor(
    private readonly capture: Capture,
    private readonly nowMs: () => number = Date.now,
  ) {}

  report(text: string, surface: ErrorSurface): void {
    const code = errorCodeOf(text);
    if (code === null) return;
    const detail = errorDetailOf(text);
    const key = detail === null ? code : `${code}:${detail}`;
    const now = this.nowMs();
    const last = this.reportedAtMs.get(key);
    if (last !== undefined && now - last < REPORT_INTERVAL_MS) return;
    if (last === undefined && this.reportedAtMs.size >= TRACKED_KEYS_LIMIT) return;
    this.reportedAtMs.set(key, now);
    this.capture("error_shown", { code, surface, ...(detail === null ? {} : { error_detail: detail }) });
  }
}

export interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const browserTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// The list and its closing rules. A timed toast closes (running `onClose`) when its duration has
// passed since it was added; the dismiss button closes it at once; its buttons run their handlers
// and remove it without `onClose`.
export class ToastStore {
  private toasts: Toast[] = [];
  private counter = 0;
  private readonly timers = new Map<string, unknown>();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly tracker: Pick<ErrorShownTracker, "report">,
    private readonly playSound: (cue: "error" | "success") => void = () => {},
    private readonly clock: Timers = browserTimers,
  ) {}

  list(): readonly Toast[] {
    return this.toasts;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  addToast(input: ToastInput): string {
    this.counter += 1;
    const toast: Toast = { ...input, id: `toast-${this.counter}` };
    if (toast.type === "error") this.tracker.report(toast.message, "toast");
    const next = insertToast(this.toasts, toast);
    for (const old of this.toasts) if (!next.includes(old)) this.stopTimer(old.id);
    this.toasts = next;
    if (toast.duration && toast.duration > 0) {
      this.timers.set(toast.id, this.clock.setTimeout(() => this.dismissToast(toast.id), toast.duration));
    }
    this.notify();
    return toast.id;
  }

  // Closes the toast as its dismiss button does: `onClose` runs.
  dismissToast(id: string): void {
    const toast = this.remove(id);
    toast?.onClose?.();
  }

  pressAction(id: string): void {
    this.remove(id)?.action?.();
  }

  pressSecondaryAction(id: string): void {
    this.remove(id)?.secondaryAction?.();
  }

  showError(message: string, action?: () => void, actionLabel?: string, duration = 10_000): string {
    this.playSound("error");
    return this.addToast({ type: "error", message, action, actionLabel, duration });
  }

  showWarning(message: string, duration = 5_000): string {
    return this.addToast({ type: "warning", message, duration });
  }

  showSuccess(message: string, duration = 3_000): string {
    this.playSound("success");
    return this.addToast({ type: "success", message, duration });
  }

  showInfo(message: string, duration = 5_000): string {
    return this.addToast({ type: "info", message, duration });
  }

  private remove(id: string): Toast | undefined {
    const toast = this.toasts.find((candidate) => candidate.id === id);
    if (!toast) return undefined;
    this.stopTimer(id);
    this.toasts = this.toasts.filter((candidate) => candidate.id !== id);
    this.notify();
    return toast;
  }

  private stopTimer(id: string): void {
    if (!this.timers.has(id)) return;
    this.clock.clearTimeout(this.timers.get(id));
    this.timers.delete(id);
  }

  private notify(): void {
    for (const listener of this.listeners) listener();
  }
}
