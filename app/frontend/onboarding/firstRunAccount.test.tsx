import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { AccountModule, type AccountDeps } from "../account/accountModule";
import { AccountGate, SignInStep } from "./FirstRunSignIn";
import { ACCOUNT_CHECK_SLOW_MS, AUDIO_SLOW_MS, Countdown, type Timers, firstRunGate, firstRunSigninAddress, signInMethods } from "./firstRunAccount";

// Timers that run only when the test moves their clock.
function manualTimers() {
  let now = 0;
  let next = 0;
  const pending = new Map<number, { at: number; run: () => void }>();
  const timers: Timers = {
    set: (run, ms) => {
      pending.set(++next, { at: now + ms, run });
      return next;
    },
    clear: (timer) => void pending.delete(timer as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, timer] of [...pending]) {
      if (timer.at <= now) {
        pending.delete(id);
        timer.run();
      }
    }
  };
  return { timers, advance, pending };
}

function account(required: boolean, patch: Partial<AccountModule["state"]> = {}) {
  const deps: AccountDeps = {
    invoke: async () => null,
    listen: async () => () => undefined,
    capture: () => undefined,
    featureFlag: () => undefined,
    now: () => 0,
    setTimer: () => 0,
    clearTimer: () => undefined,
    nativeHost: true,
  };
  const module = new AccountModule(deps, required);
  module.state = { ...module.state, ...patch };
  return module;
}


describe("first-run account gate", () => {
  it.each([
    ["no account required (this edition)", { accountRequired: false, isAccountReady: false, isSignedIn: false }, "steps"],
    ["the account still being checked", { accountRequired: true, isAccountReady: false, isSignedIn: false }, "checking"],
    ["not signed in", { accountRequired: true, isAccountReady: true, isSignedIn: false }, "signin"],
    ["signed in", { accountRequired: true, isAccountReady: true, isSignedIn: true }, "steps"],
  ] as const)("%s", (_name, state, gate) => expect(firstRunGate(state)).toBe(gate));

  it.each([
    ["the check's notice", ACCOUNT_CHECK_SLOW_MS],
    ["the audio notice", AUDIO_SLOW_MS],
  ])("%s is due after its wait, and a restart waits the whole time again", (_name, wait) => {
    const { timers, advance, pending } = manualTimers();
    let due = 0;
    const countdown = new Countdown(wait, timers, () => void due++);
    countdown.start();
    advance(wait - 1);
    expect(due).toBe(0);
    countdown.start();
    advance(wait - 1);
    expect(due).toBe(0);
    advance(1);
    expect(due).toBe(1);
    countdown.start();
    countdown.stop();
    advance(wait);
    expect(due).toBe(1);
    expect(pending.size).toBe(0);
  });

  it("orders the sign-in methods, email first only for zh-CN with the switch on", () => {
    expect(signInMethods("en", true)).toEqual(["google", "discord", "twitch", "email"]);
    expect(signInMethods("zh-CN", false)).toEqual(["google", "discord", "twitch", "email"]);
    expect(signInMethods("zh-CN", true)).toEqual(["email", "discord", "twitch", "google"]);
  });

  it("builds the sign-in page on the maker's site, and none without one", () => {
    const address = new URL(firstRunSigninAddress("https://maker.example", "discord", "register", "de") ?? "");
    expect(address.origin + address.pathname).toBe("https://maker.example/signin");
    expect(Object.fromEntries(address.searchParams)).toEqual({ from: "desktop", method: "discord", mode: "register", locale: "de" });
    expect(firstRunSigninAddress("", "email", "signin", "en")).toBeNull();
  });
});

describe("first-run flow with the account", () => {
  const render = (module: AccountModule | undefined) =>
    renderToStaticMarkup(
      <AccountGate account={module} openUrl={async () => undefined} makerSiteOrigin="https://maker.example" online emailFirst={false} timers={manualTimers().timers}>
        <p>YOUR FIRST MOMENT WITH KIVO</p>
      </AccountGate>,
    );

  it.each([
    ["no account module", undefined, "YOUR FIRST MOMENT WITH KIVO", ["first-run-account-check", "first-run-signin"]],
    ["no account required", account(false), "YOUR FIRST MOMENT WITH KIVO", ["first-run-account-check", "first-run-signin"]],
    ["the check running", account(true), "Checking your account…", ["YOUR FIRST MOMENT WITH KIVO", "This is taking longer"]],
    ["required and signed out", account(true, { isAccountReady: true }), "Continue with Google", ["YOUR FIRST MOMENT WITH KIVO"]],
    ["required and signed in", account(true, { isAccountReady: true, isSignedIn: true }), "YOUR FIRST MOMENT WITH KIVO", ["first-run-signin"]],
  ])("%s", (_name, module, shown, hidden) => {
    const markup = render(module);
    expect(markup).toContain(shown);
    for (const text of hidden) expect(markup).not.toContain(text);
  });

  it("shows the providers before email and no terms without the maker's site; offline disables them", () => {
    const markup = renderToStaticMarkup(
      <SignInStep account={account(true, { isAccountReady: true })} openUrl={async () => undefined} makerSiteOrigin="" online={false} emailFirst={false} />,
    );
    const order = ["Continue with Google", "Continue with Discord", "Continue with Twitch", "Continue with email"].map((text) => markup.indexOf(text));
    expect(order.every((at, index) => at > 0 && (index === 0 || at > order[index - 1]))).toBe(true);
    expect(markup).not.toContain("Terms of Service");
    expect(markup).toContain("Connect to the internet to sign in for the first time.");
    expect(markup.match(/disabled=""/g)?.length).toBe(4);
  });
});
