// Download failures arrive as error text in the native grammar: a bracketed code, bracketed
// "[KEY=value]" annotations and a sentence. These helpers read that text into a structured
// failure, check disk space before a download starts, render the message a screen shows, keep a
// disk-full failure from being reported again within a minute, and reduce any error to one of a
// few analytics failure codes. Pure functions plus one window-wide recorder; no native command.

export type DownloadStage = "stream" | "storage" | "verification" | "import" | "request" | "unknown";

export interface DownloadFailure {
  code: string;
  stage: DownloadStage;
  message: string;
  downloadSource: "mirror" | "huggingface" | null;
  freeUpBytes: number | null;
  sizeBytes: number | null;
}

// As `check_models_status` reports it.
export interface DownloadCapacity {
  sufficient: boolean;
  availableBytes: number | null;
  requiredBytes: number;
}

export const DOWNLOAD_UNKNOWN = "DOWNLOAD_UNKNOWN";
export const DOWNLOAD_DISK_FULL = "DOWNLOAD_DISK_FULL";
export const DEFAULT_DOWNLOAD_MESSAGE = "The download did not finish. Please try again.";

const GIB_BYTES = 1024 ** 3;
const MIB_BYTES = 1024 ** 2;
// Kept free on the drive besides what the download itself needs.
const RESERVE_BYTES = 128 * MIB_BYTES;
const REPEAT_WINDOW_MS = 60_000;

const ANNOTATION = /\[([A-Z][A-Z0-9_]{1,40})=([a-z0-9_]{1,48})\]\s*/g;
const CODE = /\[([A-Z0-9_]+)\]\s*/;
const BYTE_COUNT = /^[0-9]{1,15}$/;

const STAGES: ReadonlyArray<[ReadonlyArray<string>, DownloadStage]> = [
  [["DOWNLOAD_STREAM_INTERRUPTED"], "stream"],
  [["DOWNLOAD_DISK_FULL", "DOWNLOAD_STORAGE_UNAVAILABLE"], "storage"],
  [["DOWNLOAD_VERIFICATION_FAILED", "DOWNLOAD_CATALOG_MISMATCH", "DOWNLOAD_MODEL_INCOMPATIBLE"], "verification"],
  [["VOICE_LIBRARY_SAVE_FAILED"], "import"],
];

function stageOf(code: string): DownloadStage {
  for (const [codes, stage] of STAGES) if (codes.includes(code)) return stage;
  return code.startsWith("DOWNLOAD_") ? "request" : "unknown";
}

function byteCountOf(value: string | undefined): number | null {
  if (value === undefined || !BYTE_COUNT.test(value)) return null;
  const bytes = Number(value);
  return bytes > 0 ? bytes : null;
}

function textOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "";
}

export function parseDownloadFailure(error: unknown): DownloadFailure {
  const annotations = new Map<string, string>();
  const rest = textOf(error).replace(ANNOTATION, (_whole, key: string, value: string) => {
    annotations.set(key, value);
    return "";
  });
  const match = CODE.exec(rest);
  const code = match ? match[1] : DOWNLOAD_UNKNOWN;
  const message = match ? (rest.slice(0, match.index) + rest.slice(match.index + match[0].length)).trim() : "";
  const source = annotations.get("DOWNLOAD_SOURCE");
  return {
    code,
    stage: stageOf(code),
    message: message.length > 0 ? message : DEFAULT_DOWNLOAD_MESSAGE,
    downloadSource: source === "mirror" || source === "huggingface" ? source : null,
    freeUpBytes: byteCountOf(annotations.get("DISK_FREE_UP_BYTES")),
    sizeBytes: byteCountOf(annotations.get("DISK_SIZE_BYTES")),
  };
}

// "1.5 GB" from 1 GiB up, else whole MiB rounded up ("129 MB").
export function formatDownloadSize(bytes: number): string {
  if (bytes >= GIB_BYTES) return `${(bytes / GIB_BYTES).toFixed(1)} GB`;
  return `${Math.ceil(bytes / MIB_BYTES)} MB`;
}

