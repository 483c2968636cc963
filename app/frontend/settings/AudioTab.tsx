// The Audio tab: devices, the virtual cable block with the virtual microphone gain, Hear
// Yourself, and noise reduction.

import { useEffect, useMemo, useState } from "react";
import { translate } from "../shell/localization";
import { deviceMatches, deviceOptionLabel, optionValueOf, stableKey } from "../voice/deviceRules";
import type { LiveVoice } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import {
  type NoiseSuppressionStatus,
  backendName,
  denoiserNote,
  denoiserOptions,
  readNoiseStatus,
  shownBackend,
  silenceThresholdPercent,
} from "./audioRules";
import { CableSetup } from "./CableGuide";


export function Card({ title, description, children }: { title: string; description?: string; children: React.ReactNode }) {
  return (
    <section className="settings-card">
      <header>
        <h3>{title}</h3>
        {description ? <p className="hint">{description}</p> : null}
      </header>
      {children}
    </section>
  );
}

export function Switch({ label, hint, checked, disabled, onChange }: { label: string; hint?: string; checked: boolean; disabled?: boolean; onChange: (value: boolean) => void }) {
  return (
    <label className="switch-row">
      <span className="switch-text">
        <span>{label}</span>
        {hint ? <small className="hint">{hint}</small> : null}
      </span>
      <input type="checkbox" role="switch" className="switch" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
    </label>
  );
}

function DevicesCard({ voice }: { voice: LiveVoice }) {
  const state = useLiveVoice(voice);
  const [busy, setBusy] = useState(false);
  const refresh = async () => {
    setBusy(true);
    try {
      if (state.deviceError) await voice.retryAudio({ automaticStart: false, safeMode: false });
      else await voice.refreshDevices();
    } finally {
      setBusy(false);
    }
  };
  const suffix = translate("statusBar.defaultSuffix");
  const problem = !!state.deviceError || state.inputs.length === 0 || state.outputs.length === 0;
  return (
    <Card title={translate("settings.audioDevices")}>
      <button
        type="button"
        className={`icon-button refresh-button${busy ? " spinning" : ""}`}
        title={translate("settings.refreshDevices")}
        aria-label={translate("settings.refreshDevices")}
        onClick={() => void refresh()}
      >
        ⟳
      </button>
      {problem ? (
        <div className="alert alert--warning" role="alert">
          <strong>{translate("settings.devicesMissingTitle")}</strong>
          <p>{state.deviceError ?? translate("settings.devicesMissingBody")}</p>
          <button type="button" className="btn btn-sm" disabled={busy} onClick={() => void refresh()}>
            {translate(busy ? "settings.checking" : "settings.refreshDevicesButton")}
          </button>
        </div>
      ) : null}
      <label className="field">
        <span>{translate("settings.inputDevice")}</span>
        <select
          value={optionValueOf(state.inputs, state.settings.inputDevice)}
          disabled={state.inputs.length === 0}
          onChange={(event) => {
            const chosen = state.inputs.find((device) => stableKey(device) === event.target.value);
            void voice.changeInput(chosen?.name ?? event.target.value);
          }}
        >
          {state.inputs.length === 0 ? <option value="">{translate("settings.noMicrophones")}</option> : null}
          {state.inputs.map((device) => (
            <option key={stableKey(device)} value={stableKey(device)}>
              {deviceOptionLabel(device, suffix)}
            </option>
          ))}
        </select>
      </label>
    </Card>
  );
}

