import { afterEach, describe, expect, it, vi } from "vitest";
import { markFirstCommit, reportStartupMilestone, resetStartupMilestonesForTesting } from "./startupMilestones";
import { createTestPage } from "./testBridge";

afterEach(() => {
  vi.unstubAllGlobals();
  resetStartupMilestonesForTesting();
});

// A page whose native side records the milestones it is sent, with animation frames run by hand.
function pageWithFrames(refuse = false) {
  const page = createTestPage(({ cmd }) => {
    if (refuse) throw "unsupported startup milestone";
    return cmd === "record_startup_milestone" ? null : undefined;
  });
  const frames = new Map<number, FrameRequestCallback>();
  let next = 1;
  vi.stubGlobal("window", page.window);
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    frames.set(next, callback);
    return next++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => frames.delete(id));
  const runFrames = () => {
    const due = [...frames.values()];
    frames.clear();
    for (const callback of due) callback(0);
  };
  const sent = () =>
    page.calls.filter((c) => c.cmd === "record_startup_milestone").map((c) => c.payload.milestone as string);
  return { runFrames, sent };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("start-up milestones", () => {
  it("reports the first commit, then the visible shell on the next frame, once per page", async () => {
    const { runFrames, sent } = pageWithFrames();
    markFirstCommit();
    await settle();
    expect(sent()).toEqual(["react_committed"]);
    runFrames();
    await settle();
    expect(sent()).toEqual(["react_committed", "shell_visible"]);
    // A later commit (a remounted tree) reports nothing again.
    markFirstCommit();
    runFrames();
    await settle();
    expect(sent()).toEqual(["react_committed", "shell_visible"]);
  });

  it("sends no visible shell when the tree goes before its frame", async () => {
    const { runFrames, sent } = pageWithFrames();
    const unmount = markFirstCommit();
    unmount();
    runFrames();
    await settle();
    expect(sent()).toEqual(["react_committed"]);
  });

  it("swallows a refusal and does nothing without a native side", async () => {
    const { sent } = pageWithFrames(true);
    expect(() => reportStartupMilestone("frontend_module_loaded")).not.toThrow();
    await settle();
    expect(sent()).toEqual(["frontend_module_loaded"]);
    vi.stubGlobal("window", {});
    expect(() => reportStartupMilestone("frontend_module_loaded")).not.toThrow();
  });
});
