// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetStartupMilestonesForTesting } from "../shell/startupMilestones";
import { App } from "./App";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
let milestones: string[];
let frames: FrameRequestCallback[];

beforeEach(() => {
  vi.useFakeTimers();
  milestones = [];
  frames = [];
  localStorage.clear();
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal("cancelAnimationFrame", () => {});
  window.__KIVO_BRIDGE__ = {
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "record_startup_milestone") milestones.push(String(args?.milestone));
      return Promise.resolve(null);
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
  it("shows the splash over an inert frame, then records splash_completed and ui_ready two frames later", () => {
    act(() => root.render(<App />));
    expect(container.querySelector(".splash-screen")).not.toBeNull();
    expect(container.querySelector(".app-frame")?.hasAttribute("inert")).toBe(true);
    act(() => vi.advanceTimersByTime(2_000));
    expect(container.querySelector(".splash-screen")).toBeNull();
    expect(container.querySelector(".app-frame")?.hasAttribute("inert")).toBe(false);
    expect(milestones).toEqual(["splash_completed"]);
    runFrames();
    expect(milestones).toEqual(["splash_completed"]);
    runFrames();
    expect(milestones).toEqual(["splash_completed", "ui_ready"]);
  });

  it("changes section from the sidebar, marking the active item and keeping each visit once", () => {
    act(() => root.render(<App />));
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

  it.each([
    { stored: "cyberpunk", label: "Switch to light theme", next: "light" },
    { stored: "bauhaus", label: "Switch to dark theme", next: "dark" },
  ])("on $stored the theme button reads $label and switches to $next", ({ stored, label, next }) => {
    localStorage.setItem("kivorvc-theme", stored);
    act(() => root.render(<App />));
    expect(document.documentElement.getAttribute("data-theme")).toBe(stored);
    act(() => byLabel(label).click());
    expect(document.documentElement.getAttribute("data-theme")).toBe(next);
    expect(localStorage.getItem("kivorvc-theme")).toBe(next);
  });
});
