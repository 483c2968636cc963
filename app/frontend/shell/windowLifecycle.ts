// The front-end side of the window's lifecycle: how this process was launched, the safe-mode facts
// of this launch and the texts they show, and the "Keep Kivo ready?" prompt that asks once whether
// the app starts with the desktop session (at a later launch, or when the window is first closed).

export type LaunchTrigger = "manual" | "windows_startup" | "deep_link" | "restart" | "unknown";
export type StartupMode = "tray" | "window" | "off";

export interface WindowLifecycleStatus {
  launchTrigger?: unknown;
  startupMode?: StartupMode | null;
  registration?: { supported?: boolean; registered?: boolean };
  promptDueOnLaunch?: boolean;
  promptResolved?: boolean;
  // False where the desktop shows no tray icons: starting into the tray would hide the program.
  trayAvailable?: boolean;
}

export interface StartupStatus {
  safeMode?: boolean;
  safeModeReason?: string | null;
  safeModeEntryPath?: string | null;
  previousLaunchSafeMode?: boolean;
  consecutiveFailedStarts?: number;
  rendererReloads?: number;
  // What this start gave back to the voice and sound libraries that no longer listed it.
  recoveredVoices?: number;
  recoveredSounds?: number;
}

// Whether this start named again voices or sounds on disk that their library had lost.
export function libraryWasRecovered(status: StartupStatus | null): boolean {
  return (status?.recoveredVoices ?? 0) > 0 || (status?.recoveredSounds ?? 0) > 0;
}

const TRIGGERS: readonly LaunchTrigger[] = ["manual", "windows_startup", "deep_link", "restart", "unknown"];

export function normaliseLaunchTrigger(value: unknown): LaunchTrigger {
  return TRIGGERS.find((trigger) => trigger === value) ?? "unknown";
}

export function currentStartupMode(status: WindowLifecycleStatus): StartupMode {
  if (status.startupMode) return status.startupMode;
  return status.registration?.registered ? "tray" : "off";
}

export type SafeModeEntryPath = "shortcut" | "argument" | "menu" | "startup_prompt" | "automatic" | "unknown";

const ENTRY_PATHS: readonly SafeModeEntryPath[] = ["shortcut", "argument", "menu", "startup_prompt", "automatic"];

export function safeModeEntryPath(status: StartupStatus | null): SafeModeEntryPath {
  if (!status?.safeMode) return "unknown";
  const given = ENTRY_PATHS.find((path) => path === status.safeModeEntryPath);
  if (given) return given;
  if (status.safeModeReason === "automatic" || status.safeModeReason === "argument") return status.safeModeReason;
  return "unknown";
}

export function safeModeBannerKind(path: SafeModeEntryPath): "automatic" | "manual" {
  return path === "automatic" ? "automatic" : "manual";
}

export const SAFE_MODE_REASON_KEYS: Record<SafeModeEntryPath, string> = {
  shortcut: "safeMode.reason.shortcut",
  argument: "safeMode.reason.argument",
  menu: "safeMode.reason.menu",
  startup_prompt: "safeMode.reason.startupPrompt",
  automatic: "safeMode.reason.automatic",
  unknown: "safeMode.reason.unknown",
};

export interface PromptContext {
  launchTrigger: LaunchTrigger | null;
  splashDone: boolean;
  firstRunCompleted: boolean;
  firstRunShowing: boolean;
  tourRunning: boolean;
}

export function isPromptEligible(context: PromptContext): boolean {
  return (
    context.launchTrigger !== null &&
    context.launchTrigger !== "windows_startup" &&
    context.splashDone &&
    context.firstRunCompleted &&
    !context.firstRunShowing &&
    !context.tourRunning
  );
}

export interface LaunchPromptInputs extends PromptContext {
  status: WindowLifecycleStatus | null;
  voiceLive: boolean;
  modelBusy: boolean;
  shownInPage: boolean;
  otherDialogOpen: boolean;
}

// Whether the prompt is due at this launch (it shows once due for 4 s without interruption).
export function isPromptDueAtLaunch(inputs: LaunchPromptInputs): boolean {
  const status = inputs.status;
  return (
    status !== null &&
    status.promptDueOnLaunch === true &&
    status.promptResolved !== true &&
    (status.startupMode ?? null) === null &&
    status.registration?.supported === true &&
    status.registration?.registered !== true &&
    isPromptEligible(inputs) &&
    !inputs.voiceLive &&
    !inputs.modelBusy &&
    !inputs.shownInPage &&
    !inputs.otherDialogOpen
  );
}

export const PROMPT_DUE_HOLD_MS = 4_000;
const CLOSE_FINISH_DELAY_MS = 400;

export type PromptTrigger = "close" | "next_launch";

