import { describe, expect, it } from "vitest";
import { expandedAfterChoosing, paragraphsOf, questionsOf, toggled } from "./helpTopics";
import {
  MAX_PROMPTS,
  PROMPT_GAP_MS,
  REQUIRED_ACTIVE_MS,
  ReviewScheduler,
  START_RECORD,
  type TickFacts,
  canSendRating,
  feedbackMessage,
  reviewRecordOf,
} from "./reviewRules";
import { type DownloadEvent, type FoundUpdate, UpdateFlow, type Updater, visibleBanner } from "./updateFlow";

describe("help topics", () => {
  it("opens on the first question and switching category expands only its first one", () => {
    expect([...expandedAfterChoosing("getting-started")]).toEqual(["getStarted"]);
    expect([...expandedAfterChoosing("audio")]).toEqual(["noAudio"]);
    expect(questionsOf("troubleshooting")).toEqual(["modelsNotLoaded", "microphonePermission", "crash"]);
  });

  it("toggles a question and splits an answer into paragraphs", () => {
    const open = toggled(new Set(["getStarted"]), "findModels");
    expect([...toggled(open, "getStarted")]).toEqual(["findModels"]);
    expect(paragraphsOf("one\ntwo\r\n\nthree")).toEqual(["one", "two", "three"]);
  });
});

function scriptedUpdater(options: { found?: Array<string | null>; events?: DownloadEvent[]; fail?: Partial<Record<"install" | "relaunch" | "check", boolean>> }) {
  const calls: string[] = [];
  const found = [...(options.found ?? ["2.0.0"])];
  const released: string[] = [];
  const updater: Updater = {
    check: async () => {
      calls.push("check");
      if (options.fail?.check) throw new Error("offline");
      const version = found.length > 1 ? found.shift() : found[0];
      return version ? ({ version, release: async () => void released.push("update") } satisfies FoundUpdate) : null;
    },
    download: async (_update, onEvent) => {
      calls.push("download");
      for (const event of options.events ?? [{ event: "Started", data: { contentLength: 10 } }, { event: "Progress", data: { chunkLength: 10 } }, { event: "Finished" }]) onEvent(event);
      return { release: async () => void released.push("bytes") };
    },
    install: async () => {
      calls.push("install");
      if (options.fail?.install) throw new Error("disk full");
    },
    runningVersion: async () => "1.4.0",
    markRestartLaunch: async () => void calls.push("mark"),
    relaunch: async () => {
      calls.push("relaunch");
      if (options.fail?.relaunch) throw new Error("no");
    },
    recordPendingUpdate: (from, to) => calls.push(`record ${from}->${to}`),
    capture: (event) => calls.push(event),
    wait: async () => undefined,
    log: () => undefined,
  };
  return { updater, calls, released };
}

describe("update flow", () => {
  it("offers a found update and dismissing hides it for the run", async () => {
    const flow = new UpdateFlow(scriptedUpdater({}).updater);
    await flow.check();
    expect(visibleBanner(flow.state, true)).toBe("offer");
    expect(visibleBanner(flow.state, false)).toBeNull();
    flow.dismiss();
    expect(visibleBanner(flow.state, true)).toBeNull();
    expect(visibleBanner(new UpdateFlow(scriptedUpdater({}).updater).state, true)).toBeNull();
  });

  it("clears the offer without an error when the update vanished before the click", async () => {
    const { updater, calls } = scriptedUpdater({ found: ["2.0.0", null] });
    const flow = new UpdateFlow(updater);
    await flow.check();
    await flow.installUpdate();
    expect(flow.state).toMatchObject({ available: false, downloading: false, error: null });
    expect(calls).not.toContain("download");
  });

  it("keeps the progress at 0 without a content length until Finished", async () => {
    const seen: number[] = [];
    const { updater } = scriptedUpdater({ events: [{ event: "Started", data: { contentLength: null } }, { event: "Progress", data: { chunkLength: 5 } }, { event: "Finished" }] });
    const flow = new UpdateFlow(updater);
    flow.subscribe(() => seen.push(flow.state.progress));
    await flow.installUpdate();
    expect(seen.slice(0, 2)).toEqual([0, 100]);
  });

  it("after a failed relaunch, Install & Restart only relaunches", async () => {
    const script = scriptedUpdater({ fail: { relaunch: true } });
    const flow = new UpdateFlow(script.updater);
    await flow.installUpdate();
    expect(script.calls).toEqual(["check", "download", "update_install_started", "install", "record 1.4.0->2.0.0", "mark", "relaunch"]);
    expect(flow.state).toMatchObject({ error: "relaunch_failed", restartRequired: true, downloading: false });
    expect(visibleBanner(flow.state, true)).toBe("error");
    script.calls.length = 0;
    await flow.installUpdate();
    expect(script.calls).toEqual(["mark", "relaunch"]);
  });

  it("a failed install releases what it holds and shows the error", async () => {
    const script = scriptedUpdater({ fail: { install: true } });
    const flow = new UpdateFlow(script.updater);
    await flow.installUpdate();
    expect(flow.state).toMatchObject({ error: "install_failed", restartRequired: false });
    expect(script.released.sort()).toEqual(["bytes", "update"]);
  });
});

