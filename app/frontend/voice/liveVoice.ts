// The live voice state of the whole window, held once by the application root and handed to the
// voice workspace, the status bar and the settings window as values and callbacks.
//
// Every route command goes through `retryWhileAudioBusy`; every command that may change the cable
// is followed by a fresh cable inventory; a command with a time limit goes through `withTimeout`
// and its late answer is dropped. Failures become toasts or log lines, never a broken screen.

import { errorCodeOf, errorText } from "../shell/errors";
import type { Cue } from "../shell/interfaceSounds";
import { retryWhileAudioBusy, withTimeout } from "../shell/nativeClient";
import type { ToastInput } from "../shell/toasts";
import { audioFailureMessage } from "./audioRecovery";
import {
  type AudioDevice,
  acceptLegacy,
  chooseListeningDevice,
  chooseMicrophone,
  deviceListsOf,
  deviceMatches,
  findSavedChoice,
  inputKind,
  listeningScore,
  microphoneScore,
  outputKind,
  stableKey,
} from "./deviceRules";
import { type MonitorRouteStatus, MonitorRouteObserver } from "./monitorRoute";

export type VoiceMode = "hyperlite" | "high-quality" | "effects";
export type AiKind = "rvc" | "hyperlite";

export interface DazeSettings {
  pitchModelPath: string | null;
  pitchType: "rmvpe" | "crepe";
  embedderModelPath: string | null;
  rvcModelPath: string | null;
  rvcVersion: string;
  pitchShift: number;
  blockSizeMs: number;
  extraSamples: number;
  crossfadeSize: number;
  speakerId: number;
  inputDevice: string | null;
  outputDevice: string | null;
  virtualCableProvider: string | null;
  virtualCableOutputId: string | null;
  virtualCableInputId: string | null;
  rvcEnabled: boolean;
  dspEnabled: boolean;
  indexRate: number;
  outputVolumePercent: number;
  monitorVolumePercent: number;
  neuralDenoiseEnabled: boolean;
  noiseSuppressionBackend: string;
  silenceThreshold: number;
  highpassEnabled: boolean;
  echoCancellationEnabled: boolean;
  rvcTailCleanupMode: string;
  rvcSilenceGateMode: string;
  rvcProcessingProfile: "volume_aware" | "gate_based";
}

export const START_SETTINGS: DazeSettings = {
  pitchModelPath: null,
  pitchType: "rmvpe",
  embedderModelPath: null,
  rvcModelPath: null,
  rvcVersion: "v2",
  pitchShift: 0,
  blockSizeMs: 6144,
  extraSamples: 4096,
  crossfadeSize: 4096,
  speakerId: 0,
  inputDevice: null,
  outputDevice: null,
  virtualCableProvider: null,
  virtualCableOutputId: null,
  virtualCableInputId: null,
  rvcEnabled: false,
  dspEnabled: false,
  indexRate: 0,
  outputVolumePercent: 100,
  monitorVolumePercent: 100,
  neuralDenoiseEnabled: true,
  noiseSuppressionBackend: "rnnoise",
  silenceThreshold: 0.0003,
  highpassEnabled: false,
  echoCancellationEnabled: false,
  rvcTailCleanupMode: "soft_fade",
  rvcSilenceGateMode: "preprocessor_vad",
  rvcProcessingProfile: "volume_aware",
};

export interface EngineStatus {
  isRunning: boolean;
  isModelLoaded: boolean;
  pitchShift: number;
  blockSizeMs: number;
  monitorRoute?: MonitorRouteStatus;
  // The running voice reaches no virtual cable (its cable is gone or its sound server is away).
  primaryOutputDegraded?: boolean;
}

export interface CableEndpoint {
  id: string;
  name: string;
}

export interface CableCandidate {
  providerId: string;
  providerName: string;
  instanceKey: string;
  status: string;
  selected?: boolean;
  recommended?: boolean;
  topology?: "paired_cable" | "matrix_router";
  renderEndpoint: CableEndpoint | null;
  captureEndpoint: CableEndpoint | null;
}

export interface CableSetupOption {
  providerId: string;
  providerName: string;
  recommended?: boolean;
  downloadUrl?: string | null;
  vendorUrl?: string | null;
  setupKind?: string;
  setupCommand?: string | null;
}

export interface CableInventory {
  platform: "windows" | "macos" | "linux" | "other";
  candidates: CableCandidate[];
  setupOptions: CableSetupOption[];
  overallStatus: string;
  selectedProviderId: string | null;
  selectedOutputId: string | null;
  selectedInputId: string | null;
}

export const EMPTY_INVENTORY: CableInventory = {
  platform: "other",
  candidates: [],
  setupOptions: [],
  overallStatus: "missing",
  selectedProviderId: null,
  selectedOutputId: null,
  selectedInputId: null,
};

export interface EffectPreset {
  id: string;
  name: string;
  description?: string;
  category?: string | null;
  cpuTier?: string | null;
  graphVersion?: "overlay" | "only" | null;
  isFactory?: boolean;
  source?: string;
  revision?: number;
  communityCreatorHandle?: string | null;
  communityPublicId?: string | null;
}

export interface AiChip {
  name: string;
  kind: AiKind;
  avatar?: string | null;
}

export interface PermissionReport {
  canAccess: boolean;
  isDenied: boolean;
  helpMessage: string;
}

export interface LiveVoiceState {
  settings: DazeSettings;
  engine: EngineStatus;
  listening: boolean;
  effectName: string | null;
  effectId: string | null;
  aiChip: AiChip | null;
  aiName: string | null;
  formantShift: number;
  pitchRange: 12 | 25 | 50;
  mode: VoiceMode;
  inputs: AudioDevice[];
  outputs: AudioDevice[];
  monitorDevice: string | null;
  monitorRequested: boolean;
  monitorPlaying: boolean;
  inventory: CableInventory;
  gpuPreference: "gpu" | "cpu";
  presets: EffectPreset[];
  libraryRefresh: number;
  deviceError: string | null;
  audioReady: boolean;
  permission: PermissionReport | null;
  permissionPanel: boolean;
  modelOptimizing: boolean;
  reloading: boolean;
  windowsCableNudge: boolean;
}

export const START_ENGINE: EngineStatus = { isRunning: false, isModelLoaded: false, pitchShift: 0, blockSizeMs: 500 };

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface Toasts {
  showError(message: string, action?: () => void, actionLabel?: string, duration?: number): string;
  showSuccess(message: string, duration?: number): string;
  showWarning(message: string, duration?: number): string;
  addToast(input: ToastInput): string;
  dismissToast?(id: string): void;
}

