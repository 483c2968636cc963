// The Audio tab's rules without a screen: the clipping indicator that does not flicker, the
// automatic level, and the denoiser choices and status lines.

export interface OutputLevel {
  peak: number;
  rms: number;
  peakDbfs: number;
  clipping: boolean;
  primaryRouteState?: "starting" | "active" | "muted" | "unavailable" | "stalled" | "inactive";
  primaryCallbackCount?: number;
}

// On after 3 clipping readings in a row, off after 10 clear ones in a row.
export class ClippingIndicator {
  active = false;
  private clippingSamples = 0;
  private clearSamples = 0;

  offer(clipping: boolean): boolean {
    if (clipping) {
      this.clippingSamples += 1;
      this.clearSamples = 0;
      if (this.clippingSamples >= 3) this.active = true;
    } else {
      this.clearSamples += 1;
      this.clippingSamples = 0;
      if (this.clearSamples >= 10) this.active = false;
    }
    return this.active;
  }

  reset(): void {
    this.active = false;
    this.clippingSamples = 0;
    this.clearSamples = 0;
  }
}

export const AUTO_LEVEL_READINGS = 30;
export const AUTO_LEVEL_INTERVAL_MS = 100;

// The gain from a measurement: loudness to −18 dBFS rms, peaks under −3 dBFS, in steps of 5 %.
export function autoLevelValue(base: number, rmsValues: readonly number[], peak: number): number | null {
  if (rmsValues.length < 5 || !(peak > 0)) return null;
  const rmsAvg = Math.sqrt(rmsValues.reduce((sum, value) => sum + value * value, 0) / rmsValues.length);
  const gain = Math.min(10 ** (-18 / 20) / rmsAvg, 10 ** (-3 / 20) / peak);
  return Math.max(5, Math.min(300, Math.round((base * gain) / 5) * 5));
}

export interface AutoLevelServices {
  read: () => Promise<OutputLevel>;
  sleep: (ms: number) => Promise<void>;
  current: () => number;
  apply: (value: number) => void;
  progress: (percent: number) => void;
}

export type AutoLevelOutcome =
  | { kind: "applied"; value: number; previous: number }
  | { kind: "no_speech" }
  | { kind: "failed" };

export async function runAutoLevel(services: AutoLevelServices): Promise<AutoLevelOutcome> {
  const start = services.current();
  services.progress(0);
  try {
    if (start === 0) {
      services.apply(100);
      await services.sleep(200);
    }
    const base = services.current();
    const rmsValues: number[] = [];
    let peak = 0;
    for (let reading = 1; reading <= AUTO_LEVEL_READINGS; reading += 1) {
      await services.sleep(AUTO_LEVEL_INTERVAL_MS);
      const level = await services.read();
      if (level.rms >= 0.001 && level.peak >= 0.002) {
        rmsValues.push(level.rms);
        peak = Math.max(peak, level.peak);
      }
      services.progress(Math.round((reading / AUTO_LEVEL_READINGS) * 100));
    }
    const value = autoLevelValue(base, rmsValues, peak);
    if (value === null) {
      if (start === 0) services.apply(0);
      return { kind: "no_speech" };
    }
    services.apply(value);
    return { kind: "applied", value, previous: start };
  } catch {
    if (start === 0) services.apply(0);
    return { kind: "failed" };
  }
}

export interface NoiseSuppressionStatus {
  neuralDenoiseEnabled: boolean;
  preferredBackend: string;
  activeBackend: string;
  fallbackReason: string | null;
  maxineAvailable: boolean;
  webrtcAvailable: boolean;
  rnnoiseAvailable: boolean;
}

// Keys arrive in snake or camel case.
export function readNoiseStatus(raw: Record<string, unknown> | null | undefined): NoiseSuppressionStatus {
  const pick = (snake: string, camel: string) => raw?.[snake] ?? raw?.[camel];
  const flag = (snake: string, camel: string) => pick(snake, camel) === true;
  const text = (snake: string, camel: string, fallback: string) => {
    const value = pick(snake, camel);
    return typeof value === "string" ? value : fallback;
  };
  const reason = pick("fallback_reason", "fallbackReason");
  return {
    neuralDenoiseEnabled: flag("neural_denoise_enabled", "neuralDenoiseEnabled"),
    preferredBackend: text("preferred_backend", "preferredBackend", "rnnoise"),
    activeBackend: text("active_backend", "activeBackend", "unknown"),
    fallbackReason: typeof reason === "string" ? reason : null,
    maxineAvailable: flag("maxine_available", "maxineAvailable"),
    webrtcAvailable: flag("webrtc_available", "webrtcAvailable"),
    rnnoiseAvailable: flag("rnnoise_available", "rnnoiseAvailable"),
  };
}

export interface DenoiserOption {
  value: "auto" | "webrtc" | "rnnoise" | "nvidia_maxine";
  labelKey: string;
  disabled: boolean;
}

export function denoiserOptions(status: NoiseSuppressionStatus | null): DenoiserOption[] {
  const webrtc = status?.webrtcAvailable ?? true;
  const maxine = status?.maxineAvailable ?? false;
  return [
    { value: "auto", labelKey: "settings.cleanupModeAuto", disabled: false },
    { value: "webrtc", labelKey: webrtc ? "settings.cleanupModeWebrtc" : "settings.cleanupModeWebrtcUnavailable", disabled: false },
    { value: "rnnoise", labelKey: "settings.cleanupModeRnnoise", disabled: false },
    {
      value: "nvidia_maxine",
      labelKey: maxine ? "settings.cleanupModeMaxine" : "settings.cleanupModeMaxineUnavailable",
      disabled: !maxine,
    },
  ];
}

// A stored "off" shows as RNNoise: there is no "off" choice.
export const shownBackend = (backend: string) => (backend === "off" ? "rnnoise" : backend);

const BACKEND_NAMES: Record<string, string> = {
  nvidia_maxine: "NVIDIA Maxine",
  webrtc: "WebRTC",
  rnnoise: "RNNoise",
  off: "Off",
  auto: "Auto",
};

export const backendName = (backend: string | null | undefined) => (backend ? (BACKEND_NAMES[backend] ?? backend) : "Unknown");

const REASON_KEYS: Record<string, string> = {
  neural_denoise_disabled: "settings.denoiseReason.disabled",
  maxine_unavailable_webrtc_unavailable: "settings.denoiseReason.rnnoiseOnly",
  maxine_not_linked: "settings.denoiseReason.maxineNotLinked",
  webrtc_not_compiled: "settings.denoiseReason.webrtcNotCompiled",
};

// The line under the active denoiser: the fallback reason, or the available denoisers.
export function denoiserNote(status: NoiseSuppressionStatus, translate: (key: string) => string): string {
  if (status.fallbackReason) {
    const key = REASON_KEYS[status.fallbackReason];
    return key ? translate(key) : status.fallbackReason;
  }
  const available = [
    status.maxineAvailable ? "Maxine" : null,
    status.webrtcAvailable ? "WebRTC" : null,
    status.rnnoiseAvailable ? "RNNoise" : null,
  ].filter((name): name is string => name !== null);
  return `${translate("settings.cleanupAvailable")}: ${available.length ? available.join(", ") : translate("settings.none")}`;
}

// The silence threshold as the hint shows it, in percent with two decimals.
export const silenceThresholdPercent = (threshold: number) => (threshold * 100).toFixed(2);
