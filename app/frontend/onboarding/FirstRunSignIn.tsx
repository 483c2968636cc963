// The first-run flow's account views: the account check with its "taking longer" notice, and the
// account step with the sign-in methods, the browser wait and its troubleshooting. Shown only
// where the installation requires an account.

import { type ReactNode, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { AccountModule } from "../account/accountModule";
import { signinNextStageIn, signinWaitStage, withHandoffFragment } from "../account/accountRules";
import { currentLanguage, translate } from "../shell/localization";
import { ACCOUNT_CHECK_SLOW_MS, Countdown, type SignInMethod, type Timers, firstRunGate, firstRunSigninAddress, signInMethods } from "./firstRunAccount";

const t = (key: string, values?: Record<string, unknown>) => translate(`onboardingV2.${key}`, values);

const browserTimers: Timers = { set: (run, ms) => setTimeout(run, ms), clear: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>) };

function useAccount(account: AccountModule) {
  return useSyncExternalStore(
    (listener) => account.subscribe(listener),
    () => account.state,
    () => account.state,
  );
}

// The flow's account check or account step where they apply, else its setup steps (`children`).
export function AccountGate({ account, children, ...signIn }: Omit<SignInStepProps, "account"> & { account: AccountModule | undefined; children: ReactNode }) {
  const state = useSyncExternalStore(
    (listener) => account?.subscribe(listener) ?? (() => undefined),
    () => account?.state ?? null,
    () => account?.state ?? null,
  );
  const gate = account && state ? firstRunGate({ accountRequired: account.accountRequired, ...state }) : "steps";
  if (account && gate === "checking") return <AccountCheckView account={account} timers={signIn.timers} />;
  if (account && gate === "signin") return <SignInStep account={account} {...signIn} />;
  return <>{children}</>;
}

export function AccountCheckView({ account, timers = browserTimers }: { account: AccountModule; timers?: Timers }) {
  const [slow, setSlow] = useState(false);
  const countdown = useMemo(() => new Countdown(ACCOUNT_CHECK_SLOW_MS, timers, () => setSlow(true)), [timers]);
  useEffect(() => {
    countdown.start();
    return () => countdown.stop();
  }, [countdown]);
  return (
    <section className="first-run-step" data-testid="first-run-account-check">
      <p>{t("checkingAccount")}</p>
      {slow ? (
        <p className="hint">
          {t("accountSlow")}{" "}
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              setSlow(false);
              countdown.start();
              void account.checkAccount();
            }}
          >
            {translate("common.retry")}
          </button>
        </p>
      ) : null}
    </section>
  );
}

export interface SignInStepProps {
  account: AccountModule;
  openUrl: (url: string) => Promise<unknown>;
  makerSiteOrigin: string;
  online: boolean;
  emailFirst: boolean;
  statusLine?: string | null;
  now?: () => number;
  timers?: Timers;
}

