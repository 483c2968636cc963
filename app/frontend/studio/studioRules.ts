// The studio's rules: the voice-load queue, the crop editor's ranges and waveform, times, and the
// conversion failure codes.

import { errorText } from "../shell/errors";
import {
  DOWNLOAD_UNKNOWN,
  type DownloadCapacity,
  checkDownloadCapacity,
  downloadFailureMessage,
  parseDownloadFailure,
  recordDownloadFailure,
} from "../shell/downloadFailures";

export const WAVEFORM_BINS = 640;
export const RECORDING_LIMIT = "5:00";

export interface ClipInfo {
  path: string;
  duration_secs: number;
  sample_rate: number;
  channels: number;
  file_name?: string;
  source_format?: string;
}

export interface ConversionResult {
  output_path: string;
  duration_secs: number;
  sample_rate: number;
  format: "wav" | "mp3" | string;
}

export interface WaveBin {
  min: number;
  max: number;
}

// Minutes, a colon and two-digit seconds, both rounded down.
export function clock(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function cropRanges(duration: number, start: number, end: number) {
  return {
    start: { min: 0, max: Math.max(0.1, end - 0.1) },
    end: { min: Math.min(duration, start + 0.1), max: duration },
    shadeStart: duration > 0 ? start / duration : 0,
    shadeEnd: duration > 0 ? 1 - end / duration : 0,
  };
}

// One vertical line per bin in a 1000 × 100 box.
export function waveformLines(bins: readonly WaveBin[]): Array<{ x: number; y1: number; y2: number }> {
  const n = bins.length;
  return bins.map((bin, i) => ({
    x: ((i + 0.5) / n) * 1000,
    y1: 50 - Math.max(0.02, bin.max) * 44,
    y2: 50 - Math.min(-0.02, bin.min) * 44,
  }));
}

export function pitchText(value: number): string {
  return `${value >= 0 ? "+" : ""}${value}st`;
}

const WORKER_CODES = [
  "WORKER_STATUS_FAILED",
  "WORKER_EXITED",
  "WORKER_WRITE_FAILED",
  "WORKER_DISCONNECTED",
  "WORKER_TIMEOUT",
  "WORKER_PROTOCOL_INVALID",
  "WORKER_REQUEST_PANICKED",
  "WORKER_NOT_READY",
  "WORKER_CONVERT_FAILED",
];

export function conversionFailureCode(text: string): string {
  const worker = /\[(WORKER_[A-Z0-9_]*)\]/.exec(text);
  if (worker) return WORKER_CODES.includes(worker[1]) ? worker[1] : "WORKER_UNKNOWN_FAILURE";
  if (text.includes("No RVC model loaded")) return "NO_MODEL_LOADED";
  if (text.includes("Resample")) return "RESAMPLE_FAILED";
  if (text.includes("write") || text.includes("WAV") || text.includes("MP3")) return "OUTPUT_WRITE_FAILED";
  return "STUDIO_CONVERSION_FAILED";
}

export function conversionRequest(options: {
  inputPath: string;
  effectId: string | null;
  pitchShift: number;
  start: number;
  end: number;
  format: "wav" | "mp3";
}) {
  return {
    inputPath: options.inputPath,
    useRvc: true,
    useDsp: options.effectId !== null,
    dspPresetId: options.effectId,
    pitchShift: options.pitchShift,
    trimStartSecs: options.start,
    trimEndSecs: options.end,
    outputFormat: options.format,
  };
}

// --- voice loading -----------------------------------------------------------------------------

export interface VoiceLoaderServices {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  translate: (key: string, values?: Record<string, string>) => string;
  capture: (event: string, properties?: Record<string, unknown>) => void;
  // The load ended with nothing queued: loaded or not, and the error to show.
  settled: (id: string, loaded: boolean, error: string | null) => void;
}

// One voice loads at a time; a choice made meanwhile waits as the single queued id.
export class VoiceLoadQueue {
  loading: string | null = null;
  queued: string | null = null;

  constructor(private readonly services: VoiceLoaderServices) {}

  choose(id: string): void {
    if (this.loading === null) {
      void this.run(id);
      return;
    }
    this.queued = id === this.loading ? null : id;
  }

  private async load(id: string): Promise<void> {
    const { invoke } = this.services;
    const status = (await invoke("check_models_status")) as { ready?: boolean; downloadCapacity?: DownloadCapacity } | null;
    if (!status?.ready) {
      try {
        const full = status?.downloadCapacity ? checkDownloadCapacity(status.downloadCapacity, "AI voices") : null;
        if (full) throw full;
        await invoke("download_models");
      } catch (error) {
        const failure = parseDownloadFailure(error);
        this.report(failure);
        throw new Error(downloadFailureMessage(failure, this.services.translate));
      }
    }
    await invoke("ensure_selected_pitch_model");
    await invoke("activate_rvc_voice", { id });
  }

  private report(failure: ReturnType<typeof parseDownloadFailure>): void {
    if (!recordDownloadFailure("core_models_studio", failure)) return;
    this.services.capture("core_models_download_failed", {
      source: "studio",
      failure_stage: failure.stage,
      failure_code: failure.code,
      ...(failure.downloadSource ? { download_source: failure.downloadSource } : {}),
    });
  }

  private async run(id: string): Promise<void> {
    this.loading = id;
    let error: unknown = null;
    try {
      await this.load(id);
    } catch (caught) {
      error = caught ?? "unknown error";
    }
    const next = this.queued;
    this.queued = null;
    this.loading = next;
    let shown: string | null = null;
    if (error !== null) {
      const text = errorText(error);
      if (text.includes("[VOICE_ACTIVATION_CANCELLED]") || text.includes("[VOICE_ACTIVATION_BUSY]")) {
        this.services.capture("studio_voice_load_superseded", { reason: text.includes("CANCELLED") ? "cancelled" : "busy" });
      } else if (next === null) {
        const failure = parseDownloadFailure(text);
        shown = this.services.translate("studio.failedToLoad", {
          error: failure.code === DOWNLOAD_UNKNOWN ? text : downloadFailureMessage(failure, this.services.translate),
        });
      }
    }
    if (next !== null) {
      await this.run(next);
      return;
    }
    this.services.settled(id, error === null, shown);
  }
}
