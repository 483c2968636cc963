// The voice response widget as the High Quality pane shows it, fed from the live voice and the
// root's switches.

import type { LiveVoice, LiveVoiceState } from "../voice/liveVoice";
import type { AiRoot } from "./aiRoot";
import { useAiSwitches } from "./useAiSwitches";
import { VoiceResponseWidget } from "./VoiceResponseWidget";

export function ResponsePanel({ voice, ai, state, onOpenSettings }: { voice: LiveVoice; ai: AiRoot; state: LiveVoiceState; onOpenSettings?: (tab: "ai" | "audio") => void }) {
  const switches = useAiSwitches(ai);
  const settings = state.settings;
  return (
    <VoiceResponseWidget
      config={{ blockSize: settings.blockSizeMs, extraSamples: settings.extraSamples, crossfadeSize: settings.crossfadeSize }}
      active={state.listening && state.aiChip?.kind === "rvc" && state.engine.isModelLoaded}
      hwBlockDefaults={switches?.hwBlockDefaults === true}
      invoke={(name, args) => voice.call(name, args)}
      onApplyResponseMode={(config) => void ai.changeResponse(config)}
      onConfigureLatency={() => onOpenSettings?.("ai")}
      onConfigureOutput={() => onOpenSettings?.("audio")}
    />
  );
}
