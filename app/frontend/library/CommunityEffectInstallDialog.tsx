// The community effect install dialog, mounted once by the root: it follows open requests from
// deep links and the web site, shows the native check's verdict, and lets the user name, add,
// use or open the effect.

import { useEffect, useMemo, useSyncExternalStore } from "react";
import { translate } from "../shell/localization";
import { isNativeHost, listenUntilReleased } from "../shell/nativeClient";
import { CommunityEffectInstall, EFFECT_NAME_LIMIT, type Invoke, installView, isOpenRequest } from "./communityEffectInstall";
import "./library.css";

const t = (key: string, values?: Record<string, string>) => translate(`communityEffectInstall.${key}`, values);

export function CommunityEffectInstallDialog({
  invoke,
  onInstalled,
  onUseNow,
  onOpenInLab,
}: {
  invoke: Invoke;
  onInstalled: () => void;
  onUseNow: (id: string, name: string) => void;
  onOpenInLab: (id: string) => void;
}) {
  const install = useMemo(() => new CommunityEffectInstall(invoke, onInstalled), [invoke, onInstalled]);
  const state = useSyncExternalStore(
    (listener) => install.subscribe(listener),
    () => install.state,
  );
  useEffect(() => {
    if (!isNativeHost()) return undefined;
    const release = listenUntilReleased<unknown>("community-effect-open-requested", ({ payload }) => {
      if (isOpenRequest(payload)) void install.handle(payload);
    });
    void install.takePending();
    return release;
  }, [install]);
  if (!state.request) return null;
  const view = installView(state, t("thisEffect"));
  const presentation = state.preparation?.presentation ?? null;
  const revision = String(state.preparation?.revision ?? state.request.revision);
  const installed = state.installed;
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal community-install" role="dialog" aria-modal="true" aria-labelledby="community-install-title">
        <h2 id="community-install-title">{translate(view.titleKey, view.values)}</h2>
        <div className="community-install-body" aria-live="polite">
          <span className={`community-install-icon community-install-icon--${view.tone}`} aria-hidden="true" />
          <p>{translate(view.bodyKey, view.values)}</p>
          {presentation ? (
            <div className="community-install-effect">
              <strong>{presentation.title || t("thisEffect")}</strong>
              <small className="hint">
                {presentation.creatorHandle
                  ? t("byCreator", { creator: presentation.creatorHandle, revision })
                  : t("byCommunityCreator", { revision })}
              </small>
              {typeof presentation.effectCount === "number" ? (
                <small className="hint">{t(presentation.effectCount === 1 ? "effectCount" : "effectCountPlural", { count: String(presentation.effectCount) })}</small>
              ) : null}
            </div>
          ) : null}
          {state.preparation?.canConfirm && !installed ? (
            <label className="field">
              <span>{t("effectName")}</span>
              <input type="text" maxLength={EFFECT_NAME_LIMIT} value={state.name} onChange={(event) => install.setName(event.target.value)} />
            </label>
          ) : null}
        </div>
        <div className="modal-actions">
          {view.footer === "confirm" ? (
            <>
              <button type="button" className="btn" disabled={state.checking} onClick={() => install.close()}>
                {t("actions.cancel")}
              </button>
              <button
                type="button"
                className="btn btn-primary"
                aria-busy={state.checking}
                disabled={state.checking || state.name.trim() === ""}
                onClick={() => void install.confirm()}
              >
                {t(state.preparation?.state === "ready_update" ? "actions.addUpdate" : "actions.addEffect")}
              </button>
            </>
          ) : view.footer === "installed" && installed ? (
            <>
              <button type="button" className="btn" onClick={() => install.close()}>
                {t("actions.done")}
              </button>
              <button
                type="button"
                className="btn"
                onClick={() => {
                  onOpenInLab(installed.id);
                  install.close();
                }}
              >
                {t("actions.openInLab")}
              </button>
              <button
                type="button"
                className="btn btn-primary"
                onClick={() => {
                  onUseNow(installed.id, installed.name);
                  install.close();
                }}
              >
                {t("actions.useNow")}
              </button>
            </>
          ) : view.footer === "retry" ? (
            <>
              <button type="button" className="btn" disabled={state.checking} onClick={() => install.close()}>
                {t("actions.close")}
              </button>
              <button type="button" className="btn btn-primary" aria-busy={state.checking} onClick={() => void install.tryAgain()}>
                {t("actions.tryAgain")}
              </button>
            </>
          ) : (
            <button type="button" className="btn" onClick={() => install.close()}>
              {t("actions.close")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
