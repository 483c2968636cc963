import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountModule, type AccountDeps } from "./accountModule";
import { AUTH_ERROR_TEXTS, handoffPollDelay, signinNextStageIn, signinPageAddress, signinWaitStage, withHandoffFragment } from "./accountRules";

const ID43 = "a".repeat(40) + "_-Z";

describe("hand-off poll delay", () => {
  it.each([
    ["registering", 0, {}, 1_000],
    ["rate_limited without a delay", 0, { status: "rate_limited" }, 15_000],
    ["rate_limited with 30 s", 0, { status: "rate_limited", retryAfterMs: 30_000 }, 30_000],
    ["pending after 150 s", 150_000, { status: "pending" }, 4_000],
    ["pending early", 10_000, { status: "pending" }, 2_000],
    ["error", 0, { status: "error" }, 5_000],
    ["other status with a longer delay", 0, { status: "pending", retryAfterMs: 9_000 }, 9_000],
  ])("%s", (_name, elapsed, reply, expected) => {
    const withStatus = _name === "registering" ? { status: "registering" } : reply;
    expect(handoffPollDelay(elapsed, withStatus)).toBe(expected);
  });
});

describe("sign-in page address", () => {
  it.each([
    ["an id of 43 characters", ID43, `#handoff=${ID43}`],
    ["an id of 42 characters", ID43.slice(1), ""],
    ["an id holding a plus", "+" + ID43.slice(1), ""],
    ["no id", null, ""],
  ])("%s", (_name, id, fragment) => {
    const address = signinPageAddress("https://maker.example", { from: "desktop" });
    expect(withHandoffFragment(address!, id)).toBe(`https://maker.example/signin?from=desktop${fragment}`);
  });

  it("has no address without an origin or with a non-web origin", () => {
    expect(signinPageAddress("", { from: "desktop" })).toBeNull();
    expect(signinPageAddress("file:///etc", { from: "desktop" })).toBeNull();
  });
});

describe("waiting stages", () => {
  it.each([
    [59_999, "google", "waiting", 1],
    [60_000, "google", "slow", 60_000],
    [120_000, "google", "troubleshoot", null],
    [120_000, "email", "slow", 60_000],
    [180_000, "email", "troubleshoot", null],
  ] as const)("%i ms with %s", (elapsed, method, stage, next) => {
    expect(signinWaitStage(elapsed, method)).toBe(stage);
    expect(signinNextStageIn(elapsed, method)).toBe(next);
  });
});

type Handler = (name: string, args?: Record<string, unknown>) => unknown;

function harness(handler: Handler) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  let deepLink: ((payload: unknown) => void) | null = null;
  const captured: Array<[string, Record<string, unknown> | undefined]> = [];
  const deps: AccountDeps = {
    invoke: async (name, args) => {
      calls.push([name, args]);
      return handler(name, args);
    },
    listen: async (_name, handler) => {
      deepLink = handler;
      return () => (deepLink = null);
    },
    capture: (event, properties) => captured.push([event, properties]),
    featureFlag: () => undefined,
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    nativeHost: true,
  };
  const account = new AccountModule(deps);
  return { account, calls, captured, deepLink: (token: unknown) => deepLink?.(token), named: (name: string) => calls.filter(([n]) => n === name) };
}

