// The fast-voice panel's actions: loading the catalogue, choosing a voice (download when needed,
// activate, verify against the control state) and switching it off. One voice is prepared at a
// time; the preparing mark is shown before any slow work starts.

import { downloadFailureMessage, failureCodeOf, parseDownloadFailure, recordDownloadFailure } from "../shell/downloadFailures";
import { errorText } from "../shell/errors";

export interface HyperlitePresentation {
  image?: string;
  imageSrc?: string;
  accentColor?: string;
  portraitScale?: number;
  portraitOffsetY?: number;
  portraitOrigin?: string | null;
  textColor?: string | null;
  backgroundTop?: string | null;
  backgroundBottom?: string | null;
}

export interface HyperliteVoice {
  id: string;
  name: string;
  tone: string;
  accent: string;
  gender: string;
  defaultPitchShift: number;
  installed: boolean;
  presentation?: HyperlitePresentation;
}

export interface HyperliteStatus {
  activeVoiceId: string | null;
  // False where the build names no download host: voices not on this computer cannot be fetched.
  downloadsAvailable: boolean;
  voices: HyperliteVoice[];
}

export interface FastVoiceHost {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  // Resolves once the loading overlay has painted.
  afterPaint(): Promise<void>;
  translate(key: string, values?: Record<string, string>): string;
  showError(message: string): void;
  showSuccess(message: string): void;
  capture?(event: string, properties?: Record<string, unknown>): void;
  log?(message: string, detail?: unknown): void;
  voiceActivated(voice: HyperliteVoice, controlState: Record<string, unknown>): void;
  voiceSwitchedOff(): void;
}

export interface FastVoiceState {
  status: HyperliteStatus;
  preparing: string | null;
}

const EMPTY: HyperliteStatus = { activeVoiceId: null, downloadsAvailable: true, voices: [] };

function statusOf(value: unknown): HyperliteStatus {
  const record = (value ?? {}) as Partial<HyperliteStatus>;
  return {
    activeVoiceId: typeof record.activeVoiceId === "string" ? record.activeVoiceId : null,
    downloadsAvailable: record.downloadsAvailable !== false,
    voices: Array.isArray(record.voices) ? record.voices : [],
  };
}

export class FastVoices {
  private current: FastVoiceState = { status: EMPTY, preparing: null };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly host: FastVoiceHost) {}

  get state(): FastVoiceState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<FastVoiceState>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener();
  }

  async load(): Promise<void> {
    try {
      this.update({ status: statusOf(await this.host.invoke("get_hyperlite_status")) });
    } catch (error) {
      this.host.showError(this.host.translate("fastVoicePanel.statusUnavailable", { error: errorText(error) }));
    }
  }

  async refreshCatalogue(): Promise<void> {
    try {
      if ((await this.host.invoke("refresh_beatrice_catalogue")) === true) await this.load();
    } catch (error) {
      this.host.log?.("Could not refresh the fast-voice catalogue:", error);
    }
  }

  // The control state names the live fast voice; anything else means none.
  followControlState(snapshot: Record<string, unknown>): void {
    const ai = snapshot.ai as { engine?: unknown; id?: unknown } | undefined;
    const id = ai?.engine === "hyperlite" && typeof ai.id === "string" ? ai.id : null;
    if (id !== this.current.status.activeVoiceId) this.update({ status: { ...this.current.status, activeVoiceId: id } });
  }

  clearActive(): void {
    if (this.current.status.activeVoiceId !== null) this.update({ status: { ...this.current.status, activeVoiceId: null } });
  }

  // Whether choosing the voice can work: it is on this computer or the build can download it.
  canChoose(voice: HyperliteVoice): boolean {
    return voice.installed || this.current.status.downloadsAvailable;
  }

  async choose(voice: HyperliteVoice): Promise<void> {
    if (this.current.preparing !== null || !this.canChoose(voice)) return;
    this.update({ preparing: voice.id });
    let stage: "download" | "activate" | "verify" = "download";
    try {
      if (!voice.installed) {
        this.host.capture?.("hyperlite_model_download_started", { voice_id: voice.id, source: "activation" });
        await this.host.invoke("download_hyperlite_voice", { voiceId: voice.id });
        this.host.capture?.("hyperlite_model_downloaded", { voice_id: voice.id, source: "activation" });
      }
      stage = "activate";
      await this.host.afterPaint();
      const status = statusOf(await this.host.invoke("activate_hyperlite_voice", { voiceId: voice.id }));
      stage = "verify";
      const control = ((await this.host.invoke("control_get_state")) ?? {}) as Record<string, unknown>;
      const ai = control.ai as { engine?: unknown; id?: unknown } | undefined;
      if (ai?.engine !== "hyperlite" || ai.id !== voice.id || control.bypass !== false) {
        this.host.capture?.("hyperlite_activation_failed", { failure_stage: "verify", failure_code: "state_mismatch" });
        return;
      }
      this.update({ status });
      this.host.voiceActivated(voice, control);
      this.host.showSuccess(this.host.translate("fastVoicePanel.live", { name: voice.name }));
      this.host.capture?.("hyperlite_voice_activated", { voice_id: voice.id, context: "user_selected", cadence_ms: 40 });
    } catch (error) {
      this.reportFailure(voice, stage, error);
    } finally {
      this.update({ preparing: null });
    }
  }

  private reportFailure(voice: HyperliteVoice, stage: "download" | "activate" | "verify", error: unknown): void {
    let message = errorText(error);
    if (stage === "download") {
      const failure = parseDownloadFailure(error);
      message = downloadFailureMessage(failure, (key, values) => this.host.translate(key, values));
      if (!recordDownloadFailure("hyperlite_voice", failure)) return;
      this.host.capture?.("hyperlite_model_download_failed", { voice_id: voice.id, source: "activation", failure_code: failure.code });
    }
    this.host.capture?.("hyperlite_activation_failed", { failure_stage: stage, failure_code: failureCodeOf(error) });
    this.host.showError(message);
  }

  async switchOff(): Promise<void> {
    try {
      this.update({ status: statusOf(await this.host.invoke("unload_hyperlite_voice")) });
      this.host.voiceSwitchedOff();
      this.host.capture?.("hyperlite_voice_stopped");
      this.host.showSuccess(this.host.translate("fastVoicePanel.stopped"));
    } catch (error) {
      this.host.showError(errorText(error));
    }
  }
}

// The card's style from its presentation: accent, portrait placement, text colour, background.
export function cardStyle(presentation: HyperlitePresentation | undefined): Record<string, string> {
  const style: Record<string, string> = {};
  if (!presentation) return style;
  if (presentation.accentColor) style["--voice-accent"] = presentation.accentColor;
  style["--portrait-scale"] = String(presentation.portraitScale ?? 1);
  style["--portrait-offset-y"] = `${presentation.portraitOffsetY ?? 0}%`;
  style["--portrait-origin"] = presentation.portraitOrigin || "center bottom";
  if (presentation.textColor) style.color = presentation.textColor;
  if (presentation.backgroundTop && presentation.backgroundBottom) {
    style.background = `linear-gradient(160deg, ${presentation.backgroundTop}, ${presentation.backgroundBottom})`;
  }
  return style;
}

// A signed semitone value with at most one decimal: "+2 ST", "-0.5 ST", "0 ST".
export function semitoneText(value: number): string {
  const rounded = Math.round(value * 10) / 10;
  return `${rounded > 0 ? "+" : ""}${rounded} ST`;
}