// Null when the download fits; else an error whose text parses back to a disk-full failure.
export function checkDownloadCapacity(capacity: DownloadCapacity, what = "AI voices"): Error | null {
  if (capacity.sufficient !== false || capacity.availableBytes === null) return null;
  const freeUp = Math.ceil(Math.max(1, capacity.requiredBytes - capacity.availableBytes));
  const size = Math.ceil(Math.max(1, capacity.requiredBytes - RESERVE_BYTES));
  return new Error(
    `[${DOWNLOAD_DISK_FULL}][DISK_FREE_UP_BYTES=${freeUp}][DISK_SIZE_BYTES=${size}] Not enough disk space: ` +
      `free up ${formatDownloadSize(freeUp)} to download ${what} (${formatDownloadSize(size)}), then try again.`,
  );
}

export type Translate = (key: string, values?: Record<string, string>) => string;

export function downloadFailureMessage(failure: DownloadFailure, translate: Translate): string {
  if (failure.code !== DOWNLOAD_DISK_FULL) return failure.message;
  if (failure.freeUpBytes !== null && failure.sizeBytes !== null) {
    return translate("errorToast.diskFullDesc", {
      freeUp: formatDownloadSize(failure.freeUpBytes),
      size: formatDownloadSize(failure.sizeBytes),
    });
  }
  return translate("errorToast.diskFullUnknownDesc");
}

// Remembers, per download role ("core_models", "community_voice" …), the last disk-full report.
export class DownloadFailureRecorder {
  private readonly last = new Map<string, { code: string; atMs: number }>();

  record(key: string, failure: Pick<DownloadFailure, "code">, nowMs: number): boolean {
    if (failure.code !== DOWNLOAD_DISK_FULL) {
      this.last.delete(key);
      return true;
    }
    const previous = this.last.get(key);
    if (previous && previous.code === failure.code && nowMs - previous.atMs < REPEAT_WINDOW_MS) return false;
    this.last.set(key, { code: failure.code, atMs: nowMs });
    return true;
  }

  clear(key: string): void {
    this.last.delete(key);
  }
}

const windowRecorder = new DownloadFailureRecorder();

export function recordDownloadFailure(key: string, failure: Pick<DownloadFailure, "code">, nowMs = Date.now()): boolean {
  return windowRecorder.record(key, failure, nowMs);
}

export function clearDownloadFailure(key: string): void {
  windowRecorder.clear(key);
}

export const FAILURE_CODES = [
  "network",
  "timeout",
  "disk_full",
  "permission",
  "model_missing",
  "out_of_memory",
  "unsupported",
  "state_mismatch",
  "unknown",
] as const;
export type FailureCode = (typeof FAILURE_CODES)[number];
export const FAILURE_STAGES = ["download", "generate", "activate", "verify", "unknown"] as const;
export type FailureStage = (typeof FAILURE_STAGES)[number];

// First match wins, so a timed-out fetch is a timeout, not a network failure.
const FAILURE_RULES: ReadonlyArray<[ReadonlyArray<string>, FailureCode]> = [
  [["timeout", "timed out"], "timeout"],
  [["disk full", "no space", "enospc"], "disk_full"],
  [["out of memory", "allocation failed", "bad_alloc"], "out_of_memory"],
  [["permission", "access denied"], "permission"],
  [["not found", "missing", "not installed"], "model_missing"],
  [["network", "fetch", "connect", "http"], "network"],
  [["unsupported", "not supported"], "unsupported"],
];

export function failureCodeOf(error: unknown): FailureCode {
  const text = (error instanceof Error ? error.message : typeof error === "string" ? error : String(error)).toLowerCase();
  for (const [needles, code] of FAILURE_RULES) if (needles.some((needle) => text.includes(needle))) return code;
  return "unknown";
}

export function normaliseFailure(fields: { failure_code?: unknown; failure_stage?: unknown }): {
  failure_code: FailureCode;
  failure_stage: FailureStage;
} {
  const code = FAILURE_CODES.find((known) => known === fields.failure_code) ?? "unknown";
  const stage = FAILURE_STAGES.find((known) => known === fields.failure_stage) ?? "unknown";
  return { failure_code: code, failure_stage: stage };
}
