// The application root's share of AI voice processing: the response configuration changes (manual
// or automatic), the audio runtime switches every card follows, the automatic adjustment loop and
// the one-off Hyperlite speed check. Held once by the root next to the live voice.

import type { ToastInput } from "../shell/toasts";
import type { LiveVoice, VoiceMode } from "../voice/liveVoice";
import { AUTO_POLL_MS, AutomaticAdjustment } from "./autoAdjust";
import { graphicsClassOf } from "./graphicsClass";
import type { ProcessingStatus } from "./processingStatus";
import type { ResponseConfig } from "./responseModes";
import { type AudioSwitches, announceSwitches, onSwitches } from "./runtimeSwitches";
import { HyperliteSpeedCheck, type SpeedTarget } from "../fast-voices/speedCheck";

export interface AiRootServices {
  addToast(input: ToastInput): string;
  showError(message: string): void;
  translate(key: string, values?: Record<string, string>): string;
  capture?(event: string, properties?: Record<string, unknown>): void;
  showVoiceMode(mode: VoiceMode): void;
  storage?: Storage;
  log?(message: string, detail?: unknown): void;
}

const PAUSE_NOTE_KEY = "kivo_audio_buffer_pause_note_v1";
const DEFAULT_ASSIGNED_KEY = "kivo_buffer_default_assigned_v1";
const PAUSE_TOAST_MS = 8_000;
const SPEED_WARNING_MS = 20_000;

export class AiRoot {
  readonly adjustment: AutomaticAdjustment;
  private switchesRecord: AudioSwitches | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly speedCheck: HyperliteSpeedCheck;
  private speedRunning = false;

  constructor(
    private readonly voice: LiveVoice,
    private readonly services: AiRootServices,
    nowMs: () => number = () => Date.now(),
  ) {
    this.adjustment = new AutomaticAdjustment({
      now: nowMs,
      currentConfig: () => this.config(),
      applyAuto: (config) => this.sendResponse(config, "auto"),
      addToast: (input) => services.addToast(input),
      translate: (key, values) => services.translate(key, values),
      setJitterOff: async () => {
        await this.chooseSwitch("set_rvc_output_jitter_mode", { mode: "off" });
      },
      showHyperlite: () => services.showVoiceMode("hyperlite"),
      showEffects: () => services.showVoiceMode("effects"),
      capture: services.capture,
    });
    this.speedCheck = new HyperliteSpeedCheck({
      now: nowMs,
      wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      stillLive: () => this.hyperliteLive(),
      invoke: (name, args) => voice.call(name, args),
      storage: services.storage,
      capture: services.capture,
      gpuClassOf: graphicsClassOf,
      openMode: (target: SpeedTarget) => services.showVoiceMode(target === "high_quality" ? "high-quality" : "effects"),
      warn: (target) =>
        new Promise((resolve) => {
          services.addToast({
            type: "warning",
            message: services.translate("aiVoicesTab.speed.warning"),
            actionLabel: services.translate(target === "high_quality" ? "aiVoicesTab.speed.tryHighQuality" : "aiVoicesTab.speed.tryEffects"),
            action: () => resolve(target),
            secondaryActionLabel: services.translate("aiVoicesTab.speed.dontShow"),
            secondaryAction: () => resolve("dont_show_again"),
            onClose: () => resolve("dismissed"),
            duration: SPEED_WARNING_MS,
          });
        }),
    });
  }

