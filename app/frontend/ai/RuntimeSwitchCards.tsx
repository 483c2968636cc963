// The audio runtime switch cards: each reads the switches when shown, follows announced records,
// hides while its field is absent, ignores a choice while a change runs, and announces the record
// its command returns.

import { useEffect, useRef, useState } from "react";
import { translate } from "../shell/localization";
import { captureEvent } from "../shell/pageAnalytics";
import { Card, Switch } from "../settings/AudioTab";
import type { LiveVoice } from "../voice/liveVoice";
import type { AiRoot } from "./aiRoot";
import { useAiSwitches } from "./useAiSwitches";
import {
  type AudioSwitches,
  SCENES_FLAG_DEFAULT,
  SCENES_FLAG_EVENT,
  isKillSwitched,
  isOutputVolumeLocked,
  jitterDefaultTag,
  sceneCardShown,
  shownAutoBlockMode,
  shownJitterMode,
} from "./runtimeSwitches";

const t = (key: string, values?: Record<string, string>) => translate(`aiVoicesTab.switches.${key}`, values);

interface Choice {
  value: string;
  label: string;
  hint?: string;
}

function ChoiceGroup({
  name,
  label,
  choices,
  value,
  disabled,
  onChoose,
}: {
  name: string;
  // What the group is called where it is read out: the card's own title, in the page's language.
  label: string;
  choices: Choice[];
  value: string | undefined;
  disabled?: boolean;
  onChoose: (value: string) => void;
}) {
  return (
    <div className="choice-group" role="radiogroup" aria-label={label}>
      {choices.map((choice) => (
        <label key={choice.value} className={`choice${choice.value === value ? " choice--selected" : ""}`}>
          <input type="radio" name={name} value={choice.value} checked={choice.value === value} disabled={disabled} onChange={() => onChoose(choice.value)} />
          <span className="choice-text">
            <span>{choice.label}</span>
            {choice.hint ? <small className="hint">{choice.hint}</small> : null}
          </span>
        </label>
      ))}
    </div>
  );
}

function useScenesFlag(): boolean {
  const [flag, setFlag] = useState(SCENES_FLAG_DEFAULT);
  useEffect(() => {
    const listener = (event: Event) => setFlag((event as CustomEvent<unknown>).detail === true);
    window.addEventListener(SCENES_FLAG_EVENT, listener);
    return () => window.removeEventListener(SCENES_FLAG_EVENT, listener);
  }, []);
  return flag;
}

