// The root's lab view: a graph preset opens the graph lab, anything else the Voice Lab; the
// earlier version of an "overlay" graph can still be edited in the Voice Lab.

import { useEffect, useState } from "react";
import { translate } from "../shell/localization";
import type { LiveVoice } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import { GraphLab } from "./GraphLab";
import { LAB_DRAFT_ID, type SavedVoice } from "./labSession";
import { VoiceLab } from "./VoiceLab";
import "./lab.css";

export interface LabViewProps {
  voice: LiveVoice;
  presetId?: string;
  autoPreview: boolean;
  onBack: () => void;
}

export default function LabView({ voice, presetId, autoPreview, onBack }: LabViewProps) {
  const state = useLiveVoice(voice);
  const [classic, setClassic] = useState(false);
  useEffect(() => setClassic(false), [presetId]);
  // The preset's kind decides the editor: an unknown id waits for a fresh preset list.
  const [listedFor, setListedFor] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (!presetId || voice.state.presets.some((preset) => preset.id === presetId)) {
      setListedFor(presetId);
      return;
    }
    let live = true;
    void voice.reloadPresets().finally(() => live && setListedFor(presetId));
    return () => {
      live = false;
    };
  }, [voice, presetId]);

  const invoke = (name: string, args?: Record<string, unknown>) => voice.call<unknown>(name, args);
  const onError = (text: string) => voice.showError(text);
  const onSuccess = (text: string) => voice.showSuccess(text);
  const onVoiceSaved = async (saved: SavedVoice, applied: boolean) => {
    await voice.reloadPresets();
    if (!applied) return;
    const preset = voice.state.presets.find((entry) => entry.id === saved.id) ?? { id: saved.id, name: saved.name };
    const ok = await voice.selectEffect(preset);
    if (!ok) console.error("Failed to apply saved voice:", saved.id);
  };

  if (listedFor !== presetId) return <div className="pane-loading">{translate("splash.loading")}</div>;
  const preset = presetId ? state.presets.find((entry) => entry.id === presetId) : undefined;
  const graphVersion = preset?.graphVersion ?? null;
  if (presetId && graphVersion && !classic) {
    return (
      <GraphLab
        presetId={presetId}
        invoke={invoke}
        onBack={onBack}
        onEditClassic={graphVersion === "overlay" ? () => setClassic(true) : undefined}
        onVoiceSaved={(saved, apply) => void onVoiceSaved(saved, apply)}
        onError={onError}
        onSuccess={onSuccess}
      />
    );
  }
  return (
    <VoiceLab
      autoPreview={autoPreview}
      draftPresetId={presetId}
      activeVoiceId={state.settings.dspEnabled ? state.effectId : null}
      invoke={invoke}
      onVoiceSaved={(saved, applied) => void onVoiceSaved(saved, applied)}
      onBackToVoices={onBack}
      onDraftApplied={() =>
        voice.update({
          effectName: translate("voiceLab.draftName"),
          effectId: LAB_DRAFT_ID,
          settings: { ...voice.state.settings, dspEnabled: true },
        })
      }
      onVoiceDisabled={() => void voice.selectEffect(null)}
      onError={onError}
      onSuccess={(text) => onSuccess(text)}
    />
  );
}
