// The settings window's "Account" tab: whether a Kivo account is signed in, the browser sign-in
// and the sign-out.

import "../appsettings/appSettings.css";
import { useState, useSyncExternalStore } from "react";
import { Card } from "../settings/AudioTab";
import { buildSettings } from "../shell/buildSettings";
import { translate } from "../shell/localization";
import type { AccountModule } from "./accountModule";
import { signinPageAddress, withHandoffFragment } from "./accountRules";

export interface AccountTabProps {
  account: AccountModule;
  openUrl: (url: string) => Promise<unknown>;
  makerSiteOrigin?: string;
  accountOrigin?: string;
}

// A sign-in page exists only where the build names the sign-in service or the maker's site.
export function isSignInAvailable(accountOrigin: string, makerSiteOrigin: string): boolean {
  return signinPageAddress(accountOrigin || makerSiteOrigin, { from: "desktop" }) !== null;
}

// Opens the sign-in page with the hand-off fragment; resolves whether the browser was asked.
export async function beginBrowserSignIn(account: AccountModule, openUrl: (url: string) => Promise<unknown>, makerSiteOrigin: string): Promise<boolean> {
  const { handoffId, origin } = await account.onBeginHandoff().catch(() => ({ handoffId: null, origin: null }));
  const page = signinPageAddress(origin ?? makerSiteOrigin, { from: "desktop" });
  if (!page) {
    console.error("Failed to open login page:", "no sign-in site in this build");
    return false;
  }
  try {
    await openUrl(withHandoffFragment(page, handoffId));
    return true;
  } catch (error) {
    console.error("Failed to open login page:", error);
    return false;
  }
}

export default function AccountTab({
  account,
  openUrl,
  makerSiteOrigin = buildSettings().makerSiteOrigin,
  accountOrigin = buildSettings().accountOrigin,
}: AccountTabProps) {
  const state = useSyncExternalStore(
    (listener) => account.subscribe(listener),
    () => account.state,
  );
  const [opening, setOpening] = useState(false);
  const signIn = async () => {
    setOpening(true);
    try {
      await beginBrowserSignIn(account, openUrl, makerSiteOrigin);
    } finally {
      setOpening(false);
    }
  };
  const retry = async () => {
    if (!(await account.onRetryAuth())) await signIn();
  };
  const signedIn = state.isSignedIn;
  const canSignIn = isSignInAvailable(accountOrigin, makerSiteOrigin);
  const hint = state.authError ?? (opening ? translate("accountScreen.loginBrowserHint") : null);
  return (
    <div className="app-settings-tab" data-testid="account-tab">
      <Card title={translate("settings.tabAccount")}>
        <div className="account-status">
          <span className={`account-icon${signedIn ? " account-icon--active" : ""}`} aria-hidden="true" />
          <div className="account-status-text">
            <strong>{translate(signedIn ? "accountScreen.kivoSignedIn" : "accountScreen.notSignedIn")}</strong>
            {signedIn ? null : (
              <small className="hint" data-testid="account-signin-note">
                {translate(canSignIn ? "accountScreen.signInPrompt" : "accountScreen.signInNotInBuild")}
              </small>
            )}
          </div>
          <span className={`badge${signedIn ? " badge--success" : ""}`}>
            {translate(signedIn ? "accountScreen.signedIn" : "accountScreen.notSignedIn")}
          </span>
        </div>
        {signedIn ? (
          <button type="button" className="btn btn-sm" onClick={() => void account.signOut()}>
            {translate("accountScreen.signOut")}
          </button>
        ) : !canSignIn ? null : (
          <button
            type="button"
            className="btn btn-primary"
            disabled={opening}
            onClick={() => void (state.authError ? retry() : signIn())}
          >
            {opening
              ? translate("accountScreen.waiting")
              : state.authError
                ? `↻ ${translate("accountScreen.retry")}`
                : translate("accountScreen.signInBrowser")}
          </button>
        )}
        {!signedIn && canSignIn && hint ? (
          <p className={state.authError ? "alert alert--warning" : "hint"} role={state.authError ? "alert" : undefined}>
            {hint}
          </p>
        ) : null}
      </Card>
    </div>
  );
}
