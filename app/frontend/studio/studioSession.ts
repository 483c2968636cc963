// The studio's clip, recording and conversion, as the screen drives them.

import { errorText } from "../shell/errors";
import { type ClipInfo, type ConversionResult, type WaveBin, WAVEFORM_BINS, conversionFailureCode, conversionRequest } from "./studioRules";

export interface StudioState {
  clip: ClipInfo | null;
  waveform: WaveBin[];
  start: number;
  end: number;
  importing: boolean;
  // The start command runs: the microphone opens, and the recording begins with its first sample.
  starting: boolean;
  recording: boolean;
  inputError: string | null;
  result: ConversionResult | null;
  convertError: string | null;
  converting: boolean;
  progress: { percent: number; stage: string } | null;
}

export interface StudioServices {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  translate: (key: string, values?: Record<string, string>) => string;
  capture: (event: string, properties?: Record<string, unknown>) => void;
  now?: () => number;
}

export interface ConvertChoice {
  voiceSource: string;
  effectId: string | null;
  pitchShift: number;
  format: "wav" | "mp3";
}

const START: StudioState = {
  clip: null,
  waveform: [],
  start: 0,
  end: 0,
  importing: false,
  starting: false,
  recording: false,
  inputError: null,
  result: null,
  convertError: null,
  converting: false,
  progress: null,
};

export class StudioSession {
  private current: StudioState = { ...START };
  // Set when the screen is left while the start command still runs: the recording then ends as
  // soon as it has begun.
  private leftWhileStarting = false;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly services: StudioServices) {}

  get state(): StudioState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(patch: Partial<StudioState>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener();
  }

  private discard(path: string | undefined | null): void {
    if (path) this.services.invoke("studio_discard_media", { path }).catch(() => undefined);
  }

  private fileLoaded(clip: ClipInfo): void {
    this.services.capture("studio_file_loaded", {
      duration_seconds: Math.round(clip.duration_secs),
      sample_rate: clip.sample_rate,
      channels: clip.channels,
      source_format: clip.source_format,
    });
  }

  private async loadClip(clip: ClipInfo): Promise<void> {
    this.set({ clip, start: 0, end: clip.duration_secs, waveform: [] });
    const waveform = await this.services.invoke("studio_get_waveform", { path: clip.path, bins: WAVEFORM_BINS });
    this.set({ waveform: Array.isArray(waveform) ? (waveform as WaveBin[]) : [] });
  }

  async importFile(path: string): Promise<void> {
    this.set({ importing: true, clip: null, waveform: [], inputError: null, result: null, convertError: null });
    try {
      const clip = (await this.services.invoke("studio_import_audio", { path })) as ClipInfo;
      await this.loadClip(clip);
      this.fileLoaded(clip);
    } catch (error) {
      this.set({ inputError: errorText(error) });
    } finally {
      this.set({ importing: false });
    }
  }

  // Starts or stops a recording; refused while live listening runs.
  async toggleRecording(listening: boolean): Promise<boolean> {
    if (listening) {
      this.set({ inputError: this.services.translate("studio.stopDazeMode") });
      return false;
    }
    if (this.current.starting) return false;
    if (!this.current.recording) {
      this.set({ starting: true, inputError: null });
      try {
        await this.services.invoke("studio_start_recording");
        if (this.leftWhileStarting) {
          this.leftWhileStarting = false;
          this.services.invoke("studio_stop_recording").catch(() => undefined);
          this.set({ starting: false });
          return false;
        }
        this.set({ starting: false, recording: true });
        return true;
      } catch (error) {
        this.leftWhileStarting = false;
        this.set({ starting: false, inputError: errorText(error), recording: false });
        return false;
      }
    }
    try {
      const clip = (await this.services.invoke("studio_stop_recording")) as ClipInfo;
      await this.loadClip(clip);
      this.fileLoaded(clip);
      this.set({ result: null, convertError: null });
    } catch (error) {
      this.set({ inputError: errorText(error) });
    } finally {
      this.set({ recording: false });
    }
    return false;
  }

  leave(): void {
    if (this.current.starting) this.leftWhileStarting = true;
    if (this.current.recording) this.services.invoke("studio_stop_recording").catch(() => undefined);
    this.set({ recording: false });
  }

  setCrop(start: number, end: number): void {
    this.set({ start, end });
  }

  removeClip(): void {
    const input = this.current.clip?.path;
    const output = this.current.result?.output_path;
    this.set({ clip: null, inputError: null, waveform: [], start: 0, end: 0, result: null, convertError: null });
    this.discard(input);
    this.discard(output);
  }

  progress(payload: { percent?: number; stage?: string } | null): void {
    if (!this.current.converting || !payload) return;
    this.set({ progress: { percent: Number(payload.percent) || 0, stage: String(payload.stage ?? "") } });
  }

  async convert(choice: ConvertChoice, listening: boolean): Promise<void> {
    if (listening) {
      this.set({ convertError: this.services.translate("studio.stopDazeFirst") });
      return;
    }
    const clip = this.current.clip;
    if (!clip || this.current.converting || this.current.importing) return;
    const effectApplied = choice.effectId !== null;
    this.discard(this.current.result?.output_path);
    this.set({ converting: true, convertError: null, result: null, progress: { percent: 0, stage: "Starting..." } });
    this.services.capture("studio_conversion_started", {
      voice_source: choice.voiceSource || "unknown",
      pitch_shift: choice.pitchShift,
      output_format: choice.format,
      input_duration_seconds: Math.round(this.current.end - this.current.start),
      effect_applied: effectApplied,
    });
    const now = this.services.now ?? Date.now;
    const began = now();
    try {
      const request = conversionRequest({
        inputPath: clip.path,
        effectId: choice.effectId,
        pitchShift: choice.pitchShift,
        start: this.current.start,
        end: this.current.end,
        format: choice.format,
      });
      const result = (await this.services.invoke("studio_convert_file", { request })) as ConversionResult;
      this.set({ result });
      this.services.capture("studio_conversion_completed", {
        duration_seconds: Math.round(result.duration_secs),
        processing_time_seconds: Math.round((now() - began) / 1000),
        output_format: result.format,
        effect_applied: effectApplied,
      });
    } catch (error) {
      const text = errorText(error);
      this.services.capture("studio_conversion_failed", {
        failure_code: conversionFailureCode(text),
        voice_source: choice.voiceSource || "unknown",
        output_format: choice.format,
        effect_applied: effectApplied,
      });
      this.set({ convertError: text });
    } finally {
      this.set({ converting: false, progress: null });
    }
  }
}

// One session per live voice connection, so that the clip, its crop and the converted result stay
// for the program's session while the user visits other sections.
const sessions = new WeakMap<object, StudioSession>();

export function studioSessionFor(owner: object, services: () => StudioServices): StudioSession {
  let session = sessions.get(owner);
  if (!session) {
    session = new StudioSession(services());
    sessions.set(owner, session);
  }
  return session;
}