export interface LiveVoiceServices {
  invoke: Invoke;
  toasts: Toasts;
  translate: (key: string, values?: Record<string, string>) => string;
  playSound?: (cue: Cue) => void;
  openSettings?: (tab: string) => void;
  capture?: (event: string, properties?: Record<string, unknown>) => void;
  log?: (message: string, detail?: unknown) => void;
}

// What the start-up routine needs to know about this launch.
export interface StartupContext {
  automaticStart: boolean;
  safeMode: boolean;
  retry?: boolean;
}

const PITCH_SAVE_DELAY_MS = 300;
const ROUTE_START_LIMIT_MS = 20_000;
const DEVICE_REFRESH_LIMIT_MS = 15_000;
const SLOW_COMMAND_LIMIT_MS = 30_000;

type Config = Record<string, Record<string, unknown> | undefined>;

const asBool = (value: unknown, fallback: boolean) => (typeof value === "boolean" ? value : fallback);
const asNumber = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
const asText = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

// Whether two values read from the native side hold the same data (plain objects, arrays and
// primitives; key order does not matter).
function sameData(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  return keys.every((key) => Object.hasOwn(right, key) && sameData(left[key], right[key]));
}

export function pitchRangeOf(value: unknown): 12 | 25 | 50 {
  return value === 25 || value === 50 ? value : 12;
}

export function clampPitch(pitch: number, range: number): number {
  return Math.max(-range, Math.min(range, pitch));
}

// A usable cable side pair: ready and both endpoints present.
export function isUsableCandidate(candidate: CableCandidate): boolean {
  return (
    (candidate.status === "ready_selected" || candidate.status === "ready_unselected") &&
    !!candidate.renderEndpoint &&
    !!candidate.captureEndpoint
  );
}

export function selectedReadyCandidate(inventory: CableInventory): CableCandidate | null {
  return inventory.candidates.find((candidate) => candidate.selected && candidate.status === "ready_selected") ?? null;
}

export class LiveVoice {
  private current: LiveVoiceState;
  private readonly listeners = new Set<() => void>();
  // The sticky toast of the last failed audio start, which a later successful start takes away.
  private startFailureToast: string | null = null;
  // Microphone changes awaiting their answer.
  private inputChanges = 0;
  readonly monitor: MonitorRouteObserver;
  private pitchTimer: ReturnType<typeof setTimeout> | null = null;
  private pitchPending: number | null = null;
  private startup: Promise<void> | null = null;
  private retried = false;
  private session: { startedAt: number; type: string; effects: Set<string>; voices: Set<string>; pitchUsed: boolean } | null = null;

  constructor(
    private readonly services: LiveVoiceServices,
    initial: Partial<LiveVoiceState> = {},
  ) {
    this.current = {
      settings: { ...START_SETTINGS },
      engine: { ...START_ENGINE },
      listening: false,
      effectName: null,
      effectId: null,
      aiChip: null,
      aiName: null,
      formantShift: 0,
      pitchRange: 12,
      mode: "hyperlite",
      inputs: [],
      outputs: [],
      monitorDevice: null,
      monitorRequested: false,
      monitorPlaying: false,
      inventory: EMPTY_INVENTORY,
      gpuPreference: "gpu",
      presets: [],
      libraryRefresh: 0,
      deviceError: null,
      audioReady: false,
      permission: null,
      permissionPanel: false,
      modelOptimizing: false,
      reloading: false,
      windowsCableNudge: false,
      ...initial,
    };
    this.monitor = new MonitorRouteObserver(
      (view) => this.update({ monitorDevice: view.device, monitorRequested: view.requested, monitorPlaying: view.playing }),
      (code) =>
        this.services.toasts.addToast({
          type: "error",
          message: this.t("liveVoice.headphonesStopped", { code }),
          actionLabel: this.t("errorToast.chooseHeadphones"),
          action: () => this.services.openSettings?.("audio"),
          duration: 10_000,
        }),
    );
  }

  // --- store ---------------------------------------------------------------------------------

  get state(): LiveVoiceState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // A patch that changes nothing keeps the snapshot, so the screens do not render again for it
  // (the status poll repeats the same status every second).
  update(patch: Partial<LiveVoiceState>): void {
    const keys = Object.keys(patch) as (keyof LiveVoiceState)[];
    if (keys.every((key) => Object.is(this.current[key], patch[key]))) return;
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener();
  }

  private updateSettings(patch: Partial<DazeSettings>): void {
    const keys = Object.keys(patch) as (keyof DazeSettings)[];
    if (keys.every((key) => Object.is(this.current.settings[key], patch[key]))) return;
    this.update({ settings: { ...this.current.settings, ...patch } });
  }

  private t(key: string, values?: Record<string, string>): string {
    return this.services.translate(key, values);
  }