describe("account module", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("validates one token once: twice in quick succession, and again after the sign-in", async () => {
    const h = harness((name) => (name === "validate_auth_token" ? true : null));
    await h.account.mount();
    h.deepLink("tok");
    h.deepLink("tok");
    await vi.runAllTimersAsync();
    expect(h.account.state.isSignedIn).toBe(true);
    h.deepLink("tok");
    await vi.runAllTimersAsync();
    expect(h.named("validate_auth_token")).toHaveLength(1);
    expect(h.named("clear_pending_auth_token")).toEqual([["clear_pending_auth_token", { token: "tok" }]]);
  });

  it("polls with the cadence of the replies and signs in on completion", async () => {
    const replies = [{ status: "registering" }, { status: "rate_limited" }, { status: "complete", token: "t1" }];
    const h = harness((name) => {
      if (name === "start_signin_handoff") return { status: "active", handoffId: ID43, matchCode: "AB12", signinOrigin: "https://s.example" };
      if (name === "poll_signin_handoff") return replies.shift();
      return name === "validate_auth_token" ? true : null;
    });
    expect(await h.account.onBeginHandoff()).toEqual({ handoffId: ID43, origin: "https://s.example" });
    expect(h.account.state.handoff).toEqual({ state: "active", matchCode: "AB12" });
    await vi.advanceTimersByTimeAsync(1_999);
    expect(h.named("poll_signin_handoff")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.named("poll_signin_handoff")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.named("poll_signin_handoff")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(h.named("poll_signin_handoff")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.account.state.isSignedIn).toBe(true);
    expect(h.account.state.handoff.state).toBe("finished");
    expect(h.account.isPolling()).toBe(false);
  });

  it("ends as finished without a sign-in when completion carries no token", async () => {
    const h = harness((name) => {
      if (name === "start_signin_handoff") return { status: "active", handoffId: ID43 };
      if (name === "poll_signin_handoff") return { status: "complete" };
      return null;
    });
    await h.account.onBeginHandoff();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.account.state.handoff.state).toBe("finished");
    expect(h.account.state.isSignedIn).toBe(false);
    expect(h.named("poll_signin_handoff")).toHaveLength(1);
    expect(h.named("validate_auth_token")).toHaveLength(0);
  });

  it("a deep-link sign-in stops the poller and cancels the hand-off", async () => {
    const h = harness((name) => {
      if (name === "start_signin_handoff") return { status: "active", handoffId: ID43 };
      if (name === "poll_signin_handoff") return { status: "pending" };
      return name === "validate_auth_token" ? true : null;
    });
    await h.account.mount();
    await h.account.onBeginHandoff();
    await vi.advanceTimersByTimeAsync(2_000);
    h.deepLink("deep");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.account.state.isSignedIn).toBe(true);
    expect(h.account.isPolling()).toBe(false);
    expect(h.named("cancel_signin_handoff")).toHaveLength(1);
    const polls = h.named("poll_signin_handoff").length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.named("poll_signin_handoff")).toHaveLength(polls);
  });

  it.each([
    ["[AUTH_TOKEN_REJECTED] no", AUTH_ERROR_TEXTS.rejected, 1],
    ["[AUTH_RESPONSE_INVALID] odd", AUTH_ERROR_TEXTS.invalid, 0],
    ["socket closed", AUTH_ERROR_TEXTS.unreachable, 0],
  ])("a validation failing with %s sets its text", async (failure, text, clears) => {
    const h = harness((name) => {
      if (name === "validate_auth_token") throw new Error(failure);
      return null;
    });
    expect(await h.account.completeSignIn("bad", "deep_link")).toBe(false);
    expect(h.account.state.authError).toBe(text);
    expect(h.named("clear_pending_auth_token")).toHaveLength(clears);
  });

  it("a validation that never answers times out after 45 s", async () => {
    const h = harness((name) => (name === "validate_auth_token" ? new Promise(() => undefined) : null));
    const result = h.account.completeSignIn("slow", "deep_link");
    await vi.advanceTimersByTimeAsync(45_000);
    expect(await result).toBe(false);
    expect(h.account.state.authError).toBe(AUTH_ERROR_TEXTS.unreachable);
    expect(h.captured.some(([event]) => event === "auth_timeout")).toBe(true);
  });

  it("after a rejected token the retry finds nothing pending", async () => {
    const h = harness((name) => {
      if (name === "validate_auth_token") throw new Error("[AUTH_TOKEN_REJECTED]");
      return null;
    });
    await h.account.completeSignIn("old", "cold_start");
    expect(await h.account.onRetryAuth()).toBe(false);
  });

  it("pasted codes answer invalid, failed or ok", async () => {
    const h = harness((name, args) => {
      if (name === "submit_auth_code") {
        if (args?.code === "bad") throw new Error("format");
        return `tok-${String(args?.code)}`;
      }
      if (name === "validate_auth_token") return args?.token === "tok-good";
      return null;
    });
    expect(await h.account.onSubmitSignInCode("bad")).toBe("invalid");
    expect(await h.account.onSubmitSignInCode("nope")).toBe("failed");
    expect(await h.account.onSubmitSignInCode("good")).toBe("ok");
  });

  it("sign-out forgets the state; a failed sign-out changes nothing", async () => {
    let fail = true;
    const h = harness((name) => {
      if (name === "account_sign_out" && fail) throw new Error("unbound");
      return name === "validate_auth_token" ? true : null;
    });
    await h.account.completeSignIn("t", "deep_link");
    expect(await h.account.signOut()).toBe(false);
    expect(h.account.state.isSignedIn).toBe(true);
    fail = false;
    expect(await h.account.signOut()).toBe(true);
    expect(h.account.state.isSignedIn).toBe(false);
    expect(await h.account.completeSignIn("t", "deep_link")).toBe(true);
  });
});

describe("browser sign-in from the Account tab", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["the hand-off's origin with its fragment", { status: "active", handoffId: ID43, signinOrigin: "https://signin.example" }, "https://maker.example", `https://signin.example/signin?from=desktop#handoff=${ID43}`],
    ["the maker's site when no hand-off started", { status: "disabled" }, "https://maker.example", "https://maker.example/signin?from=desktop"],
    ["nothing when the build names no site", { status: "disabled" }, "", null],
  ])("opens %s", async (_name, reply, makerSite, expected) => {
    const { beginBrowserSignIn } = await import("./AccountTab");
    const h = harness((name) => (name === "start_signin_handoff" ? reply : null));
    const opened: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(await beginBrowserSignIn(h.account, async (url) => void opened.push(url), makerSite)).toBe(expected !== null);
    expect(opened).toEqual(expected === null ? [] : [expected]);
    error.mockRestore();
    h.account.unmount();
    // The first case loads the tab's module, which takes a while on a busy machine.
  }, 30_000);
});