function MonitorCard({ voice }: { voice: LiveVoice }) {
  const state = useLiveVoice(voice);
  const suffix = translate("statusBar.defaultSuffix");
  const noOutputs = state.outputs.length === 0;
  const selected = state.outputs.find((device) => deviceMatches(device, state.monitorDevice));
  return (
    <Card title={translate("settings.monitorTitle")} description={translate("settings.monitorDesc")}>
      <label className="field">
        <span>{translate("settings.headphoneDevice")}</span>
        <small className="hint">{translate("settings.outputDeviceHint")}</small>
        <select
          value={selected ? stableKey(selected) : optionValueOf(state.outputs, state.monitorDevice)}
          disabled={noOutputs}
          onChange={(event) => {
            const device = state.outputs.find((candidate) => stableKey(candidate) === event.target.value);
            const chosen = device?.name ?? event.target.value;
            void voice.setMonitor(chosen, state.monitorRequested).then((ok) => {
              if (ok) void voice.persistPreferred("monitor", chosen, state.outputs);
            });
          }}
        >
          {noOutputs || !selected ? <option value="">{translate("settings.noHeadphones")}</option> : null}
          {state.outputs.map((device) => (
            <option key={stableKey(device)} value={stableKey(device)}>
              {deviceOptionLabel(device, suffix)}
            </option>
          ))}
        </select>
      </label>
      <Switch
        label={translate("settings.enableMonitor")}
        checked={state.monitorRequested}
        disabled={noOutputs || !state.monitorDevice}
        onChange={(enabled) => void voice.setMonitor(state.monitorDevice, enabled)}
      />
      <div className="gain-head">
        <label htmlFor="monitor-volume">{translate("settings.monitorVolume")}</label>
        <span className="value-badge">{state.settings.monitorVolumePercent}%</span>
      </div>
      <p className="hint">{translate("settings.monitorVolumeHint", { value: String(state.settings.monitorVolumePercent) })}</p>
      <input
        id="monitor-volume"
        type="range"
        className="slider"
        min={0}
        max={200}
        step={5}
        value={state.settings.monitorVolumePercent}
        onChange={(event) => voice.setMonitorVolume(Number(event.target.value))}
      />
    </Card>
  );
}

function NoiseCard({ voice }: { voice: LiveVoice }) {
  const state = useLiveVoice(voice);
  const [status, setStatus] = useState<NoiseSuppressionStatus | null>(null);
  const readStatus = useMemo(
    () => () =>
      voice.call<Record<string, unknown>>("get_noise_suppression_status").then(
        (raw) => setStatus(readNoiseStatus(raw)),
        () => undefined,
      ),
    [voice],
  );
  useEffect(() => {
    void readStatus();
  }, [readStatus]);
  const enabled = state.settings.neuralDenoiseEnabled;
  return (
    <Card title={translate("settings.noiseReduction")}>
      <Switch
        label={translate("settings.neuralDenoise")}
        hint={translate("settings.neuralDenoiseHint")}
        checked={enabled}
        onChange={(next) => void voice.setNeuralDenoise(next).then(readStatus)}
      />
      <label className="field">
        <span>{translate("settings.cleanupMode")}</span>
        <small className="hint">{translate("settings.cleanupModeHint")}</small>
        <select
          value={shownBackend(state.settings.noiseSuppressionBackend)}
          disabled={!enabled}
          onChange={(event) => void voice.setNoiseBackend(event.target.value).then(readStatus)}
        >
          {denoiserOptions(status).map((option) => (
            <option key={option.value} value={option.value} disabled={option.disabled}>
              {translate(option.labelKey)}
            </option>
          ))}
        </select>
      </label>
      <p className="status-note">
        {status ? (
          <>
            {translate("settings.activeCleanup")}: {backendName(status.activeBackend)}
            <br />
            <small className="hint">{denoiserNote(status, (key) => translate(key))}</small>
          </>
        ) : (
          translate("splash.loading")
        )}
      </p>
      <div className="gain-head">
        <label htmlFor="silence-threshold">{translate("settings.silenceThreshold")}</label>
      </div>
      <p className="hint">{translate("settings.silenceThresholdHint", { value: silenceThresholdPercent(state.settings.silenceThreshold) })}</p>
      <input
        id="silence-threshold"
        type="range"
        className="slider"
        min={0.0001}
        max={0.05}
        step={0.0001}
        value={state.settings.silenceThreshold}
        onChange={(event) => voice.setSilenceThreshold(Number(event.target.value))}
      />
      <Switch
        label={translate("settings.highpass")}
        hint={translate("settings.highpassHint")}
        checked={state.settings.highpassEnabled}
        onChange={(next) => voice.setHighpass(next)}
      />
    </Card>
  );
}

export function AudioTab({ voice, appVersion }: { voice: LiveVoice; appVersion: string }) {
  return (
    <div className="audio-tab">
      <DevicesCard voice={voice} />
      <CableSetup voice={voice} surface="settings" appVersion={appVersion} />
      <MonitorCard voice={voice} />
      <NoiseCard voice={voice} />
    </div>
  );
}
