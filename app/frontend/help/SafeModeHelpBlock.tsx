// The help centre's safe-mode block under troubleshooting: in safe mode it offers the way back to
// a normal start; otherwise a restart into safe mode behind one confirming step, since the window
// closes at once.

import { useState } from "react";
import { translate } from "../shell/localization";

export interface SafeModeHelpProps {
  inSafeMode: boolean;
  restarting: boolean;
  onRestartNormally: () => void;
  onRestartInSafeMode: () => void;
}

export function SafeModeHelpBlock({ inSafeMode, restarting, onRestartNormally, onRestartInSafeMode }: SafeModeHelpProps) {
  const [confirming, setConfirming] = useState(false);
  if (inSafeMode) {
    return (
      <section className="help-safe-mode" data-state="active" aria-labelledby="help-safe-mode-title">
        <h3 id="help-safe-mode-title">{translate("safeMode.helpActiveTitle")}</h3>
        <p className="hint">{translate("safeMode.effects")}</p>
        <div className="help-safe-mode-actions">
          <button type="button" className="btn btn-sm" disabled={restarting} onClick={onRestartNormally}>
            {translate("safeMode.restartNormally")}
          </button>
        </div>
      </section>
    );
  }
  return (
    <section className="help-safe-mode" data-state={confirming ? "confirming" : "idle"} aria-labelledby="help-safe-mode-title">
      <h3 id="help-safe-mode-title">{translate("safeMode.helpTitle")}</h3>
      <p className="hint">{translate(confirming ? "safeMode.helpConfirm" : "safeMode.helpHint")}</p>
      <div className="help-safe-mode-actions">
        {confirming ? (
          <>
            <button type="button" className="btn btn-sm" disabled={restarting} onClick={() => setConfirming(false)}>
              {translate("safeMode.cancel")}
            </button>
            <button type="button" className="btn btn-sm btn-danger" disabled={restarting} onClick={onRestartInSafeMode}>
              {translate("safeMode.helpConfirmAction")}
            </button>
          </>
        ) : (
          <button type="button" className="btn btn-sm" onClick={() => setConfirming(true)}>
            {translate("safeMode.helpAction")}
          </button>
        )}
      </div>
    </section>
  );
}
