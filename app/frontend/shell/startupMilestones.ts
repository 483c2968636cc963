// How far the page's own start has come, told to the native side, whose start-up watchdog waits
// for it: "frontend_module_loaded" when the main script runs, then "react_committed" after the
// interface's first commit and "shell_visible" on the animation frame after it. Every report is
// fire-and-forget; in a plain browser page there is no native side and nothing is sent.

import { useEffect } from "react";
import { bootInterface } from "./boot/bootInterface";
import { invokeCommand, isNativeHost } from "./nativeClient";

export type StartupMilestone =
  | "frontend_bootstrap_started"
  | "frontend_module_failed"
  | "frontend_module_loaded"
  | "react_committed"
  | "shell_visible"
  | "frontend_render_failed"
  | "splash_completed"
  | "ui_ready"
  | "audio_init_started"
  | "audio_ready"
  | "audio_degraded";

export function reportStartupMilestone(milestone: StartupMilestone): void {
  if (!isNativeHost()) return;
  invokeCommand("record_startup_milestone", { milestone }).catch(() => undefined);
}

let committedOnce = false;

// The first commit of the page: reports it, tells the boot page (whose fallback card then stays
// hidden) and asks for the next frame; the returned function
// cancels that frame's report. Later commits report nothing.
export function markFirstCommit(): () => void {
  if (committedOnce) return () => undefined;
  committedOnce = true;
  reportStartupMilestone("react_committed");
  bootInterface()?.committed();
  const frame = requestAnimationFrame(() => reportStartupMilestone("shell_visible"));
  return () => cancelAnimationFrame(frame);
}

// Rendered beside the application root; an unmount before the next frame cancels "shell_visible".
export function CommitMarker(): null {
  useEffect(markFirstCommit, []);
  return null;
}

export function resetStartupMilestonesForTesting(): void {
  committedOnce = false;
}