export interface PromptServices {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  capture: (event: string, properties: Record<string, unknown>, sendInstantly?: boolean) => void;
  delay: (ms: number) => Promise<void>;
}

export interface PromptState {
  open: boolean;
  trigger: PromptTrigger | null;
  choice: StartupMode;
  busy: boolean;
  failed: boolean;
  trayAvailable: boolean;
}

// The prompt dialog's steps; the component renders `state` and calls these.
export class StartupPrompt {
  state: PromptState = { open: false, trigger: null, choice: "tray", busy: false, failed: false, trayAvailable: true };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly services: PromptServices) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The tray start is the first choice. Without a tray it cannot be chosen, and the choice that
  // writes no autostart entry comes first, so that a user who only wants to close takes nothing
  // that runs at sign-in.
  open(trigger: PromptTrigger, trayAvailable = true): void {
    this.set({ open: true, trigger, choice: trayAvailable ? "tray" : "off", busy: false, failed: false, trayAvailable });
    this.services.capture("startup_prompt_shown", { trigger });
  }

  choose(choice: StartupMode): void {
    if (choice === "tray" && !this.state.trayAvailable) return;
    this.set({ ...this.state, choice });
  }

  async save(): Promise<void> {
    const mode = this.state.choice;
    this.set({ ...this.state, busy: true, failed: false });
    let answer: unknown;
    try {
      answer = await this.services.invoke("set_startup_mode", { mode });
    } catch {
      this.services.capture("startup_preference_set", { mode, surface: "prompt", result: "failed" }, true);
      this.set({ ...this.state, busy: false, failed: true });
      return;
    }
    const result = (answer as { result?: unknown } | null)?.result;
    this.services.capture("startup_preference_set", { mode, surface: "prompt", result: result ?? null }, true);
    await this.services.invoke("resolve_startup_prompt", { outcome: "saved" }).catch(() => undefined);
    await this.finish();
  }

  // "Not now", or closing the dialog while it is not saving.
  async dismiss(): Promise<void> {
    if (this.state.busy) return;
    this.services.capture("startup_prompt_dismissed", { trigger: this.state.trigger }, true);
    await this.services.invoke("resolve_startup_prompt", { outcome: "dismissed" }).catch(() => undefined);
    await this.finish();
  }

  private async finish(): Promise<void> {
    const trigger = this.state.trigger;
    this.set({ ...this.state, open: false, busy: false });
    await this.services.invoke("get_window_lifecycle_status").catch(() => undefined);
    if (trigger === "close") {
      await this.services.delay(CLOSE_FINISH_DELAY_MS);
      await this.services.invoke("finish_window_close").catch(() => undefined);
    }
  }

  private set(state: PromptState): void {
    this.state = state;
    for (const listener of this.listeners) listener();
  }
}

// What `get_ui_rendering_status` reports of the window's drawing.
export interface UiRenderingStatus {
  currentMode?: string;
  reason?: string;
  recoverySucceeded?: boolean;
}

export interface CapturedEvent {
  event: string;
  properties: Record<string, unknown>;
}

// The launch's readiness events once the interface is ready: `ui_ready` with how the window draws,
// the safe-mode entry or exit of this launch, and whether to tell the user that safer graphics
// recovered the window. Without the rendering status `ui_ready` goes without properties.
export function uiReadyEvents(
  rendering: UiRenderingStatus | null,
  status: StartupStatus | null,
  trigger: LaunchTrigger,
): { events: CapturedEvent[]; graphicsRecovered: boolean } {
  if (!rendering) return { events: [{ event: "ui_ready", properties: {} }], graphicsRecovered: false };
  const recovered = rendering.reason === "automatic_recovery" && rendering.recoverySucceeded === true;
  const reloads = status?.rendererReloads ?? 0;
  const ready: Record<string, unknown> = {
    ui_rendering_mode: rendering.currentMode,
    ui_rendering_reason: rendering.reason,
    software_recovery_succeeded: recovered,
  };
  if (status?.safeMode) ready.safe_mode = true;
  if (reloads > 0) ready.renderer_reloads = reloads;
  const events: CapturedEvent[] = [{ event: "ui_ready", properties: ready }];
  if (status?.safeMode && reloads === 0) {
    events.push({
      event: "safe_mode_entered",
      properties: {
        reason: status.safeModeReason ?? null,
        entry_path: safeModeEntryPath(status),
        consecutive_failed_starts: status.consecutiveFailedStarts ?? 0,
      },
    });
  } else if (status && !status.safeMode && status.previousLaunchSafeMode && reloads === 0 && trigger !== "restart") {
    events.push({ event: "safe_mode_exited", properties: { method: "next_launch", launch_trigger: trigger } });
  }
  return { events, graphicsRecovered: recovered };
}
