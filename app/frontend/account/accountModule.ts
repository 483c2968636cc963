// The account module the application root holds: the signed-in state, the browser sign-in with
// its hand-off poller, sign-ins completed from any token source and the listener for tokens that
// arrive by deep link. The token itself lives on the native side; the page only hands it over.

import {
  AUTH_ERROR_TEXTS,
  FIRST_POLL_MS,
  type PollReply,
  VALIDATION_TIMEOUT_MS,
  VALIDATION_TIMEOUT_TEXT,
  errorTextOf,
  handoffPollDelay,
  isTerminalStatus,
} from "./accountRules";

export type HandoffState = "off" | "active" | "finished" | "unavailable";
export type SignInSource = "deep_link" | "cold_start" | "handoff_poll" | "pasted_code" | "retry";

export interface AccountState {
  isSignedIn: boolean;
  isAccountReady: boolean;
  authError: string | null;
  handoff: { state: HandoffState; matchCode: string | null };
}

export interface AccountDeps {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (name: string, handler: (payload: unknown) => void) => Promise<() => void>;
  capture: (event: string, properties?: Record<string, unknown>) => void;
  featureFlag: (name: string) => unknown;
  now: () => number;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
  nativeHost: boolean;
  online?: () => boolean;
  identify?: (subjectId: string) => void;
  resetIdentity?: () => void;
  log?: (message: string, detail?: unknown) => void;
}

function withTimeout<T>(deps: AccountDeps, promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = deps.setTimer(() => reject(new Error(message)), ms);
    promise.then(
      (value) => {
        deps.clearTimer(timer);
        resolve(value);
      },
      (error: unknown) => {
        deps.clearTimer(timer);
        reject(error);
      },
    );
  });
}

// Polls the native hand-off until it ends; a poll of an older generation does nothing.
export class HandoffPoller {
  running = false;
  generation = 0;
  startedAt = 0;
  private timer: unknown = null;

  constructor(
    private readonly deps: AccountDeps,
    private readonly onTerminal: (reply: PollReply) => void,
  ) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.generation += 1;
    this.startedAt = this.deps.now();
    this.schedule(FIRST_POLL_MS);
  }

  stop(): void {
    this.running = false;
    this.generation += 1;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }

  private schedule(ms: number): void {
    const generation = this.generation;
    this.timer = this.deps.setTimer(() => void this.poll(generation), ms);
  }

  private async poll(generation: number): Promise<void> {
    if (!this.running || generation !== this.generation) return;
    this.timer = null;
    let reply: PollReply;
    try {
      reply = ((await this.deps.invoke("poll_signin_handoff")) ?? {}) as PollReply;
    } catch {
      reply = { status: "error" };
    }
    if (!this.running || generation !== this.generation) return;
    if (isTerminalStatus(reply.status)) {
      this.stop();
      this.onTerminal(reply);
      return;
    }
    this.schedule(handoffPollDelay(this.deps.now() - this.startedAt, reply));
  }
}

export class AccountModule {
  state: AccountState;
  private readonly listeners = new Set<() => void>();
  private tokenInProgress: string | null = null;
  private click: { last: number; first: number; method: string } | null = null;
  private readonly poller: HandoffPoller;
  private releaseListener: (() => void) | null = null;
  private mounted = false;

