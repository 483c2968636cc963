import { describe, expect, it } from "vitest";
import {
  uiReadyEvents,
  type LaunchPromptInputs,
  StartupPrompt,
  currentStartupMode,
  isPromptDueAtLaunch,
  normaliseLaunchTrigger,
  safeModeBannerKind,
  safeModeEntryPath,
} from "./windowLifecycle";

describe("launch facts", () => {
  it.each([
    ["windows_startup", "windows_startup"],
    ["restart", "restart"],
    ["tray", "unknown"],
    [undefined, "unknown"],
  ])("trigger %s reads as %s", (given, want) => {
    expect(normaliseLaunchTrigger(given)).toBe(want);
  });

  it.each([
    [{ startupMode: "window" as const }, "window"],
    [{ startupMode: null, registration: { supported: true, registered: true } }, "tray"],
    [{ startupMode: null, registration: { supported: true, registered: false } }, "off"],
  ])("mode of %o is %s", (status, want) => {
    expect(currentStartupMode(status)).toBe(want);
  });

  it.each([
    { name: "the crash-loop rule", status: { safeMode: true, safeModeReason: "automatic", safeModeEntryPath: "automatic" }, path: "automatic", kind: "automatic" },
    { name: "an unknown path with the argument reason", status: { safeMode: true, safeModeReason: "argument", safeModeEntryPath: "odd" }, path: "argument", kind: "manual" },
    { name: "the help menu", status: { safeMode: true, safeModeEntryPath: "menu" }, path: "menu", kind: "manual" },
    { name: "no reason at all", status: { safeMode: true }, path: "unknown", kind: "manual" },
    { name: "a normal launch", status: { safeMode: false, safeModeEntryPath: "menu" }, path: "unknown", kind: "manual" },
  ])("safe mode by $name", ({ status, path, kind }) => {
    const entry = safeModeEntryPath(status);
    expect(entry).toBe(path);
    expect(safeModeBannerKind(entry)).toBe(kind);
  });
});

describe("isPromptDueAtLaunch", () => {
  const due: LaunchPromptInputs = {
    launchTrigger: "manual",
    splashDone: true,
    firstRunCompleted: true,
    firstRunShowing: false,
    tourRunning: false,
    status: { promptDueOnLaunch: true, promptResolved: false, startupMode: null, registration: { supported: true, registered: false } },
    voiceLive: false,
    modelBusy: false,
    shownInPage: false,
    otherDialogOpen: false,
  };

  it.each<[string, Partial<LaunchPromptInputs>, boolean]>([
    ["everything holds", {}, true],
    ["a launch at desktop sign-in", { launchTrigger: "windows_startup" }, false],
    ["an unknown trigger", { launchTrigger: null }, false],
    ["a live voice", { voiceLive: true }, false],
    ["the splash still showing", { splashDone: false }, false],
    ["a tour running", { tourRunning: true }, false],
    ["another dialog open", { otherDialogOpen: true }, false],
    ["already shown in this page", { shownInPage: true }, false],
    ["no status", { status: null }, false],
    ["an answered prompt", { status: { ...due.status, promptResolved: true } }, false],
    ["a chosen mode", { status: { ...due.status, startupMode: "off" } }, false],
    ["already registered", { status: { ...due.status, registration: { supported: true, registered: true } } }, false],
    ["an unsupported platform", { status: { ...due.status, registration: { supported: false } } }, false],
  ])("%s: %s", (_name, change, want) => {
    expect(isPromptDueAtLaunch({ ...due, ...change })).toBe(want);
  });
});

