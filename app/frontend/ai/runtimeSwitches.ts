// The audio runtime switches the native side keeps with their sources, and the window event that
// announces a new record so that every card and the root follow the same one.

export interface AudioSwitches {
  jitterMode?: "conservative" | "off" | "aggressive" | string;
  jitterModeSetting?: string | null;
  jitterModeSource?: string;
  experimentalPaused?: boolean;
  autoBlockMode?: "automatic" | "ask" | "off" | string;
  autoBlockModeSetting?: string | null;
  autoBlockModeSource?: string;
  autoBlockAutomaticPaused?: boolean;
  autoBlockStepUpSetting?: boolean | null;
  outputVolumeMode?: "previous" | "limited" | string;
  outputVolumeModeSetting?: string | null;
  outputVolumeModeSource?: string;
  dspMixedPath?: "previous" | "improved" | string;
  dspMixedPathSetting?: string | null;
  dspMixedPathSource?: string;
  outputChannels?: "mono" | "stereo" | string;
  outputChannelsSetting?: string | null;
  outputChannelsSource?: string;
  voiceUpdates?: "latest" | "previous" | string;
  voiceUpdatesSetting?: string | null;
  voiceUpdatesSource?: string;
  dspEngine?: string;
  sceneId?: string | null;
  scenesPaused?: boolean;
  hwBlockDefaults?: boolean;
  hyperliteSpeedCheck?: boolean | null;
}

export const SWITCHES_EVENT = "kivo-audio-switches";
export const SCENES_FLAG_EVENT = "kivo-scenes-flag";
// The scenes feature flag's default while no flags arrive.
export const SCENES_FLAG_DEFAULT = false;

export function announceSwitches(record: AudioSwitches, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent<AudioSwitches>(SWITCHES_EVENT, { detail: record }));
}

export function onSwitches(handler: (record: AudioSwitches) => void, target: EventTarget = window): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<AudioSwitches>).detail;
    if (detail && typeof detail === "object") handler(detail);
  };
  target.addEventListener(SWITCHES_EVENT, listener);
  return () => target.removeEventListener(SWITCHES_EVENT, listener);
}

// The audio buffer value the card shows: the user's setting while paused, else the effective mode.
export function shownJitterMode(record: AudioSwitches): string | undefined {
  return record.experimentalPaused ? (record.jitterModeSetting ?? record.jitterMode) : record.jitterMode;
}

export function isDefaultSource(source: string | undefined): boolean {
  return source === "builtin_default" || source === "remote_default" || source === "default" || source === "remote";
}

// The "(default)" tag on a choice: the selected mode from a default source.
export function jitterDefaultTag(record: AudioSwitches, mode: string): boolean {
  return (
    mode === shownJitterMode(record) &&
    mode !== "conservative" &&
    (record.jitterModeSource === "builtin_default" || record.jitterModeSource === "remote_default")
  );
}

export function shownAutoBlockMode(record: AudioSwitches): string | undefined {
  return record.autoBlockAutomaticPaused ? (record.autoBlockModeSetting ?? record.autoBlockMode) : record.autoBlockMode;
}

export function isOutputVolumeLocked(record: AudioSwitches): boolean {
  return record.outputVolumeModeSource === "kill_switch" || record.outputVolumeModeSource === "env";
}

export function isKillSwitched(source: string | undefined): boolean {
  return source === "kill_switch";
}

export function sceneCardShown(flag: boolean, record: AudioSwitches, scenes: ReadonlyArray<unknown>): boolean {
  return (flag || !!record.sceneId) && scenes.length > 0;
}