  constructor(
    private readonly deps: AccountDeps,
    readonly accountRequired = false,
  ) {
    this.state = {
      isSignedIn: false,
      isAccountReady: !deps.nativeHost,
      authError: null,
      handoff: { state: "off", matchCode: null },
    };
    this.poller = new HandoffPoller(deps, (reply) => this.handoffEnded(reply));
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  isPolling(): boolean {
    return this.poller.running;
  }

  private update(patch: Partial<AccountState>): void {
    const wasSignedIn = this.state.isSignedIn;
    this.state = { ...this.state, ...patch };
    if (!wasSignedIn && this.state.isSignedIn) this.signedInByAnyWay();
    for (const listener of this.listeners) listener();
  }

  private signedInByAnyWay(): void {
    const wasActive = this.poller.running || this.state.handoff.state === "active";
    this.poller.stop();
    if (wasActive) {
      this.deps.invoke("cancel_signin_handoff").catch(() => undefined);
      this.state = { ...this.state, handoff: { state: "finished", matchCode: null } };
    }
  }

  // Records a sign-in click of the first-run flow, for analytics only.
  onSignInStarted(method: string): void {
    const now = this.deps.now();
    this.click = { last: now, first: this.click?.first ?? now, method };
  }

  async onBeginHandoff(): Promise<{ handoffId: string | null; origin: string | null }> {
    const none = { handoffId: null, origin: null };
    if (!this.deps.nativeHost) return none;
    if (this.deps.featureFlag("desktop-signin-handoff") === false) {
      this.update({ handoff: { state: "off", matchCode: null } });
      this.deps.capture("auth_handoff_started", { outcome: "flag_off" });
      return none;
    }
    try {
      const reply = ((await this.deps.invoke("start_signin_handoff")) ?? {}) as {
        status?: string;
        handoffId?: string | null;
        matchCode?: string | null;
        signinOrigin?: string | null;
        reused?: boolean;
      };
      if (reply.status !== "active" || !reply.handoffId) {
        this.update({ handoff: { state: "off", matchCode: null } });
        this.deps.capture("auth_handoff_started", { outcome: "disabled" });
        return none;
      }
      this.update({ handoff: { state: "active", matchCode: reply.matchCode ?? null } });
      this.deps.capture("auth_handoff_started", { outcome: reply.reused ? "reused" : "created" });
      this.poller.start();
      return { handoffId: reply.handoffId, origin: reply.signinOrigin ?? null };
    } catch {
      this.update({ handoff: { state: "unavailable", matchCode: null } });
      this.deps.capture("auth_handoff_started", { outcome: "error" });
      return none;
    }
  }

  private handoffEnded(reply: PollReply): void {
    if (reply.status === "complete" && reply.token) {
      this.update({ handoff: { state: "finished", matchCode: null } });
      this.deps.capture("auth_handoff_result", { status: "complete", completion: reply.completion ?? "same_origin" });
      void this.completeSignIn(reply.token, "handoff_poll");
      return;
    }
    this.update({ handoff: { state: reply.status === "unavailable" ? "unavailable" : "finished", matchCode: null } });
    this.deps.capture("auth_handoff_result", { status: reply.status, reason: reply.reason ?? null });
  }

  async completeSignIn(token: unknown, source: SignInSource): Promise<boolean> {
    if (typeof token !== "string" || token === "" || token === this.tokenInProgress) return false;
    this.tokenInProgress = token;
    this.update({ authError: null });
    const properties: Record<string, unknown> = { source, callback_source: source, handoff_state: this.state.handoff.state };
    if (this.click) {
      const now = this.deps.now();
      properties.method = this.click.method;
      properties.seconds_since_signin_click = Math.round((now - this.click.last) / 1000);
      properties.seconds_since_first_click = Math.round((now - this.click.first) / 1000);
    }
    this.deps.capture("auth_callback_received", properties);
    try {
      const valid = await withTimeout(this.deps, this.deps.invoke("validate_auth_token", { token }), VALIDATION_TIMEOUT_MS, VALIDATION_TIMEOUT_TEXT);
      if (valid === false) throw new Error("[AUTH_TOKEN_REJECTED] The sign-in service did not accept the token.");
    } catch (error) {
      const text = errorTextOf(error);
      this.deps.log?.("Browser sign-in could not be completed:", text);
      this.tokenInProgress = null;
      if (text.includes("timed out")) {
        this.deps.capture("auth_timeout", { phase: "validation", source, error_kind: "network", online: this.deps.online?.() ?? true });
      }
      let authError: string = AUTH_ERROR_TEXTS.unreachable;
      if (text.includes("[AUTH_TOKEN_REJECTED]")) {
        await this.deps.invoke("clear_pending_auth_token", { token }).catch(() => undefined);
        authError = AUTH_ERROR_TEXTS.rejected;
      } else if (text.includes("[AUTH_RESPONSE_INVALID]")) {
        authError = AUTH_ERROR_TEXTS.invalid;
      }
      this.update({ authError });
      return false;
    }
    this.update({ isSignedIn: true, isAccountReady: true });
    await this.loadIdentity();
    this.deps.invoke("clear_pending_auth_token", { token }).catch(() => undefined);
    this.click = null;
    return true;
  }

  private async loadIdentity(): Promise<void> {
    try {
      const identity = (await this.deps.invoke("get_cached_analytics_identity")) as {
        identityContractVersion?: number;
        analyticsSubjectId?: string;
      } | null;
      if (identity?.identityContractVersion === 1 && identity.analyticsSubjectId) this.deps.identify?.(identity.analyticsSubjectId);
    } catch {
      // An identity that cannot be read leaves analytics anonymous.
    }
  }

  async onSubmitSignInCode(code: string): Promise<"ok" | "failed" | "invalid"> {
    let token: unknown;
    try {
      token = await this.deps.invoke("submit_auth_code", { code });
    } catch {
      this.deps.capture("auth_code_rejected", { reason: "invalid_format" });
      return "invalid";
    }
    return (await this.completeSignIn(token, "pasted_code")) ? "ok" : "failed";
  }

  async onRetryAuth(): Promise<boolean> {
    if (!this.deps.nativeHost) return false;
    const token = await this.deps.invoke("peek_pending_auth_token").catch(() => null);
    if (typeof token !== "string" || !token) return false;
    void this.completeSignIn(token, "retry");
    return true;
  }

  // The settings window reports a sign-out with false.
  onAuthStateChange(signedIn: boolean): void {
    if (signedIn) return;
    this.tokenInProgress = null;
    this.update({ isSignedIn: false, authError: null });
  }

  async signOut(): Promise<boolean> {
    try {
      await this.deps.invoke("account_sign_out");
    } catch (error) {
      this.deps.log?.("Logout failed:", error);
      return false;
    }
    this.deps.resetIdentity?.();
    this.onAuthStateChange(false);
    return true;
  }

  // Listens for deep-link tokens, completes a token left pending and checks the signed-in state.
  async mount(): Promise<void> {
    this.mounted = true;
    if (!this.deps.nativeHost) return;
    try {
      const release = await this.deps.listen("auth-token-received", (payload) => void this.completeSignIn(payload, "deep_link"));
      if (!this.mounted) {
        release();
        return;
      }
      this.releaseListener = release;
      const pending = await this.deps.invoke("peek_pending_auth_token");
      if (this.mounted && typeof pending === "string" && pending) void this.completeSignIn(pending, "cold_start");
    } catch (error) {
      this.deps.log?.("Browser sign-in listener could not start:", error);
      if (this.mounted) this.update({ authError: AUTH_ERROR_TEXTS.listener });
    }
    await this.checkAccount();
  }

  async checkAccount(): Promise<void> {
    try {
      const answer = await this.deps.invoke("account_status_query");
      const signedIn = answer === true || (typeof answer === "object" && answer !== null && (answer as { signedIn?: unknown }).signedIn === true);
      if (!this.mounted) return;
      if (!signedIn) this.deps.resetIdentity?.();
      else await this.loadIdentity();
      this.update({ isSignedIn: signedIn || this.state.isSignedIn, isAccountReady: signedIn || !this.accountRequired || this.state.isAccountReady });
    } catch {
      if (this.mounted) this.update({ isAccountReady: true });
    }
  }

  unmount(): void {
    this.mounted = false;
    this.poller.stop();
    this.releaseListener?.();
    this.releaseListener = null;
  }
}