export function SignInStep({ account, openUrl, makerSiteOrigin, online, emailFirst, statusLine, now = () => Date.now(), timers = browserTimers }: SignInStepProps) {
  const state = useAccount(account);
  const [mode, setMode] = useState<"register" | "signin">("register");
  const [waiting, setWaiting] = useState<{ method: SignInMethod; since: number; address: string } | null>(null);
  const [openError, setOpenError] = useState(false);
  const [copied, setCopied] = useState(false);
  const [code, setCode] = useState("");
  const [codeAnswer, setCodeAnswer] = useState<"invalid" | "failed" | null>(null);
  const [, setTick] = useState(0);
  const elapsed = waiting ? now() - waiting.since : 0;
  const stage = waiting ? signinWaitStage(elapsed, waiting.method) : "waiting";
  useEffect(() => {
    if (!waiting) return undefined;
    const next = signinNextStageIn(now() - waiting.since, waiting.method);
    if (next === null) return undefined;
    const timer = timers.set(() => setTick((tick) => tick + 1), next);
    return () => timers.clear(timer);
  });
  const choose = async (method: SignInMethod) => {
    setOpenError(false);
    account.onSignInStarted(method);
    const { handoffId, origin } = await account.onBeginHandoff().catch(() => ({ handoffId: null, origin: null }));
    const page = firstRunSigninAddress(origin ?? makerSiteOrigin, method, mode, currentLanguage());
    if (!page) {
      setOpenError(true);
      return;
    }
    const address = withHandoffFragment(page, handoffId);
    setWaiting({ method, since: now(), address });
    await openUrl(address).catch(() => setOpenError(true));
  };
  const errorAlert = state.authError ? (
    <p className="alert alert--warning" role="alert">
      {state.authError}
    </p>
  ) : null;
  if (waiting) {
    const email = waiting.method === "email";
    return (
      <section className="first-run-step" data-testid="first-run-signin-waiting">
        <p className="first-run-kicker">{t("waitingKicker")}</p>
        <h1>{t("waitingTitle")}</h1>
        <p>{t("waitingDescription")}</p>
        <p>
          <strong>{email ? t("emailMethod") : t("continueWith", { provider: capitalised(waiting.method) })}</strong>
        </p>
        <p className="hint" role="status">
          {stage === "waiting" ? t("waitingStatus") : email ? t("stillWaitingEmail") : t("stillWaiting")}
        </p>
        {state.handoff.state === "active" && state.handoff.matchCode ? <p>{t("matchCode", { code: state.handoff.matchCode })}</p> : null}
        {openError ? <p className="alert alert--warning" role="alert">{t("browserFailed")}</p> : null}
        {errorAlert}
        <footer className="first-run-footer">
          {state.authError ? (
            <button type="button" className="btn" onClick={() => void account.onRetryAuth()}>
              {translate("common.retry")}
            </button>
          ) : null}
          <button type="button" className="btn" onClick={() => void openUrl(waiting.address).then(() => setOpenError(false), () => setOpenError(true))}>
            {t("openBrowserAgain")}
          </button>
          <button type="button" className="btn" onClick={() => setWaiting(null)}>
            {t("differentMethod")}
          </button>
        </footer>
        {stage === "troubleshoot" ? (
          <div className="first-run-trouble" data-testid="first-run-signin-trouble">
            <h3>{t("troubleTitle")}</h3>
            <ul>
              <li>{t("troubleBrowser")}</li>
              {state.handoff.state === "active" ? <li>{t("troubleAutoConnect")}</li> : null}
              <li>{t("troubleAnotherBrowser")}</li>
            </ul>
            <button
              type="button"
              className="btn btn-sm"
              onClick={() => void navigator.clipboard?.writeText(waiting.address).then(() => setCopied(true), () => setCopied(false))}
            >
              {t("copyLink")}
            </button>
            {copied ? <span className="hint"> {t("linkCopied")}</span> : null}
            {makerSiteOrigin ? (
              <button type="button" className="btn btn-sm" onClick={() => void openUrl(`${makerSiteOrigin}/support`).catch(() => undefined)}>
                {t("getHelp")}
              </button>
            ) : null}
            <form
              onSubmit={(event) => {
                event.preventDefault();
                void account.onSubmitSignInCode(code).then((answer) => setCodeAnswer(answer === "ok" ? null : answer));
              }}
            >
              <h4>{t("pasteCodeTitle")}</h4>
              <p className="hint">{t("pasteCodeBody")}</p>
              <label className="field">
                <span>{t("codeField")}</span>
                <input value={code} onChange={(event) => setCode(event.target.value)} />
              </label>
              <button type="submit" className="btn btn-sm btn-primary" disabled={code.trim() === ""}>
                {t("continue")}
              </button>
              {codeAnswer ? <p className="alert alert--warning" role="alert">{t(codeAnswer === "invalid" ? "codeInvalid" : "codeFailed")}</p> : null}
            </form>
          </div>
        ) : null}
      </section>
    );
  }
  const methods = signInMethods(currentLanguage(), emailFirst);
  const providers = methods.filter((method) => method !== "email");
  const providerButton = (method: SignInMethod) => (
    <button key={method} type="button" className={emailFirst && method === "google" ? "btn btn-sm" : "btn"} disabled={!online} onClick={() => void choose(method)}>
      {t("continueWith", { provider: capitalised(method) })}
    </button>
  );
  const emailButton = (
    <button key="email" type="button" className="btn" disabled={!online} onClick={() => void choose("email")}>
      {t("continueWithEmail")}
    </button>
  );
  return (
    <section className="first-run-step first-run-account" data-testid="first-run-signin">
      <aside className="first-run-gallery">
        <p className="first-run-kicker">{t("galleryKicker")}</p>
        <h2>
          {t("gallerySoundLike")} <em>{t("galleryAnyone")}</em>
        </h2>
        <p>{t("galleryDescription")}</p>
        <p className="hint">{t("galleryFriends")}</p>
        <p>{t("gallerySame")}</p>
        <p className="hint">
          {t("galleryFree")} · {t("galleryCommunity")}
        </p>
        {statusLine ? <p className="hint">{statusLine}</p> : null}
      </aside>
      <div className="first-run-signin-methods">
        <p className="first-run-kicker">{t("accountKicker")}</p>
        <h1>{t(mode === "register" ? "registerTitle" : "signinTitle")}</h1>
        <p>{t(mode === "register" ? "registerDescription" : "signinDescription")}</p>
        {methods[0] === "email" ? [emailButton, <p key="or">{t("or")}</p>, ...providers.map(providerButton)] : [...providers.map(providerButton), <p key="or">{t("or")}</p>, emailButton]}
        <p className="hint">
          {mode === "register" ? t("haveAccount") : t("newToKivo")}{" "}
          <button type="button" className="btn btn-sm" onClick={() => setMode(mode === "register" ? "signin" : "register")}>
            {mode === "register" ? t("signInLink") : t("createAccount")}
          </button>
        </p>
        {makerSiteOrigin ? (
          <p className="hint">
            {t("termsAgree")}{" "}
            <a href={`${makerSiteOrigin}/terms`} onClick={(event) => (event.preventDefault(), void openUrl(`${makerSiteOrigin}/terms`).catch(() => undefined))}>
              {t("terms")}
            </a>{" "}
            {t("termsAcknowledge")}{" "}
            <a href={`${makerSiteOrigin}/privacy`} onClick={(event) => (event.preventDefault(), void openUrl(`${makerSiteOrigin}/privacy`).catch(() => undefined))}>
              {t("privacy")}
            </a>
          </p>
        ) : null}
        <p className="hint">{t("opensInBrowser")}</p>
        {!online ? <p className="alert alert--warning">{t("offline")}</p> : null}
        {openError ? <p className="alert alert--warning" role="alert">{t("browserFailed")}</p> : null}
        {errorAlert}
      </div>
    </section>
  );
}

const capitalised = (word: string) => word.charAt(0).toUpperCase() + word.slice(1);
