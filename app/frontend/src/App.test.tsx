// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../shell/localization";
import { resetStartupMilestonesForTesting } from "../shell/startupMilestones";
import { App, forgetStartupStatusForTesting } from "./App";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
let milestones: string[];
let frames: FrameRequestCallback[];
let answers: Record<string, () => unknown>;
let commands: string[];

beforeEach(() => {
  vi.useFakeTimers();
  milestones = [];
  frames = [];
  answers = {};
  commands = [];
  localStorage.clear();
  // A machine whose first run is done, unless a test says otherwise.
  localStorage.setItem("kivo_onboarding_complete", "true");
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal("cancelAnimationFrame", () => {});
  window.__KIVO_BRIDGE__ = {
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "record_startup_milestone") milestones.push(String(args?.milestone));
      else commands.push(cmd === "set_startup_prompt_armed" ? `${cmd}:${String(args?.armed)}` : cmd);
      const answer = answers[cmd];
      return answer ? Promise.resolve().then(answer) : Promise.resolve(null);
    },
  } as unknown as NonNullable<Window["__KIVO_BRIDGE__"]>;
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete window.__KIVO_BRIDGE__;
  resetStartupMilestonesForTesting();
  forgetStartupStatusForTesting();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const runFrames = () =>
  act(() => {
    const due = frames;
    frames = [];
    for (const callback of due) callback(0);
  });

const byLabel = (label: string) => container.querySelector(`[aria-label="${label}"]`) as HTMLButtonElement;

