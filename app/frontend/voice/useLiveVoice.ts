import { useSyncExternalStore } from "react";
import type { LiveVoice, LiveVoiceState } from "./liveVoice";

export function useLiveVoice(voice: LiveVoice): LiveVoiceState {
  return useSyncExternalStore(
    (listener) => voice.subscribe(listener),
    () => voice.state,
  );
}
