// The update banners at the top of the main column: the offer, the download progress and the
// error with a retry and the manual download.

import { useSyncExternalStore } from "react";
import { translate } from "../shell/localization";
import { type UpdateFlow, visibleBanner } from "./updateFlow";
import "./help.css";

export function UpdateBanner({ flow, enabled, downloadPage, openUrl }: { flow: UpdateFlow; enabled: boolean; downloadPage: string | null; openUrl: (url: string) => Promise<unknown> }) {
  const state = useSyncExternalStore(
    (listener) => flow.subscribe(listener),
    () => flow.state,
    () => flow.state,
  );
  const banner = visibleBanner(state, enabled);
  if (banner === null) return null;
  if (banner === "progress") {
    return (
      <div className="update-banner" role="status">
        <span>{translate("update.downloading", { percent: state.progress })}</span>
      </div>
    );
  }
  return (
    <div className={`update-banner${banner === "error" ? " update-banner--error" : ""}`} role="status">
      <span>{translate(banner === "error" ? "update.installFailed" : "update.available", { version: state.version ?? "" })}</span>
      <button type="button" className="btn btn-sm btn-primary" onClick={() => void flow.installUpdate()}>
        {translate("update.install")}
      </button>
      {banner === "error" && downloadPage ? (
        <button
          type="button"
          className="btn btn-sm"
          onClick={() => openUrl(downloadPage).catch((error: unknown) => console.error("[updater] Failed to open the download page:", error))}
        >
          {translate("update.downloadFromWebsite")}
        </button>
      ) : null}
      <button type="button" className="settings-close" aria-label={banner === "offer" ? "Dismiss" : translate("update.dismiss")} onClick={() => flow.dismiss()}>
        ×
      </button>
    </div>
  );
}
