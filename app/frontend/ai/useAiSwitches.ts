import { useSyncExternalStore } from "react";
import type { AiRoot } from "./aiRoot";
import type { AudioSwitches } from "./runtimeSwitches";

// The audio switches record the root last took, following every announcement.
export function useAiSwitches(ai: AiRoot): AudioSwitches | null {
  return useSyncExternalStore(
    (listener) => ai.subscribe(listener),
    () => ai.switches,
  );
}
