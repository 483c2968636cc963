// The first-run flow's account gate and its timers: whether the flow checks the account, asks
// for a sign-in or shows its setup steps, the sign-in methods in their order, the sign-in page's
// address, and the countdowns behind "taking longer than usual" and "taking a while to connect".
// Timers are injected, so the rules run on any clock.

import { signinPageAddress } from "../account/accountRules";

export const ACCOUNT_CHECK_SLOW_MS = 15_000;
export const AUDIO_SLOW_MS = 20_000;

export type FirstRunGate = "checking" | "signin" | "steps";

// Where no account is required (the Debian channel) the flow always shows its setup steps.
export function firstRunGate(account: { accountRequired: boolean; isAccountReady: boolean; isSignedIn: boolean }): FirstRunGate {
  if (!account.accountRequired || account.isSignedIn) return "steps";
  return account.isAccountReady ? "signin" : "checking";
}

export type SignInMethod = "google" | "discord" | "twitch" | "email";

export function signInMethods(language: string, emailFirst: boolean): SignInMethod[] {
  return language === "zh-CN" && emailFirst ? ["email", "discord", "twitch", "google"] : ["google", "discord", "twitch", "email"];
}

export function firstRunSigninAddress(makerSiteOrigin: string, method: SignInMethod, mode: "register" | "signin", locale: string): string | null {
  return signinPageAddress(makerSiteOrigin || null, { from: "desktop", method, mode, locale });
}

export interface Timers {
  set: (run: () => void, ms: number) => unknown;
  clear: (timer: unknown) => void;
}

// Calls `due` once `ms` have passed since the last start; a restart begins the wait again.
export class Countdown {
  private timer: unknown = null;

  constructor(
    private readonly ms: number,
    private readonly timers: Timers,
    private readonly due: () => void,
  ) {}

  start(): void {
    this.stop();
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.due();
    }, this.ms);
  }

  stop(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}