export function RuntimeSwitchCards({ voice, ai }: { voice: LiveVoice; ai: AiRoot }) {
  const record = useAiSwitches(ai);
  const changing = useRef(false);
  const [scenes, setScenes] = useState<{ scenes: Array<{ id: string; name: string }>; selected: string | null; paused: boolean } | null>(null);
  const scenesFlag = useScenesFlag();
  useEffect(() => {
    void ai.readSwitches();
    voice.call<{ scenes?: Array<{ id: string; name: string }>; selected?: string | null; paused?: boolean }>("get_scenes").then(
      (read) => setScenes({ scenes: Array.isArray(read?.scenes) ? read.scenes : [], selected: read?.selected ?? null, paused: read?.paused === true }),
      () => setScenes(null),
    );
  }, [ai, voice]);
  if (!record) return null;
  const choose = async (command: string, args: Record<string, unknown>, event: string, properties: Record<string, unknown> = {}) => {
    if (changing.current) return;
    changing.current = true;
    try {
      await ai.chooseSwitch(command, args);
      reportSwitch(event, properties);
    } catch (error) {
      voice.showError(error);
    } finally {
      changing.current = false;
    }
  };
  const reportSwitch = (event: string, properties: Record<string, unknown>) => captureEvent(event, properties);
  const defaultTag = (label: string, isDefault: boolean) => (isDefault ? `${label} ${t("defaultTag")}` : label);
  return (
    <>
      {record.jitterMode !== undefined ? <BufferCard record={record} choose={choose} defaultTag={defaultTag} /> : null}
      {record.dspMixedPath !== undefined ? (
        <Card title={t("aiEffects")}>
          <ChoiceGroup
            name="ai-effects"
            label={t("aiEffects")}
            value={isKillSwitched(record.dspMixedPathSource) ? (record.dspMixedPathSetting ?? record.dspMixedPath) : record.dspMixedPath}
            disabled={isKillSwitched(record.dspMixedPathSource)}
            choices={[
              { value: "previous", label: defaultTag(t("aiEffectsPrevious"), record.dspMixedPathSource === "default" && record.dspMixedPath === "previous"), hint: t("aiEffectsPreviousHint") },
              { value: "improved", label: defaultTag(t("aiEffectsImproved"), record.dspMixedPathSource === "default" && record.dspMixedPath === "improved"), hint: t("aiEffectsImprovedHint") },
            ]}
            onChoose={(mode) => void choose("set_dsp_mixed_path", { mode }, "dsp_mixed_path_changed", { mode })}
          />
          {isKillSwitched(record.dspMixedPathSource) ? <p className="hint">{t("aiEffectsPaused")}</p> : null}
          {record.dspMixedPathSetting ? (
            <button type="button" className="btn btn-sm" onClick={() => void choose("reset_dsp_mixed_path", {}, "dsp_mixed_path_reset")}>
              {t("reset")}
            </button>
          ) : null}
        </Card>
      ) : null}
      {record.outputVolumeMode !== undefined ? (
        <Card title={t("outputVolume")}>
          <ChoiceGroup
            name="output-volume"
            label={t("outputVolume")}
            value={record.outputVolumeMode}
            disabled={isOutputVolumeLocked(record)}
            choices={[
              { value: "previous", label: t("outputVolumePrevious") },
              { value: "limited", label: t("outputVolumeLimited") },
            ]}
            onChoose={(mode) => void choose("set_output_volume_mode", { mode }, "output_volume_mode_changed", { mode })}
          />
        </Card>
      ) : null}
      {record.outputChannels !== undefined ? (
        <Card title={t("outputChannels")}>
          <ChoiceGroup
            name="output-channels"
            label={t("outputChannels")}
            value={isKillSwitched(record.outputChannelsSource) ? (record.outputChannelsSetting ?? record.outputChannels) : record.outputChannels}
            disabled={isKillSwitched(record.outputChannelsSource)}
            choices={[
              { value: "mono", label: t("outputChannelsMono") },
              { value: "stereo", label: t("outputChannelsStereo") },
            ]}
            onChoose={(mode) => void choose("set_output_channels", { mode }, "output_channels_changed", { mode })}
          />
          {isKillSwitched(record.outputChannelsSource) ? <p className="hint">{t("outputChannelsPaused")}</p> : null}
          {record.outputChannelsSetting ? (
            <button type="button" className="btn btn-sm" onClick={() => void choose("reset_output_channels", {}, "output_channels_reset")}>
              {t("reset")}
            </button>
          ) : null}
        </Card>
      ) : null}
      {scenes && sceneCardShown(scenesFlag, record, scenes.scenes) ? (
        <Card title={t("backgroundScene")}>
          <label className="field">
            <select
              value={record.sceneId ?? scenes.selected ?? ""}
              disabled={record.scenesPaused === true || scenes.paused}
              onChange={(event) => {
                const scene = event.target.value || null;
                if (changing.current) return;
                changing.current = true;
                voice
                  .call("set_scene", { scene })
                  .then(() => ai.readSwitches())
                  .then(() => reportSwitch("background_scene_changed", { scene }))
                  .catch((error: unknown) => voice.showError(error))
                  .finally(() => {
                    changing.current = false;
                  });
              }}
            >
              <option value="">{t("sceneOff")}</option>
              {scenes.scenes.map((scene) => (
                <option key={scene.id} value={scene.id}>
                  {translate(`aiVoicesTab.scenes.${scene.id}`, scene.name)}
                </option>
              ))}
            </select>
          </label>
          {record.scenesPaused || scenes.paused ? <p className="hint">{t("backgroundScenePaused")}</p> : null}
        </Card>
      ) : null}
      {record.voiceUpdates !== undefined ? (
        <Card title={t("voiceUpdates")}>
          <ChoiceGroup
            name="voice-updates"
            label={t("voiceUpdates")}
            value={isKillSwitched(record.voiceUpdatesSource) ? (record.voiceUpdatesSetting ?? record.voiceUpdates) : record.voiceUpdates}
            disabled={isKillSwitched(record.voiceUpdatesSource)}
            choices={[
              { value: "latest", label: defaultTag(t("voiceUpdatesLatest"), (record.voiceUpdatesSource === "default" || record.voiceUpdatesSource === "remote") && record.voiceUpdates === "latest") },
              { value: "previous", label: defaultTag(t("voiceUpdatesPrevious"), (record.voiceUpdatesSource === "default" || record.voiceUpdatesSource === "remote") && record.voiceUpdates === "previous") },
            ]}
            onChoose={(mode) => void choose("set_voice_updates", { mode }, "voice_updates_changed", { mode })}
          />
          {isKillSwitched(record.voiceUpdatesSource) ? <p className="hint">{t("voiceUpdatesPaused")}</p> : null}
          {record.voiceUpdatesSetting ? (
            <button type="button" className="btn btn-sm" onClick={() => void choose("reset_voice_updates", {}, "voice_updates_reset")}>
              {t("reset")}
            </button>
          ) : null}
        </Card>
      ) : null}
    </>
  );
}

