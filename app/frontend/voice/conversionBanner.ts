// The banner that reports failed voice conversion: its texts and when a dismissed banner comes back.

export interface ConversionErrorEvent {
  failureCode?: string;
  consecutiveErrors?: number;
  suggestCpuMode?: boolean;
  audioRunning?: boolean;
  primaryOutputDegraded?: boolean;
}

export interface BannerState {
  event: ConversionErrorEvent | null;
  dismissed: boolean;
  // Whether the banner the user dismissed suggested CPU mode.
  dismissedSuggestedCpu: boolean;
}

export const NO_BANNER: BannerState = { event: null, dismissed: false, dismissedSuggestedCpu: false };

// A dismissed banner stays hidden, unless it did not suggest CPU mode and the new event does.
export function bannerAfterEvent(state: BannerState, event: ConversionErrorEvent): BannerState {
  if (state.dismissed && !(event.suggestCpuMode && !state.dismissedSuggestedCpu)) return { ...state, event };
  return { event, dismissed: false, dismissedSuggestedCpu: false };
}

export function dismissBanner(state: BannerState): BannerState {
  return { ...state, dismissed: true, dismissedSuggestedCpu: state.event?.suggestCpuMode === true };
}

const SENTENCE_KEYS: Record<string, string> = {
  WORKER_TIMEOUT: "conversionError.timeout",
  WORKER_STATUS_FAILED: "conversionError.stopped",
  WORKER_EXITED: "conversionError.stopped",
  WORKER_WRITE_FAILED: "conversionError.stopped",
  WORKER_DISCONNECTED: "conversionError.stopped",
  WORKER_REQUEST_PANICKED: "conversionError.stopped",
  WORKER_CONVERT_FAILED: "conversionError.convertFailed",
  WORKER_PROTOCOL_INVALID: "conversionError.protocol",
  WORKER_NOT_READY: "conversionError.notReady",
  WORKER_RECOVERY_START_FAILED: "conversionError.recoveryFailed",
};

export function bannerBody(event: ConversionErrorEvent, translate: (key: string, values?: Record<string, string>) => string): string {
  const sentence = translate(SENTENCE_KEYS[event.failureCode ?? ""] ?? "conversionError.interrupted");
  const count = event.consecutiveErrors ?? 0;
  const failures = count > 1 ? ` ${translate("conversionError.count", { n: String(count) })}` : "";
  return `${sentence} ${translate("conversionError.muted")}${failures}`;
}