describe("StartupPrompt", () => {
  function prompt(failSave = false) {
    const calls: Array<[string, unknown]> = [];
    const captured: Array<[string, unknown, boolean | undefined]> = [];
    const delays: number[] = [];
    const dialog = new StartupPrompt({
      invoke: async (name, args) => {
        calls.push([name, args]);
        if (name === "set_startup_mode" && failSave) throw new Error("[STARTUP_REGISTRATION_FAILED] x");
        return name === "set_startup_mode" ? { result: "registered" } : null;
      },
      capture: (event, properties, instantly) => captured.push([event, properties, instantly]),
      delay: async (ms) => {
        delays.push(ms);
        calls.push(["(wait)", ms]);
      },
    });
    return { dialog, calls, captured, delays };
  }

  it("saves off after a close, resolves the prompt, then completes the close 400 ms later", async () => {
    const { dialog, calls, captured } = prompt();
    dialog.open("close");
    dialog.choose("off");
    await dialog.save();
    expect(calls).toEqual([
      ["set_startup_mode", { mode: "off" }],
      ["resolve_startup_prompt", { outcome: "saved" }],
      ["get_window_lifecycle_status", undefined],
      ["(wait)", 400],
      ["finish_window_close", undefined],
    ]);
    expect(captured).toEqual([
      ["startup_prompt_shown", { trigger: "close" }, undefined],
      ["startup_preference_set", { mode: "off", surface: "prompt", result: "registered" }, true],
    ]);
    expect(dialog.state.open).toBe(false);
  });

  it("keeps the dialog open with the error after a failed save", async () => {
    const { dialog, calls, captured } = prompt(true);
    dialog.open("next_launch");
    await dialog.save();
    expect(dialog.state).toMatchObject({ open: true, busy: false, failed: true, choice: "tray" });
    expect(calls.map(([name]) => name)).toEqual(["set_startup_mode"]);
    expect(captured[1]).toEqual(["startup_preference_set", { mode: "tray", surface: "prompt", result: "failed" }, true]);
  });

  it("dismisses at launch without closing the window, and reopens with the tray choice", async () => {
    const { dialog, calls, captured } = prompt();
    dialog.open("next_launch");
    dialog.choose("window");
    await dialog.dismiss();
    expect(calls.map(([name]) => name)).toEqual(["resolve_startup_prompt", "get_window_lifecycle_status"]);
    expect(captured[1]).toEqual(["startup_prompt_dismissed", { trigger: "next_launch" }, true]);
    dialog.open("close");
    expect(dialog.state).toMatchObject({ open: true, choice: "tray", trigger: "close" });
  });

  it("without a tray preselects the start that writes nothing and never saves the tray", async () => {
    const { dialog, calls } = prompt();
    dialog.open("close", false);
    expect(dialog.state).toMatchObject({ open: true, choice: "off", trayAvailable: false });
    await dialog.save();
    expect(calls[0]).toEqual(["set_startup_mode", { mode: "off" }]);
    dialog.open("close", false);
    dialog.choose("tray");
    expect(dialog.state.choice).toBe("off");
    dialog.choose("window");
    await dialog.save();
    expect(calls.filter(([name]) => name === "set_startup_mode").at(-1)).toEqual(["set_startup_mode", { mode: "window" }]);
  });
});

describe("readiness events", () => {
  const gpu = { currentMode: "hardware", reason: "default", recoverySucceeded: false };
  it.each([
    {
      name: "a normal launch",
      rendering: gpu,
      status: { safeMode: false },
      trigger: "manual" as const,
      want: [{ event: "ui_ready", properties: { ui_rendering_mode: "hardware", ui_rendering_reason: "default", software_recovery_succeeded: false } }],
      recovered: false,
    },
    {
      name: "a safe-mode launch by the crash-loop rule",
      rendering: gpu,
      status: { safeMode: true, safeModeReason: "automatic", consecutiveFailedStarts: 2 },
      trigger: "manual" as const,
      want: [
        { event: "ui_ready", properties: expect.objectContaining({ safe_mode: true }) },
        { event: "safe_mode_entered", properties: { reason: "automatic", entry_path: "automatic", consecutive_failed_starts: 2 } },
      ],
      recovered: false,
    },
    {
      name: "safe mode after renderer reloads counts no entry",
      rendering: gpu,
      status: { safeMode: true, safeModeReason: "argument", rendererReloads: 1 },
      trigger: "manual" as const,
      want: [{ event: "ui_ready", properties: expect.objectContaining({ safe_mode: true, renderer_reloads: 1 }) }],
      recovered: false,
    },
    {
      name: "a normal launch after a safe-mode one",
      rendering: gpu,
      status: { safeMode: false, previousLaunchSafeMode: true },
      trigger: "manual" as const,
      want: [
        { event: "ui_ready", properties: expect.anything() },
        { event: "safe_mode_exited", properties: { method: "next_launch", launch_trigger: "manual" } },
      ],
      recovered: false,
    },
    {
      name: "a restart after safe mode reports no exit here",
      rendering: gpu,
      status: { safeMode: false, previousLaunchSafeMode: true },
      trigger: "restart" as const,
      want: [{ event: "ui_ready", properties: expect.anything() }],
      recovered: false,
    },
    {
      name: "software drawing after an automatic recovery",
      rendering: { currentMode: "software", reason: "automatic_recovery", recoverySucceeded: true },
      status: null,
      trigger: "manual" as const,
      want: [{ event: "ui_ready", properties: expect.objectContaining({ software_recovery_succeeded: true }) }],
      recovered: true,
    },
    { name: "no rendering status", rendering: null, status: null, trigger: "unknown" as const, want: [{ event: "ui_ready", properties: {} }], recovered: false },
  ])("$name", ({ rendering, status, trigger, want, recovered }) => {
    const result = uiReadyEvents(rendering, status, trigger);
    expect(result.events).toEqual(want);
    expect(result.graphicsRecovered).toBe(recovered);
  });
});