function BufferCard({
  record,
  choose,
  defaultTag,
}: {
  record: AudioSwitches;
  choose: (command: string, args: Record<string, unknown>, event: string, properties?: Record<string, unknown>) => Promise<void>;
  defaultTag: (label: string, isDefault: boolean) => string;
}) {
  const options: Array<[string, string]> = [
    ["conservative", "bufferSmoother"],
    ["off", "bufferClassic"],
    ["aggressive", "bufferLowLatency"],
  ];
  return (
    <Card title={t("audioBuffer")} description={t("audioBufferHint")}>
      <ChoiceGroup
        name="audio-buffer"
        label={t("audioBuffer")}
        value={shownJitterMode(record)}
        choices={options.map(([value, key]) => ({ value, label: defaultTag(t(key), jitterDefaultTag(record, value)), hint: t(`${key}Hint`) }))}
        onChoose={(mode) => void choose("set_rvc_output_jitter_mode", { mode }, "audio_buffer_mode_changed", { mode })}
      />
      {record.experimentalPaused ? <p className="hint">{t("bufferPaused")}</p> : null}
      {record.jitterModeSetting ? (
        <button type="button" className="btn btn-sm" onClick={() => void choose("reset_rvc_output_jitter_mode", {}, "audio_buffer_mode_reset")}>
          {t("bufferReset")}
        </button>
      ) : null}
      {record.autoBlockMode !== undefined ? (
        <div className="field">
          <span>{t("struggles")}</span>
          <ChoiceGroup
            name="auto-block"
            label={t("struggles")}
            value={shownAutoBlockMode(record)}
            choices={[
              { value: "automatic", label: t("strugglesAutomatic"), hint: t("strugglesAutomaticHint") },
              { value: "ask", label: t("strugglesAsk"), hint: t("strugglesAskHint") },
              { value: "off", label: t("strugglesOff"), hint: t("strugglesOffHint") },
            ]}
            onChoose={(mode) => void choose("set_auto_block_mode", { mode }, "auto_block_mode_changed", { mode })}
          />
          {record.autoBlockAutomaticPaused ? <p className="hint">{t("strugglesPaused")}</p> : null}
        </div>
      ) : (
        <Switch
          label={t("suggestSmoother")}
          checked={record.autoBlockStepUpSetting !== false}
          onChange={(enabled) => void choose("set_auto_block_step_up_suggestions", { enabled }, "auto_block_suggestions_changed", { enabled })}
        />
      )}
    </Card>
  );
}
