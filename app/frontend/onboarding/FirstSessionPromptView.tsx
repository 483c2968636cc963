// The first-session prompt: a region at the top of the voice workspace that offers the other kind
// of voice, lets the user try it and go back to the one they had.

import { useEffect, useRef, useSyncExternalStore } from "react";
import { translate } from "../shell/localization";
import { EffectIconView } from "../voice/EffectIconView";
import type { FirstSessionPrompt } from "./firstSession";
import "./onboarding.css";

const t = (key: string, values?: Record<string, unknown>) => translate(`firstSession.${key}`, values);
const hint = (id: string) => translate(`onboardingV2.effectHint_${id}`);

export default function FirstSessionPromptView({ prompt }: { prompt: FirstSessionPrompt }) {
  const state = useSyncExternalStore(
    (listener) => prompt.subscribe(listener),
    () => prompt.state,
    () => prompt.state,
  );
  const title = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (state.phase === "trying") title.current?.focus();
  }, [state.phase]);
  if (state.phase !== "offer" && state.phase !== "trying") return null;
  const effect = state.plan.prompt === "effect";
  const trying = state.phase === "trying";
  const titleText = effect ? (trying ? t("effectOnTitle", { effect: state.trialEffectName ?? "" }) : t("effectTitle")) : trying ? t("aiPickTitle") : t("aiTitle");
  const bodyText = effect ? (trying ? t("effectOnBody") : t("effectBody")) : trying ? t("aiPickBody") : t("aiBody");
  const backVoice = effect ? (state.aiPaused ? state.aiVoiceName : null) : trying ? state.effectName : null;
  return (
    <section className="first-session-prompt" role="region" aria-label={t("kicker")} data-testid="first-session-prompt">
      <header className="first-session-head">
        <p className="first-run-kicker">{t("kicker")}</p>
        <button type="button" className="settings-close" aria-label={t(trying ? "close" : "notNow")} disabled={state.busy} onClick={() => prompt.dismiss()}>
          ×
        </button>
      </header>
      <h3 ref={title} tabIndex={-1}>
        {titleText}
      </h3>
      <p>{bodyText}</p>
      {effect && !trying ? (
        <div className="first-session-effects">
          {state.offered.map((offered) => (
            <button key={offered.id} type="button" className="first-run-effect" disabled={state.busy} onClick={() => void prompt.tryEffect(offered)}>
              <EffectIconView name={offered.name} />
              <strong>{offered.name}</strong>
              <small>{hint(offered.id)}</small>
            </button>
          ))}
        </div>
      ) : null}
      <footer className="first-run-footer">
        <button type="button" className="btn btn-sm" disabled={state.busy} onClick={() => prompt.dismiss()}>
          {t(trying ? "close" : "notNow")}
        </button>
        {backVoice ? (
          <button type="button" className="btn btn-sm" disabled={state.busy} onClick={() => void prompt.back()}>
            {t("backTo", { voice: backVoice })}
          </button>
        ) : null}
        {effect && trying ? (
          <button type="button" className="btn btn-sm btn-primary" disabled={state.busy} onClick={() => void prompt.keep()}>
            {t("keep", { effect: state.trialEffectName ?? "" })}
          </button>
        ) : null}
        {!effect && !trying ? (
          <button type="button" className="btn btn-sm btn-primary" disabled={state.busy} onClick={() => void prompt.tryAi()}>
            {t("tryAi")}
          </button>
        ) : null}
      </footer>
    </section>
  );
}