describe("rating record", () => {
  it.each([
    ["nothing stored", null, START_RECORD],
    ["unreadable", "{", START_RECORD],
    ["out of bounds", JSON.stringify({ activeMs: 9e9, promptCount: 7.5, nextPromptAt: -3, completed: "yes", rating: 6, message: "x".repeat(3000) }), { activeMs: REQUIRED_ACTIVE_MS, promptCount: 3, nextPromptAt: 0, completed: false, rating: null, message: "x".repeat(2000) }],
  ])("%s", (_name, text, expected) => expect(reviewRecordOf(text)).toEqual(expected));

  it.each([
    [4, "", true],
    [2, "abcd", false],
    [2, "  abcde ", true],
    [null, "long enough", false],
    [3, "x".repeat(2001), false],
  ])("rating %s with %j can send: %s", (rating, message, expected) => expect(canSendRating(rating, message)).toBe(expected));

  it("writes the rating and, for low ones, the text", () => {
    expect(feedbackMessage(4, "ignored")).toBe("App rating: 4/5");
    expect(feedbackMessage(2, " too quiet ")).toBe("App rating: 2/5\n\ntoo quiet");
  });
});

describe("rating schedule", () => {
  const DAY = 86_400_000;
  const facts = (now: number, patch: Partial<TickFacts> = {}): TickFacts => ({
    now,
    enabled: true,
    blocked: false,
    voiceActive: false,
    visible: true,
    focused: true,
    lastInteractionAt: now,
    dialogOpen: false,
    anyDialogInPage: false,
    ...patch,
  });
  const run = (scheduler: ReviewScheduler, from: number, seconds: number, patch: (now: number) => Partial<TickFacts>) => {
    let opened = false;
    for (let second = 1; second <= seconds; second += 1) {
      const now = from + second * 1000;
      if (scheduler.tick(facts(now, patch(now))) === "open") opened = true;
    }
    return opened;
  };

  it("voice activity counts while unfocused and without interaction", () => {
    const scheduler = new ReviewScheduler({ ...START_RECORD }, 0);
    run(scheduler, 0, 601, () => ({ voiceActive: true, focused: false, lastInteractionAt: -1e9 }));
    expect(scheduler.record.activeMs).toBe(REQUIRED_ACTIVE_MS);
  });

  it("a background hour adds nothing", () => {
    const scheduler = new ReviewScheduler({ ...START_RECORD }, 0);
    expect(run(scheduler, 0, 3600, () => ({ visible: false, focused: false, lastInteractionAt: -1e9 }))).toBe(false);
    expect(scheduler.record.activeMs).toBe(0);
  });

  it("a tick longer than 15 s does not count", () => {
    const scheduler = new ReviewScheduler({ ...START_RECORD }, 0);
    scheduler.tick(facts(1000));
    scheduler.tick(facts(20_000));
    expect(scheduler.record.activeMs).toBe(0);
  });

  it("after a dismissal it comes back no earlier than 7 days, after 3 s of quiet", () => {
    const scheduler = new ReviewScheduler({ ...START_RECORD, activeMs: REQUIRED_ACTIVE_MS }, 0);
    expect(run(scheduler, 0, 2, () => ({}))).toBe(false);
    expect(run(scheduler, 2000, 1, () => ({}))).toBe(true);
    expect(scheduler.record).toMatchObject({ promptCount: 1, nextPromptAt: 3000 + PROMPT_GAP_MS });
    expect(run(scheduler, 3000, 60, () => ({}))).toBe(false);
    const week = 3000 + PROMPT_GAP_MS;
    scheduler.restartClock(week - 10_000);
    expect(run(scheduler, week - 10_000, 9, () => ({ voiceActive: true }))).toBe(false);
    expect(run(scheduler, week - 1000, 2, () => ({}))).toBe(false);
    expect(run(scheduler, week + 1000, 2, () => ({}))).toBe(true);
  });

  it("after three dismissals only Help opens it", () => {
    const scheduler = new ReviewScheduler({ ...START_RECORD, activeMs: REQUIRED_ACTIVE_MS, promptCount: MAX_PROMPTS }, 0);
    expect(run(scheduler, 0, 30, () => ({}))).toBe(false);
    expect(scheduler.isFinished()).toBe(true);
    scheduler.openManually(100 * DAY);
    expect(scheduler.record).toMatchObject({ promptCount: MAX_PROMPTS, nextPromptAt: 100 * DAY + PROMPT_GAP_MS });
  });

  it("Help on a completed record clears the rating and the text", () => {
    const scheduler = new ReviewScheduler({ ...START_RECORD, completed: true, rating: 5, message: "great" }, 0);
    scheduler.openManually(10);
    expect(scheduler.record).toMatchObject({ rating: null, message: "", completed: true });
  });
});

