// The "Keep Kivo ready?" dialog, drawn from the prompt's state.

import { useSyncExternalStore } from "react";
import { translate } from "./localization";
import type { StartupMode, StartupPrompt } from "./windowLifecycle";

const CHOICES: ReadonlyArray<[StartupMode, string]> = [
  ["tray", "settings.startupTray"],
  ["window", "settings.startupWindow"],
  ["off", "settings.startupOff"],
];

export function StartupPromptDialog({ prompt }: { prompt: StartupPrompt }) {
  const state = useSyncExternalStore(
    (listener) => prompt.subscribe(listener),
    () => prompt.state,
  );
  if (!state.open) return null;
  return (
    <div className="modal-backdrop">
      <div className="modal startup-prompt" role="dialog" aria-modal="true" aria-labelledby="startup-prompt-title">
        <h2 id="startup-prompt-title">{translate("startupPrompt.title")}</h2>
        <p>{translate("startupPrompt.body")}</p>
        <div role="radiogroup" aria-label={translate("settings.startWithWindows")} className="startup-choices">
          {CHOICES.map(([mode, key]) => (
            <label key={mode} className={state.choice === mode ? "startup-choice selected" : "startup-choice"}>
              <input
                type="radio"
                name="startup-mode"
                value={mode}
                checked={state.choice === mode}
                disabled={mode === "tray" && !state.trayAvailable}
                onChange={() => prompt.choose(mode)}
              />
              {translate(key)}
            </label>
          ))}
        </div>
        {state.trayAvailable ? null : <p className="hint">{translate("appSettings.trayUnavailable")}</p>}
        {state.failed ? (
          <p role="alert" className="startup-prompt-error">
            {translate("startupPrompt.failed")}
          </p>
        ) : null}
        <div className="modal-actions">
          <button type="button" className="btn" disabled={state.busy} onClick={() => void prompt.dismiss()}>
            {translate("startupPrompt.notNow")}
          </button>
          <button type="button" className="btn btn-primary" disabled={state.busy} onClick={() => void prompt.save()}>
            {translate(state.trigger === "close" ? "startupPrompt.saveAndClose" : "startupPrompt.save")}
          </button>
        </div>
      </div>
    </div>
  );
}