  get switches(): AudioSwitches | null {
    return this.switchesRecord;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  config(): ResponseConfig {
    const settings = this.voice.state.settings;
    return { blockSize: settings.blockSizeMs, extraSamples: settings.extraSamples, crossfadeSize: settings.crossfadeSize };
  }

  // A response change made by the user: the automatic detectors stop for the session first.
  async changeResponse(config: ResponseConfig): Promise<boolean> {
    this.adjustment.lockForSession();
    try {
      await this.sendResponse(config);
      return true;
    } catch (error) {
      this.services.showError(error instanceof Error ? error.message : String(error));
      return false;
    }
  }

  private async sendResponse(config: ResponseConfig, source?: "auto"): Promise<void> {
    await this.voice.call("set_rvc_response_config", { ...config, ...(source ? { source } : {}) });
    this.voice.update({
      settings: { ...this.voice.state.settings, blockSizeMs: config.blockSize, extraSamples: config.extraSamples, crossfadeSize: config.crossfadeSize },
    });
  }

  // Sends a switch command; the returned record is taken and announced.
  async chooseSwitch(command: string, args: Record<string, unknown> = {}): Promise<AudioSwitches> {
    const record = (await this.voice.call<AudioSwitches>(command, args)) ?? {};
    announceSwitches(record);
    return record;
  }

  async readSwitches(): Promise<AudioSwitches | null> {
    try {
      const record = await this.voice.call<AudioSwitches>("get_audio_runtime_switches");
      if (record && typeof record === "object") announceSwitches(record);
      return record ?? null;
    } catch (error) {
      this.services.log?.("Could not read the audio switches:", error);
      return null;
    }
  }

  // Follows announced records: reloads effect presets when the engine or voice updates change,
  // and tells the user once when the audio buffer was paused to Classic.
  private takeSwitches(record: AudioSwitches): void {
    const old = this.switchesRecord;
    this.switchesRecord = record;
    if (old && (old.dspEngine !== record.dspEngine || old.voiceUpdates !== record.voiceUpdates)) void this.voice.reloadPresets();
    const storage = this.services.storage;
    try {
      if (record.experimentalPaused && !old?.experimentalPaused && storage?.getItem(PAUSE_NOTE_KEY) !== "shown") {
        storage?.setItem(PAUSE_NOTE_KEY, "shown");
        this.services.addToast({ type: "warning", message: this.services.translate("aiVoicesTab.switches.bufferPaused"), duration: PAUSE_TOAST_MS });
      } else if (!record.experimentalPaused) {
        storage?.removeItem(PAUSE_NOTE_KEY);
      }
      const source = record.jitterModeSource;
      if ((source === "builtin_default" || source === "remote_default") && record.jitterMode) {
        const mark = `${record.jitterMode}:${source}`;
        if (storage?.getItem(DEFAULT_ASSIGNED_KEY) !== mark) {
          storage?.setItem(DEFAULT_ASSIGNED_KEY, mark);
          this.services.capture?.("audio_buffer_default_assigned", { mode: record.jitterMode, source });
        }
      }
    } catch {
      // storage is optional here
    }
    for (const listener of this.listeners) listener();
  }

  private hyperliteLive(): boolean {
    const state = this.voice.state;
    return state.listening && state.aiChip?.kind === "hyperlite";
  }

  private adjustmentActive(): boolean {
    const state = this.voice.state;
    return (state.settings.dspEnabled && !!state.effectId) || (state.settings.rvcEnabled && !!state.settings.rvcModelPath);
  }

  // Starts the root's loops; the returned function stops them.
  start(options: { onboardingActive: () => boolean }): () => void {
    const releaseSwitches = onSwitches((record) => this.takeSwitches(record));
    void this.readSwitches();
    let stopped = false;
    const adjust = setInterval(() => {
      if (stopped || !this.adjustmentActive() || !this.adjustment.shouldPoll()) return;
      this.voice
        .call<ProcessingStatus>("get_daze_ai_processing_status")
        .then((status) => status && this.adjustment.offer(status, this.switchesRecord))
        .catch((error: unknown) => this.services.log?.("Could not read the processing status:", error));
    }, AUTO_POLL_MS);
    // The check is considered each time a Hyperlite voice starts running live.
    let wasLive = false;
    const release = this.voice.subscribe(() => {
      const live = this.hyperliteLive();
      const started = live && !wasLive;
      wasLive = live;
      if (stopped || !started || this.speedRunning || options.onboardingActive()) return;
      this.speedRunning = true;
      void this.speedCheck.run().finally(() => {
        this.speedRunning = false;
      });
    });
    return () => {
      stopped = true;
      clearInterval(adjust);
      release();
      releaseSwitches();
    };
  }
}
