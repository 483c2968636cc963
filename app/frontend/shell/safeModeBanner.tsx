// The notice at the top of the main column while this launch runs in safe mode.

import { translate } from "./localization";
import { SAFE_MODE_REASON_KEYS, type StartupStatus, safeModeBannerKind, safeModeEntryPath } from "./windowLifecycle";

export function SafeModeBanner({
  status,
  restarting,
  onRestartNormally,
}: {
  status: StartupStatus | null;
  restarting: boolean;
  onRestartNormally: () => void;
}) {
  if (!status?.safeMode) return null;
  const path = safeModeEntryPath(status);
  return (
    <div className="safe-mode-banner" role="status" data-kind={safeModeBannerKind(path)}>
      <span className="safe-mode-icon" aria-hidden="true">
        ⚠
      </span>
      <p className="safe-mode-text">
        <strong>{translate("safeMode.title")}</strong>
        {" · "}
        {translate(SAFE_MODE_REASON_KEYS[path])} {translate("safeMode.effects")}
      </p>
      <button type="button" className="btn btn-sm" disabled={restarting} onClick={onRestartNormally}>
        {translate("safeMode.restartNormally")}
      </button>
    </div>
  );
}