describe("App", () => {
  it("on a first run covers an inert frame with the setup flow and shows toasts at the top", async () => {
    localStorage.removeItem("kivo_onboarding_complete");
    await act(async () => root.render(<App />));
    await act(async () => vi.advanceTimersByTime(2_000));
    for (let round = 0; round < 5; round += 1) {
      await act(async () => {
        await vi.dynamicImportSettled();
        vi.advanceTimersByTime(10);
      });
    }
    expect(container.querySelector(".splash-screen")).toBeNull();
    expect(container.querySelector('[data-testid="first-run-flow"]')).not.toBeNull();
    expect(container.querySelector(".app-frame")?.hasAttribute("inert")).toBe(true);
    expect(container.querySelector(".toast-list--top")).not.toBeNull();
  });

  it("shows the splash over an inert frame, then records splash_completed and ui_ready two frames later", async () => {
    await act(async () => root.render(<App />));
    expect(container.querySelector(".splash-screen")).not.toBeNull();
    expect(container.querySelector(".app-frame")?.hasAttribute("inert")).toBe(true);
    act(() => vi.advanceTimersByTime(2_000));
    expect(container.querySelector(".splash-screen")).toBeNull();
    expect(container.querySelector(".app-frame")?.hasAttribute("inert")).toBe(false);
    // The start-up audio routine's own milestones begin after the splash as well.
    const shellMilestones = () => milestones.filter((milestone) => !milestone.startsWith("audio_"));
    expect(shellMilestones()).toEqual(["splash_completed"]);
    runFrames();
    expect(shellMilestones()).toEqual(["splash_completed"]);
    runFrames();
    expect(shellMilestones()).toEqual(["splash_completed", "ui_ready"]);
  });

  it("changes section from the sidebar, marking the active item and keeping each visit once", async () => {
    await act(async () => root.render(<App />));
    const items = [...container.querySelectorAll(".sidebar-item")].map((item) => item.getAttribute("aria-label"));
    expect(items).toEqual(["Voice Conversion", "Voice Lab", "Soundboard", "Studio", "Text to Speech"]);
    act(() => byLabel("Voice Lab").click());
    act(() => byLabel("Voice Conversion").click());
    act(() => byLabel("Soundboard").click());
    expect(byLabel("Soundboard").getAttribute("data-active")).toBe("true");
    expect(byLabel("Voice Conversion").hasAttribute("data-active")).toBe(false);
    expect(container.querySelector(".panel-title")?.textContent).toBe("SOUNDBOARD");
    expect(container.querySelector("[data-testid=app-root]")?.getAttribute("data-visited")).toBe("voice lab soundboard");
  });

  it("draws the frame again in a newly chosen language", async () => {
    await act(async () => root.render(<App />));
    try {
      await act(async () => setLanguage("de"));
      const items = [...container.querySelectorAll(".sidebar-item")].map((item) => item.getAttribute("aria-label"));
      expect(items).toEqual(["Stimmumwandlung", "Stimmlabor", "Soundboard", "Studio", "Text zu Sprache"]);
      expect(byLabel("Einstellungen")).not.toBeNull();
    } finally {
      await act(async () => setLanguage("en"));
    }
    expect(byLabel("Voice Conversion")).not.toBeNull();
  });

  it.each([
    { stored: "cyberpunk", label: "Switch to light theme", next: "light" },
    { stored: "bauhaus", label: "Switch to dark theme", next: "dark" },
  ])("on $stored the theme button reads $label and switches to $next", async ({ stored, label, next }) => {
    localStorage.setItem("kivorvc-theme", stored);
    await act(async () => root.render(<App />));
    expect(document.documentElement.getAttribute("data-theme")).toBe(stored);
    act(() => byLabel(label).click());
    expect(document.documentElement.getAttribute("data-theme")).toBe(next);
    expect(localStorage.getItem("kivorvc-theme")).toBe(next);
  });

  it.each([
    { name: "the safe-mode option", status: { safeMode: true, safeModeReason: "argument", safeModeEntryPath: "odd" }, kind: "manual", text: "Kivo was started with the safe-mode option." },
    { name: "the crash-loop rule", status: { safeMode: true, safeModeReason: "automatic" }, kind: "automatic", text: "Kivo's last two starts didn't finish, so it opened in safe mode." },
  ])("shows the safe-mode banner after $name", async ({ status, kind, text }) => {
    answers.get_startup_status = () => status;
    await act(async () => root.render(<App />));
    const banner = container.querySelector(".safe-mode-banner");
    expect(banner?.getAttribute("data-kind")).toBe(kind);
    expect(banner?.textContent).toContain(`Safe mode · ${text} Graphics are simpler`);
  });

  it("shows no banner in a normal launch or when the status cannot be read", async () => {
    answers.get_startup_status = () => {
      throw new Error("Command get_startup_status not found");
    };
    await act(async () => root.render(<App />));
    expect(container.querySelector(".safe-mode-banner")).toBeNull();
  });

  it.each([
    { name: "voices", status: { recoveredVoices: 2, recoveredSounds: 0 }, shown: true },
    { name: "sounds", status: { recoveredVoices: 0, recoveredSounds: 1 }, shown: true },
    { name: "nothing", status: { recoveredVoices: 0, recoveredSounds: 0 }, shown: false },
  ])("once the window is ready, tells of a start that gave $name back to the library", async ({ status, shown }) => {
    answers.get_startup_status = () => status;
    await act(async () => root.render(<App />));
    act(() => vi.advanceTimersByTime(2_000));
    runFrames();
    runFrames();
    await act(async () => {});
    const text = "Your library no longer listed some voices or sounds that are on this computer. Kivo added them back.";
    expect(container.textContent?.includes(text)).toBe(shown);
  });

  it("restarts normally 300 ms after the banner's button, and enables it again when that fails", async () => {
    answers.get_startup_status = () => ({ safeMode: true, safeModeEntryPath: "menu" });
    answers.restart_without_safe_mode = () => {
      throw new Error("[RESTART_FAILED] x");
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    await act(async () => root.render(<App />));
    const button = [...container.querySelectorAll(".safe-mode-banner button")][0] as HTMLButtonElement;
    act(() => button.click());
    expect(button.disabled).toBe(true);
    act(() => vi.advanceTimersByTime(299));
    expect(commands).not.toContain("restart_without_safe_mode");
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(commands).toContain("restart_without_safe_mode");
    expect(button.disabled).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Could not leave safe mode:", expect.any(Error));
  });

  const dueStatus = (launchTrigger: string) => ({
    launchTrigger,
    startupMode: null,
    registration: { supported: true, registered: false },
    promptDueOnLaunch: true,
    promptResolved: false,
  });

  it.each([
    { trigger: "manual", armed: "set_startup_prompt_armed:true", shown: true },
    { trigger: "windows_startup", armed: "set_startup_prompt_armed:false", shown: false },
  ])("a $trigger launch arms the prompt: $shown, and shows it 4 s after the splash: $shown", async ({ trigger, armed, shown }) => {
    localStorage.setItem("kivo_onboarding_complete", "true");
    answers.get_window_lifecycle_status = () => dueStatus(trigger);
    await act(async () => root.render(<App />));
    await act(async () => {
      vi.advanceTimersByTime(2_000);
    });
    const arming = commands.filter((command) => command.startsWith("set_startup_prompt_armed"));
    expect(arming[arming.length - 1]).toBe(armed);
    if (!shown) expect(arming).not.toContain("set_startup_prompt_armed:true");
    act(() => vi.advanceTimersByTime(3_999));
    expect(container.querySelector("[role=dialog]")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    const dialog = container.querySelector("[role=dialog]");
    expect(dialog !== null).toBe(shown);
    if (shown) {
      expect(dialog?.querySelector("h2")?.textContent).toBe("Keep Kivo ready?");
      expect([...(dialog?.querySelectorAll("button") ?? [])].map((button) => button.textContent)).toEqual(["Not now", "Save"]);
    }
  });
});