  private invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
    return this.services.invoke(name, args) as Promise<T>;
  }

  private log(message: string, detail?: unknown): void {
    (this.services.log ?? ((text, more) => console.warn(text, more ?? "")))(message, detail);
  }

  private setListening(listening: boolean, withSound = true): void {
    const was = this.current.listening;
    this.update({ listening });
    if (withSound && was !== listening) this.services.playSound?.(listening ? "voiceOn" : "voiceOff");
  }

  setMode(mode: VoiceMode): void {
    this.update({ mode });
  }

  // A command of this window's screens, with the window's bridge.
  call<T>(name: string, args?: Record<string, unknown>): Promise<T> {
    return this.invoke<T>(name, args);
  }

  // The user's sentence for an audio failure.
  classify(error: unknown): string {
    return audioFailureMessage(errorText(error), this.services.translate);
  }

  showError(error: unknown): void {
    this.services.toasts.showError(errorText(error));
  }

  showSuccess(message: string): void {
    this.services.toasts.showSuccess(message);
  }

  // The active effect was renamed in its options card.
  renamedActive(name: string): void {
    this.update({ effectName: name });
    this.invoke("persist_setting", { key: "voice.active_voice_preset", value: name }).catch((error: unknown) =>
      this.log("[CONFIG] Failed to persist voice.active_voice_preset:", error),
    );
  }

  private readonly controlListeners = new Set<() => void>();

  onControlStateChanged(listener: () => void): () => void {
    this.controlListeners.add(listener);
    return () => this.controlListeners.delete(listener);
  }

  controlStateChanged(): void {
    for (const listener of this.controlListeners) listener();
  }

  // --- status poll and control state ---------------------------------------------------------

  async pollStatus(): Promise<void> {
    try {
      const status = await this.invoke<EngineStatus>("get_status");
      if (!status || typeof status !== "object") return;
      const engine = { ...START_ENGINE, ...status };
      if (!sameData(engine, this.current.engine)) this.update({ engine });
      if (status.monitorRoute) this.monitor.offer(status.monitorRoute);
    } catch (error) {
      this.log("Status poll failed:", error);
    }
  }

  applyControlSnapshot(snapshot: Record<string, unknown>): void {
    const ai = snapshot.ai as { engine?: unknown } | undefined;
    const aiName = asText(snapshot.aiName);
    const engine = ai?.engine === "hyperlite" || ai?.engine === "rvc" ? (ai.engine as AiKind) : null;
    const patch: Partial<LiveVoiceState> = {
      effectId: asText(snapshot.dspId),
      effectName: asText(snapshot.dspName),
      aiName,
      listening: snapshot.audioRunning === true && snapshot.bypass !== true,
    };
    if (engine && aiName) {
      const shown = engine === "hyperlite" ? aiName.replace(/ · Hyperlite$/, "") : aiName;
      patch.aiChip = { name: shown, kind: engine, avatar: this.current.aiChip?.avatar ?? null };
    }
    if (typeof snapshot.formantShift === "number") patch.formantShift = snapshot.formantShift;
    this.update(patch);
    const settings: Partial<DazeSettings> = {
      dspEnabled: asBool(snapshot.dspEnabled, this.current.settings.dspEnabled),
      rvcEnabled: asBool(snapshot.aiEnabled, this.current.settings.rvcEnabled),
      outputVolumePercent: asNumber(snapshot.voiceVolume, this.current.settings.outputVolumePercent),
      pitchShift: asNumber(snapshot.pitchShift, this.current.settings.pitchShift),
    };
    if (typeof snapshot.monitorVolume === "number") settings.monitorVolumePercent = snapshot.monitorVolume;
    if (typeof snapshot.noiseSuppression === "boolean") settings.neuralDenoiseEnabled = snapshot.noiseSuppression;
    this.updateSettings(settings);
    if (snapshot.monitorRoute) this.monitor.offer(snapshot.monitorRoute as MonitorRouteStatus);
  }

  // --- listening -----------------------------------------------------------------------------

  async toggleListening(): Promise<void> {
    // The expiry's text is already the whole toast; it is not wrapped a second time.
    const timeoutText = this.t("error.toggleFailed", { error: "AUDIO_START_TIMEOUT" });
    try {
      if (this.current.listening) {
        await this.invoke("set_passthrough", { enabled: true });
        this.setListening(false);
        this.endSession("user_stop");
        return;
      }
      const status = await this.invoke<EngineStatus>("get_status");
      if (!status?.isRunning) {
        const started = await withTimeout(
          retryWhileAudioBusy(() => this.invoke<unknown>("start_audio_passthrough")),
          ROUTE_START_LIMIT_MS,
          timeoutText,
        );
        // Only the microphone side opened: the voice is live for Hear Yourself, the cable is not.
        if (typeof started === "string" && started.includes("[AUDIO_PRIMARY_OUTPUT_DEGRADED]")) {
          this.handleDegradedOutput(started);
        }
      }
      await this.invoke("set_passthrough", { enabled: false });
      this.setListening(true);
      this.startSession();
    } catch (error) {
      const timedOut = error instanceof Error && error.message === timeoutText;
      this.services.toasts.showError(timedOut ? timeoutText : this.t("error.toggleFailed", { error: errorText(error) }));
    }
  }

  // --- effects -------------------------------------------------------------------------------

  async selectEffect(preset: EffectPreset | null): Promise<boolean> {
    if (preset === null) return this.clearEffect();
    try {
      const applied = await this.invoke<unknown>("apply_dsp_preset", { id: preset.id });
      const name = typeof applied === "string" && applied ? applied : preset.name;
      this.update({ effectName: name, effectId: preset.id });
      this.updateSettings({ dspEnabled: true });
      this.setListening(true);
      this.startSession();
      this.session?.effects.add(preset.id);
      void this.persistMany([
        { key: "voice.active_voice_preset", value: name },
        { key: "voice.active_voice_preset_id", value: preset.id },
        { key: "voice.dsp_enabled", value: true },
      ]);
      return true;
    } catch (error) {
      this.services.toasts.showError(this.t("error.applyVoice", { error: errorText(error) }));
      return false;
    }
  }

  private async clearEffect(): Promise<boolean> {
    let aiEnabled = this.current.settings.rvcEnabled;
    try {
      const read = await this.invoke<unknown>("get_rvc_enabled");
      if (typeof read === "boolean") aiEnabled = read;
    } catch (error) {
      this.log("Could not read the AI voice switch:", error);
    }
    try {
      await this.invoke("set_dsp_enabled", { enabled: false });
      this.update({ effectName: null, effectId: null });
      this.updateSettings({ dspEnabled: false, rvcEnabled: aiEnabled });
      await this.invoke("set_passthrough", { enabled: !aiEnabled });
      this.setListening(aiEnabled);
      if (!aiEnabled) this.endSession("voice_removed");
      void this.persistMany([
        { key: "voice.active_voice_preset", value: null },
        { key: "voice.active_voice_preset_id", value: null },
        { key: "voice.dsp_enabled", value: false },
      ]);
      return true;
    } catch (error) {
      this.services.toasts.showError(this.t("error.applyVoice", { error: errorText(error) }));
      return false;
    }
  }

  // The effect preset list, as the Voice Effects tab shows it.
  async reloadPresets(): Promise<void> {
    try {
      const listed = await this.invoke<{ presets?: EffectPreset[]; issues?: unknown[] }>("list_dsp_presets");
      const presets = Array.isArray(listed?.presets) ? listed.presets : [];
      if (Array.isArray(listed?.issues) && listed.issues.length > 0) {
        this.log("Some saved voice effects could not be loaded:", listed.issues);
      }
      this.update({ presets });
    } catch (error) {
      this.log("Could not list the voice effects:", error);
    }
  }

  // --- AI voices -----------------------------------------------------------------------------

  private effectActive(): boolean {
    return this.current.settings.dspEnabled && !!this.current.effectId;
  }

  async turnOffAi(): Promise<void> {
    const chip = this.current.aiChip;
    const kind: AiKind = chip?.kind ?? (this.current.aiName?.endsWith(" · Hyperlite") ? "hyperlite" : "rvc");
    try {
      if (kind === "hyperlite") await this.invoke("unload_hyperlite_voice");
      else await this.invoke("set_rvc_enabled", { enabled: false });
      const effect = this.effectActive();
      await this.invoke("set_passthrough", { enabled: !effect });
      this.update({ aiChip: null, aiName: null, libraryRefresh: this.current.libraryRefresh + 1 });
      this.updateSettings({ rvcEnabled: false });
      this.setListening(effect);
      if (!effect) this.endSession("voice_removed");
    } catch (error) {
      this.services.toasts.showError(this.t("liveVoice.aiOffFailed", { error: errorText(error) }));
    }
  }

  aiVoiceChosen(voice: { name: string; modelPath: string; avatar?: string | null; pitchShift?: number } | null): void {
    if (voice === null) {
      this.updateSettings({ rvcModelPath: "", rvcEnabled: false });
      this.update({ aiChip: null, aiName: null, libraryRefresh: this.current.libraryRefresh + 1 });
      this.setListening(this.effectActive());
      return;
    }
    const pitch = clampPitch(voice.pitchShift ?? 0, this.current.pitchRange);
    this.updateSettings({ rvcModelPath: voice.modelPath, rvcEnabled: true, pitchShift: pitch });
    this.update({
      formantShift: 0,
      aiName: voice.name,
      aiChip: { name: voice.name, avatar: voice.avatar ?? null, kind: "rvc" },
      libraryRefresh: this.current.libraryRefresh + 1,
    });
    this.setListening(true);
    this.startSession();
    this.session?.voices.add(voice.name);
  }

  // --- pitch and formant ---------------------------------------------------------------------

  async changePitch(semitones: number): Promise<void> {
    this.updateSettings({ pitchShift: semitones });
    if (semitones !== 0 && this.session) this.session.pitchUsed = true;
    try {
      await this.invoke("set_pitch_shift", { semitones });
    } catch (error) {
      if (!errorText(error).includes("[VOICE_ACTIVATION_BUSY]")) this.log("Could not set the pitch:", error);
      return;
    }
    this.schedulePitchSave(semitones);
  }

  private schedulePitchSave(semitones: number): void {
    this.pitchPending = semitones;
    if (this.pitchTimer !== null) clearTimeout(this.pitchTimer);
    this.pitchTimer = setTimeout(() => void this.flushPitchSave(), PITCH_SAVE_DELAY_MS);
  }

  // Sends the waiting pitch save at once (the window is closing) or when its quiet time is over.
  async flushPitchSave(): Promise<void> {
    if (this.pitchTimer !== null) clearTimeout(this.pitchTimer);
    this.pitchTimer = null;
    const semitones = this.pitchPending;
    this.pitchPending = null;
    if (semitones === null) return;
    try {
      await this.invoke("save_pitch_shift", { semitones });
    } catch (error) {
      if (!errorText(error).includes("[VOICE_ACTIVATION_BUSY]")) this.showPitchNotSaved();
    }
  }

  showPitchNotSaved(): void {
    this.services.toasts.showWarning(this.t("toast.pitchNotSaved"), 8_000);
  }

  async changeFormant(semitones: number): Promise<void> {
    this.update({ formantShift: semitones });
    try {
      await this.invoke("set_formant_shift", { semitones });
    } catch (error) {
      this.log("Could not set the formant:", error);
    }
  }

  async changePitchRange(maxSemitones: number): Promise<void> {
    try {
      const pitch = await this.invoke<unknown>("set_pitch_range", { maxSemitones });
      this.update({ pitchRange: pitchRangeOf(maxSemitones) });
      if (typeof pitch === "number") this.updateSettings({ pitchShift: pitch });
    } catch (error) {
      this.services.toasts.showError(errorText(error));
    }
  }

  // --- Hear Yourself -------------------------------------------------------------------------

  async setMonitor(device: string | null, enabled: boolean): Promise<boolean> {
    if (enabled && this.startup) await this.startup.catch(() => undefined);
    const output = this.current.outputs.find((candidate) => deviceMatches(candidate, device) || candidate.stableId === device);
    try {
      const status = await retryWhileAudioBusy(() =>
        this.invoke<MonitorRouteStatus>("set_monitor_route", {
          device: output?.name ?? device,
          deviceId: output?.stableId ?? null,
          enabled,
        }),
      );
      this.monitor.offer(status);
      return true;
    } catch (error) {
      const text = errorText(error);
      this.monitor.noteCommandFailure(errorCodeOf(text));
      const startFailed = text.includes("MONITOR_AUDIO_START_FAILED");
      this.services.toasts.showError(
        text,
        () => this.services.openSettings?.("audio"),
        this.t(startFailed ? "errorToast.openSettings" : "errorToast.chooseHeadphones"),
        startFailed ? 0 : 10_000,
      );
      try {
        this.monitor.offer(await this.invoke<MonitorRouteStatus>("get_monitor_route_status"));
      } catch (statusError) {
        this.log("Could not read the monitor route:", statusError);
      }
      return false;
    }
  }

  toggleHearYourself(): Promise<boolean> {
    return this.setMonitor(this.current.monitorDevice, !this.current.monitorPlaying);
  }

  // --- cable and devices ---------------------------------------------------------------------

  async refreshInventory(): Promise<CableInventory> {
    let inventory = EMPTY_INVENTORY;
    try {
      const read = await this.invoke<CableInventory>("refresh_virtual_cable_inventory");
      if (read && typeof read === "object" && Array.isArray(read.candidates)) inventory = { ...EMPTY_INVENTORY, ...read };
    } catch (error) {
      this.log("Could not refresh the virtual cable inventory:", error);
    }
    this.update({ inventory });
    return inventory;
  }

  // A route command that may change the cable, followed by a fresh inventory either way.
  async withCableRefresh<T>(action: () => Promise<T>): Promise<T> {
    try {
      return await retryWhileAudioBusy(action);
    } finally {
      await this.refreshInventory();
    }
  }

  // A microphone chosen after the start-up failed to open one starts the session on it; otherwise
  // the running state stays as it is.
  async changeInput(device: string): Promise<boolean> {
    const startFailed = !this.startup && !this.current.audioReady && this.current.deviceError !== null;
    this.inputChanges += 1;
    try {
      const result = await this.withCableRefresh(() =>
        this.invoke<{ inputDevice?: string; outputDevice?: string | null; audioRunning?: boolean }>("rebuild_audio_route", {
          inputDevice: device,
          outputDevice: this.current.settings.outputDevice ?? null,
          ...(startFailed ? { ensureRunning: true } : {}),
        }),
      );
      this.updateSettings({
        inputDevice: result?.inputDevice ?? device,
        outputDevice: result?.outputDevice ?? this.current.settings.outputDevice,
      });
      void this.persistPreferred("input", device, this.current.inputs);
      if (result?.audioRunning === true) this.sessionRunning();
      return true;
    } catch (error) {
      this.services.toasts.showError(errorText(error));
      return false;
    } finally {
      this.inputChanges -= 1;
    }
  }

  async selectCable(providerId: string, instanceKey: string, outputId?: string | null, inputId?: string | null): Promise<void> {
    let failure: unknown = null;
    try {
      await this.withCableRefresh(() =>
        this.invoke("select_virtual_cable", { providerId, instanceKey, outputId: outputId ?? null, inputId: inputId ?? null }),
      );
    } catch (error) {
      failure = error;
    }
    const chosen = this.current.inventory.candidates.find(
      (candidate) => candidate.providerId === providerId && candidate.instanceKey === instanceKey && candidate.selected,
    );
    if (chosen) {
      this.updateSettings({
        outputDevice: chosen.renderEndpoint?.name ?? this.current.settings.outputDevice,
        virtualCableProvider: chosen.providerId,
        virtualCableOutputId: chosen.renderEndpoint?.id ?? null,
        virtualCableInputId: chosen.captureEndpoint?.id ?? null,
      });
    }
    if (failure !== null) throw failure;
  }

  async persistPreferred(role: "input" | "monitor", chosen: string, devices: readonly AudioDevice[]): Promise<void> {
    const device = devices.find((candidate) => deviceMatches(candidate, chosen) || candidate.stableId === chosen);
    await this.persistMany([
      { key: `audio.preferred_${role}_device`, value: device ? stableKey(device) : chosen },
      { key: `audio.preferred_${role}_device_id`, value: device?.stableId ?? null },
    ]);
  }

  private async persistMany(updates: Array<{ key: string; value: unknown }>): Promise<void> {
    try {
      await this.invoke("persist_settings", { updates });
    } catch (error) {
      this.log("[CONFIG] Failed to persist related settings:", error);
    }
  }

  async refreshDevices(): Promise<void> {
    try {
      const { inputs, outputs } = deviceListsOf(
        await withTimeout(
          this.invoke<unknown>("refresh_audio_devices"),
          DEVICE_REFRESH_LIMIT_MS,
          "Audio devices took too long to respond. Kivo remains available; reconnect your devices and try again.",
        ),
      );
      this.update({ inputs, outputs, deviceError: null });
      if (!this.current.settings.inputDevice) {
        const mic = chooseMicrophone(inputs, outputs);
        if (mic) this.updateSettings({ inputDevice: mic.name });
      }
      if (!this.current.monitorDevice) {
        const mic = inputs.find((device) => deviceMatches(device, this.current.settings.inputDevice));
        const phones = chooseListeningDevice(outputs, inputs, mic);
        if (phones) this.update({ monitorDevice: phones.name });
      }
    } catch (error) {
      this.update({ deviceError: audioFailureMessage(errorText(error), this.services.translate) });
      return;
    }
    try {
      const inventory = await this.invoke<CableInventory>("get_virtual_cable_inventory");
      if (inventory && Array.isArray(inventory.candidates)) this.update({ inventory: { ...EMPTY_INVENTORY, ...inventory } });
    } catch (error) {
      this.log("Could not read the virtual cable inventory:", error);
    }
  }

  // Permission check where the platform needs one, device refresh, and the start-up routine again.
  async retryAudio(context: StartupContext): Promise<void> {
    await this.refreshDevices();
    await this.runStartup({ ...context, retry: true });
  }

  // --- start-up routine ----------------------------------------------------------------------

  get startupPromise(): Promise<void> | null {
    return this.startup;
  }

  runStartup(context: StartupContext): Promise<void> {
    const run = this.startupSteps(context).finally(() => {
      if (this.startup === run) this.startup = null;
    });
    this.startup = run;
    return run;
  }

  private milestone(milestone: string): void {
    this.invoke("record_startup_milestone", { milestone }).catch(() => undefined);
  }

  private async startupSteps(context: StartupContext): Promise<void> {
    this.milestone("audio_init_started");
    let inputs: AudioDevice[];
    let outputs: AudioDevice[];
    try {
      ({ inputs, outputs } = deviceListsOf(
        await withTimeout(
          this.invoke<unknown>("refresh_audio_devices"),
          DEVICE_REFRESH_LIMIT_MS,
          "Audio devices took too long to respond. Kivo opened without audio; refresh devices to try again.",
        ),
      ));
      this.update({ inputs, outputs, deviceError: null });
    } catch (error) {
      this.startFailed(errorText(error), context);
      return;
    }
    let inventory = EMPTY_INVENTORY;
    try {
      const read = await withTimeout(this.invoke<CableInventory>("get_virtual_cable_inventory"), SLOW_COMMAND_LIMIT_MS, "Virtual cable status took too long.");
      if (read && Array.isArray(read.candidates)) inventory = { ...EMPTY_INVENTORY, ...read };
    } catch (error) {
      this.log("Could not read the virtual cable inventory:", error);
    }
    this.update({ inventory });
    let config: Config = {};
    try {
      config = (await withTimeout(this.invoke<Config>("load_app_config"), SLOW_COMMAND_LIMIT_MS, "Saved settings took too long to load.")) ?? {};
    } catch (error) {
      this.log("Could not load the saved settings:", error);
    }
    this.adoptConfig(config);
    this.invoke("repair_voice_images").catch(() => undefined);

    const audio = config.audio ?? {};
    const migrating = audio.device_preferences_version === undefined || audio.device_preferences_version === null;
    const savedInput = migrating
      ? acceptLegacy(inputs, { name: asText(audio.input_device), id: null }, (device) => microphoneScore(device) >= 0)
      : { name: asText(audio.preferred_input_device), id: asText(audio.preferred_input_device_id) };
    // The stored route's input is what the program captures and records; a companion or a script
    // may have set it without the window's preference. It is kept when the preference names no
    // device here, and no start-up ever replaces it with nothing.
    const routeInput = asText(audio.input_device);
    const microphone =
      findSavedChoice(inputs, savedInput) ??
      findSavedChoice(inputs, routeInput ? { name: routeInput, id: null } : null) ??
      chooseMicrophone(inputs, outputs);
    const inputDevice = microphone?.name ?? routeInput ?? null;

    const cable = selectedReadyCandidate(inventory);
    const configuredOutput = asText(audio.output_device);
    const cableConfigured = !!(asText(audio.virtual_cable_provider) || configuredOutput);
    const preserveCable = !cable && cableConfigured;
    const output = cable?.renderEndpoint?.name ?? (preserveCable ? configuredOutput : null);
    if (preserveCable) this.log("The saved virtual cable is unavailable; the configured route is preserved.", configuredOutput);

    const savedMonitor = migrating
      ? acceptLegacy(
          outputs,
          { name: asText(audio.monitor_device), id: asText(audio.monitor_device_id) },
          (device) => listeningScore(device, inputs) >= 0,
        )
      : { name: asText(audio.preferred_monitor_device), id: asText(audio.preferred_monitor_device_id) };
    const monitor = findSavedChoice(outputs, savedMonitor) ?? chooseListeningDevice(outputs, inputs, microphone);

    if (migrating) {
      const updates: Array<{ key: string; value: unknown }> = [{ key: "audio.device_preferences_version", value: 1 }];
      if (savedInput) {
        updates.push({ key: "audio.preferred_input_device", value: savedInput.name }, { key: "audio.preferred_input_device_id", value: savedInput.id });
      }
      if (savedMonitor) {
        updates.push({ key: "audio.preferred_monitor_device", value: savedMonitor.name }, { key: "audio.preferred_monitor_device_id", value: savedMonitor.id });
      }
      await this.persistMany(updates);
    }

    this.updateSettings({ inputDevice, outputDevice: output });
    if (cable) {
      this.updateSettings({
        virtualCableProvider: cable.providerId,
        virtualCableOutputId: cable.renderEndpoint?.id ?? null,
        virtualCableInputId: cable.captureEndpoint?.id ?? null,
      });
    }
    if (!preserveCable) {
      try {
        await withTimeout(
          this.withCableRefresh(() => this.invoke("set_audio_devices", { inputDevice, outputDevice: output })),
          SLOW_COMMAND_LIMIT_MS,
          "[AUDIO_DEVICE_TIMEOUT] Your audio devices took too long to respond.",
        );
      } catch (error) {
        this.log("Could not set the audio devices:", error);
      }
    }
    try {
      const status = await withTimeout(
        this.invoke<MonitorRouteStatus>("set_monitor_route", {
          device: monitor?.name ?? null,
          deviceId: monitor?.stableId ?? null,
          enabled: false,
        }),
        SLOW_COMMAND_LIMIT_MS,
        "Hear Yourself setup took too long.",
      );
      this.monitor.offer(status);
    } catch (error) {
      this.log("Could not set up Hear Yourself:", error);
    }
    if (monitor) this.update({ monitorDevice: monitor.name });

    if (context.automaticStart || context.safeMode) {
      this.update({ audioReady: true });
      return;
    }

    let started: unknown;
    try {
      started = await withTimeout(
        this.invoke<unknown>("start_audio_passthrough"),
        ROUTE_START_LIMIT_MS,
        "Audio startup took too long. Kivo remains available; refresh your devices and try again.",
      );
    } catch (error) {
      this.startFailed(errorText(error), context);
      return;
    }
    if (typeof started === "string" && started.includes("[AUDIO_PRIMARY_OUTPUT_DEGRADED]")) {
      this.handleDegradedOutput(started);
    } else {
      this.milestone("audio_ready");
      if (context.retry) this.services.toasts.showSuccess(this.t("liveVoice.audioReady"));
    }
    this.retried = false;
    this.dismissStartFailure();
    await this.restoreLastEffect();
    this.update({ audioReady: true });
  }

  private adoptConfig(config: Config): void {
    const audio = config.audio ?? {};
    const voice = config.voice ?? {};
    const pitchRange = pitchRangeOf(voice.pitch_range_max);
    const base = START_SETTINGS;
    const profile = audio.rvc_processing_profile;
    this.update({
      pitchRange,
      gpuPreference: voice.gpu_preference === "cpu" ? "cpu" : "gpu",
      windowsCableNudge: audio.windows_cable_nudge === true,
    });
    this.updateSettings({
      pitchShift: clampPitch(asNumber(audio.pitch_shift ?? voice.pitch_shift, base.pitchShift), pitchRange),
      blockSizeMs: asNumber(audio.block_size, 6144),
      extraSamples: asNumber(audio.extra_samples, 4096),
      crossfadeSize: asNumber(audio.crossfade_size, 4096),
      outputVolumePercent: asNumber(audio.output_volume_percent, base.outputVolumePercent),
      monitorVolumePercent: asNumber(audio.monitor_volume_percent, base.monitorVolumePercent),
      neuralDenoiseEnabled: asBool(audio.neural_denoise_enabled, false),
      noiseSuppressionBackend: asText(audio.noise_suppression_backend) ?? base.noiseSuppressionBackend,
      silenceThreshold: asNumber(audio.silence_threshold, base.silenceThreshold),
      highpassEnabled: asBool(audio.highpass_enabled, false),
      rvcProcessingProfile: profile === "current" || profile === "gate_based" ? "gate_based" : "volume_aware",
      virtualCableProvider: asText(audio.virtual_cable_provider),
      virtualCableOutputId: asText(audio.virtual_cable_output_id),
      virtualCableInputId: asText(audio.virtual_cable_input_id),
      pitchType: voice.pitch_type === "crepe" ? "crepe" : "rmvpe",
      indexRate: asNumber(voice.index_rate, 0),
    });
  }

  private async restoreLastEffect(): Promise<void> {
    let voice: Record<string, unknown> = {};
    try {
      voice = ((await this.invoke<Config>("load_app_config"))?.voice ?? {}) as Record<string, unknown>;
    } catch (error) {
      this.log("Could not read the last voice effect:", error);
      return;
    }
    const id = asText(voice.active_voice_preset_id);
    const name = asText(voice.active_voice_preset);
    let restored: string | null = null;
    let restoredId: string | null = id;
    if (id) {
      try {
        const applied = await this.invoke<unknown>("apply_dsp_preset", { id });
        restored = typeof applied === "string" && applied ? applied : (name ?? id);
      } catch (error) {
        this.log("Could not restore the last voice effect:", error);
      }
    }
    if (!restored && name) {
      try {
        await this.invoke("apply_voice", { name });
        restored = name;
        const resolved = await this.invoke<unknown>("resolve_dsp_preset_id", { name });
        restoredId = typeof resolved === "string" ? resolved : null;
        await this.persistMany([{ key: "voice.active_voice_preset_id", value: restoredId }]);
      } catch (error) {
        this.log("Could not restore the last voice effect by name:", error);
      }
    }
    if (restored) {
      this.update({ effectName: restored, effectId: restoredId });
      this.updateSettings({ dspEnabled: true });
      this.setListening(true, false);
    }
  }

  private startFailed(text: string, context: StartupContext): void {
    const message = audioFailureMessage(text, this.services.translate);
    this.milestone("audio_degraded");
    this.update({ deviceError: message });
    this.dismissStartFailure();
    if (context.retry && this.retried) {
      this.startFailureToast = this.services.toasts.showError(
        message,
        () => this.services.openSettings?.("audio"),
        this.t("errorToast.openSettings"),
        0,
      );
      return;
    }
    this.retried = true;
    this.startFailureToast = this.services.toasts.showError(message, () => void this.retryAudio(context), this.t("crashBoundary.tryAgain"), 0);
  }

  private dismissStartFailure(): void {
    if (this.startFailureToast !== null) this.services.toasts.dismissToast?.(this.startFailureToast);
    this.startFailureToast = null;
  }

  // The native side opened the devices and runs a session ("audio-started": a route change, Hear
  // Yourself or a reconnect started it). After a failed start-up the audio is ready from here on and
  // the failure and its sticky toast go. A start-up in progress finishes on its own steps, which
  // restore the last voice before the audio counts as ready.
  // While a microphone change is answered, its answer does this once the chosen device is in the
  // settings, so that nothing reads the ready audio with the previous microphone.
  audioStarted(): void {
    if (this.inputChanges === 0) this.sessionRunning();
  }

  private sessionRunning(): void {
    if (this.startup) return;
    this.retried = false;
    this.dismissStartFailure();
    if (this.current.audioReady && this.current.deviceError === null) return;
    this.update({ audioReady: true, deviceError: null });
  }

  private handleDegradedOutput(text: string): void {
    this.milestone("audio_degraded");
    const message = audioFailureMessage(text, this.services.translate);
    this.services.toasts.showError(
      this.t("liveVoice.degraded", { message }),
      () => void this.reopenCableOutput(),
      this.t("crashBoundary.tryAgain"),
      0,
    );
  }

  private async reopenCableOutput(): Promise<void> {
    try {
      const result = await withTimeout(
        this.invoke<{ primaryOutputDegraded?: boolean }>("rebuild_audio_route", {
          inputDevice: this.current.settings.inputDevice,
          outputDevice: this.current.settings.outputDevice,
        }),
        ROUTE_START_LIMIT_MS,
        "The Discord/game output took too long to reopen.",
      );
      if (result?.primaryOutputDegraded) throw new Error("degraded");
      this.milestone("audio_ready");
      this.services.toasts.showSuccess(this.t("liveVoice.outputReady"));
    } catch {
      this.services.toasts.showError(
        this.t("liveVoice.outputStillUnavailable"),
        () => this.services.openSettings?.("audio"),
        this.t("errorToast.openSettings"),
        0,
      );
    }
  }

  // --- audio setup check ---------------------------------------------------------------------

  async checkAudioSetup(
    sleep: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  ): Promise<{ status: string; microphoneName: string; voiceChatMicrophone: string | null }> {
    const micText = this.current.settings.inputDevice;
    const mic = this.current.inputs.find((device) => deviceMatches(device, micText));
    const microphoneName = mic?.name ?? (micText?.startsWith("coreaudio:") ? "your microphone" : (micText ?? "your microphone"));
    const result = (status: string, voiceChatMicrophone: string | null = null) => ({ status, microphoneName, voiceChatMicrophone });
    if (this.current.permission && !this.current.permission.canAccess) return result("permission_denied");
    if (!micText) return result("microphone_not_selected");
    let inventory: CableInventory;
    try {
      this.update(deviceListsOf(await this.invoke<unknown>("refresh_audio_devices")));
      const read = await this.invoke<CableInventory>("refresh_virtual_cable_inventory");
      inventory = { ...EMPTY_INVENTORY, ...read };
      this.update({ inventory });
    } catch {
      return result("device_check_failed");
    }
    if (!this.current.inputs.some((device) => deviceMatches(device, micText))) return result("microphone_missing");
    const selected = inventory.candidates.find((candidate) => candidate.selected);
    if (!selected) return result(inventory.selectedProviderId ? "cable_unavailable" : "cable_not_selected");
    if (selected.status !== "ready_selected" || !selected.renderEndpoint || !selected.captureEndpoint) {
      return result("cable_needs_repair", selected.captureEndpoint?.name ?? null);
    }
    let route: { audioRunning?: boolean; primaryOutputDegraded?: boolean; inputDevice?: string; outputDevice?: string };
    try {
      route = await this.withCableRefresh(() =>
        this.invoke<typeof route>("rebuild_audio_route", { inputDevice: micText, outputDevice: selected.renderEndpoint?.name, ensureRunning: true }),
      );
    } catch (error) {
      return result(errorText(error).includes("[AUDIO_ROUTE_BUSY]") ? "route_busy" : "route_failed");
    }
    if (!route?.audioRunning || route.primaryOutputDegraded) return result("route_failed");
    type Level = { primaryRouteState?: string; primaryCallbackCount?: number };
    const readLevel = () => this.invoke<Level>("get_output_level").catch(() => ({}) as Level);
    let level = await readLevel();
    for (let tries = 0; level.primaryRouteState === "starting" && tries < 8; tries += 1) {
      await sleep(250);
      level = await readLevel();
    }
    if (level.primaryRouteState === "muted") return result("route_muted");
    if (level.primaryRouteState !== "active") return result("route_failed");
    const before = level.primaryCallbackCount ?? 0;
    await sleep(650);
    level = await readLevel();
    if (level.primaryRouteState === "muted") return result("route_muted");
    if (level.primaryRouteState !== "active" || (level.primaryCallbackCount ?? 0) <= before) return result("route_failed");
    this.updateSettings({
      inputDevice: route.inputDevice ?? micText,
      outputDevice: route.outputDevice ?? selected.renderEndpoint.name,
      virtualCableProvider: selected.providerId,
      virtualCableOutputId: selected.renderEndpoint.id,
      virtualCableInputId: selected.captureEndpoint.id,
    });
    return result("ready", selected.captureEndpoint.name);
  }

  // --- other callbacks -----------------------------------------------------------------------

  async switchToCpu(): Promise<void> {
    try {
      await this.invoke("set_gpu_preference", { preference: "cpu" });
      this.update({ gpuPreference: "cpu" });
      this.services.toasts.showSuccess(this.t("liveVoice.cpuSelected"));
    } catch (error) {
      this.services.toasts.showError(this.t("liveVoice.cpuFailed", { error: errorText(error) }));
    }
  }

  async changeResponseConfig(blockSize: number, extraSamples: number, crossfadeSize: number): Promise<void> {
    try {
      await this.invoke("set_rvc_response_config", { blockSize, extraSamples, crossfadeSize });
      this.updateSettings({ blockSizeMs: blockSize, extraSamples, crossfadeSize });
    } catch (error) {
      this.services.toasts.showError(errorText(error));
    }
  }

  async reloadModel(): Promise<void> {
    this.update({ reloading: true });
    try {
      const status = await this.invoke<{ ready?: boolean }>("check_models_status");
      if (!status?.ready) await this.invoke("download_models");
      await this.invoke("update_settings", { settings: this.current.settings });
      await this.invoke("ensure_selected_pitch_model");
      await this.invoke("load_models");
      await this.pollStatus();
      this.services.toasts.showSuccess(this.t("toast.modelsLoaded"));
    } catch (error) {
      this.services.toasts.showError(errorText(error));
    } finally {
      this.update({ reloading: false });
    }
  }

  prefetchVoiceModels(): void {
    this.invoke("prefetch_voice_models").catch((error: unknown) => this.log("Could not prefetch the voice models:", error));
  }

  // The microphone level the native side sent last ("input-level-changed", only while it moves),
  // 0..1; the voice bar's meter follows it without asking.
  private inputLevel = 0;
  private readonly inputLevelListeners = new Set<(level: number) => void>();

  get currentInputLevel(): number {
    return this.inputLevel;
  }

  onInputLevel(listener: (level: number) => void): () => void {
    this.inputLevelListeners.add(listener);
    return () => this.inputLevelListeners.delete(listener);
  }

  inputLevelChanged(level: unknown): void {
    this.inputLevel = typeof level === "number" && Number.isFinite(level) ? Math.max(0, Math.min(1, level)) : 0;
    for (const listener of this.inputLevelListeners) listener(this.inputLevel);
  }

  // The microphone level for the first run's meter, 0..1; a failed read counts as silence.
  async readInputLevel(): Promise<number> {
    try {
      const level = await this.invoke<unknown>("get_input_level");
      return typeof level === "number" && Number.isFinite(level) ? Math.max(0, Math.min(1, level)) : 0;
    } catch {
      return 0;
    }
  }

  // --- audio tab values ----------------------------------------------------------------------

  private readonly laterWrites = new Map<string, ReturnType<typeof setTimeout>>();

  // Per key, only the value that rests for 300 ms is written.
  private persistLater(key: string, value: unknown): void {
    const pending = this.laterWrites.get(key);
    if (pending !== undefined) clearTimeout(pending);
    this.laterWrites.set(
      key,
      setTimeout(() => {
        this.laterWrites.delete(key);
        this.invoke("persist_setting", { key, value }).catch((error: unknown) => this.log(`[CONFIG] Failed to persist ${key}:`, error));
      }, PITCH_SAVE_DELAY_MS),
    );
  }

  setOutputVolume(volumePercent: number): void {
    this.updateSettings({ outputVolumePercent: volumePercent });
    this.persistLater("audio.output_volume_percent", volumePercent);
    this.invoke("set_output_volume", { volumePercent }).catch((error: unknown) => this.log("Could not set the output volume:", error));
  }

  setMonitorVolume(volumePercent: number): void {
    this.updateSettings({ monitorVolumePercent: volumePercent });
    this.persistLater("audio.monitor_volume_percent", volumePercent);
    this.invoke("set_monitor_volume", { volumePercent }).catch((error: unknown) => this.log("Could not set the monitor volume:", error));
  }

  setNeuralDenoise(enabled: boolean): Promise<void> {
    this.updateSettings({ neuralDenoiseEnabled: enabled });
    return this.invoke("set_neural_denoise", { enabled }).then(
      () => undefined,
      (error: unknown) => this.log("Could not switch the denoiser:", error),
    );
  }

  setNoiseBackend(backend: string): Promise<void> {
    this.updateSettings({ noiseSuppressionBackend: backend });
    return this.invoke("set_noise_suppression_backend", { backend }).then(
      () => undefined,
      (error: unknown) => this.log("Could not choose the denoiser:", error),
    );
  }

  private thresholdTimer: ReturnType<typeof setTimeout> | null = null;

  // Shown at once, sent 100 ms after the last move.
  setSilenceThreshold(threshold: number): void {
    this.updateSettings({ silenceThreshold: threshold });
    if (this.thresholdTimer !== null) clearTimeout(this.thresholdTimer);
    this.thresholdTimer = setTimeout(() => {
      this.thresholdTimer = null;
      this.invoke("set_silence_threshold", { threshold }).catch((error: unknown) => this.log("Could not set the silence threshold:", error));
    }, 100);
  }

  setHighpass(enabled: boolean): void {
    this.updateSettings({ highpassEnabled: enabled });
    this.invoke("set_highpass_enabled", { enabled }).catch((error: unknown) => this.log("Could not switch the high-pass filter:", error));
  }

  // --- voice session record ------------------------------------------------------------------

  private startSession(): void {
    if (this.session) return;
    const type = this.current.aiChip?.kind ?? (this.current.engine.isModelLoaded ? "rvc" : "dsp");
    this.session = { startedAt: Date.now(), type, effects: new Set(), voices: new Set(), pitchUsed: false };
  }

  endSession(reason: string): void {
    const session = this.session;
    if (!session) return;
    this.session = null;
    const input = this.current.inputs.find((device) => deviceMatches(device, this.current.settings.inputDevice));
    const monitor = this.current.outputs.find((device) => deviceMatches(device, this.current.monitorDevice));
    this.services.capture?.("session_completed", {
      reason,
      duration_seconds: Math.round((Date.now() - session.startedAt) / 1000),
      session_type: session.type,
      effects_used: session.effects.size,
      voices_used: session.voices.size,
      pitch_used: session.pitchUsed,
      has_cable: selectedReadyCandidate(this.current.inventory) !== null,
      input_kind: input ? inputKind(input) : "none",
      monitor_kind: monitor ? outputKind(monitor, this.current.inputs) : "none",
    });
  }
}
