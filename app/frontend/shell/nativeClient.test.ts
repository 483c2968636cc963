import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRevisionFilter, subscribeControlState } from "./controlState";
import {
  createChannel,
  invokeCommand,
  isNativeHost,
  listenUntilReleased,
  retryWhileAudioBusy,
  toAssetUrl,
  withTimeout,
} from "./nativeClient";
import { persistSettingLater } from "./settingsWrites";
import { createTestPage, type NativeSide } from "./testBridge";

function usePage(native: NativeSide) {
  const page = createTestPage(native);
  vi.stubGlobal("window", page.window);
  return page;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the page bridge", () => {
  it("resolves with the native value and rejects with the native error value", async () => {
    usePage(({ cmd }) => {
      if (cmd === "plugin:app|version") return "1.4.0";
      if (cmd === "structured") throw { code: "AUDIO_ROUTE_BUSY", message: "busy" };
      throw `Command ${cmd} not found`;
    });
    expect(isNativeHost()).toBe(true);
    await expect(invokeCommand("plugin:app|version")).resolves.toBe("1.4.0");
    await expect(invokeCommand("no_such_command")).rejects.toBe("Command no_such_command not found");
    await expect(invokeCommand("structured")).rejects.toEqual({ code: "AUDIO_ROUTE_BUSY", message: "busy" });
  });

  it("turns a local path into an asset URL", () => {
    usePage(() => null);
    expect(toAssetUrl("/home/u/.local/share/daze.marlquist.app/tts/a b.wav")).toBe(
      "asset://localhost/%2Fhome%2Fu%2F.local%2Fshare%2Fdaze.marlquist.app%2Ftts%2Fa%20b.wav",
    );
  });

  it("is absent in a plain browser page", async () => {
    vi.stubGlobal("window", {});
    expect(isNativeHost()).toBe(false);
    await expect(invokeCommand("get_status")).rejects.toBeInstanceOf(Error);
  });
});

describe("channels", () => {
  it.each([
    ["1, 0, end(2)", [{ index: 1, message: "b" }, { index: 0, message: "a" }, { index: 2, end: true }]],
    ["end(2) first", [{ index: 2, end: true }, { index: 1, message: "b" }, { index: 0, message: "a" }]],
    ["in order", [{ index: 0, message: "a" }, { index: 1, message: "b" }, { index: 2, end: true }]],
  ])("delivers %s in index order, then releases the callback", (_name, arrivals) => {
    const page = usePage(() => null);
    const received: string[] = [];
    const channel = createChannel<string>((message) => received.push(message));
    expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
    for (const data of arrivals) page.run(channel.id, data);
    expect(received).toEqual(["a", "b"]);
    page.run(channel.id, { index: 2, message: "late" });
    expect(received).toEqual(["a", "b"]);
  });
});

describe("event listeners", () => {
  it("releases a listener whose registration completes after the screen went away", async () => {
    let finishListen: (id: number) => void = () => {};
    const page = usePage(({ cmd }) => {
      if (cmd === "plugin:event|listen") return new Promise<number>((resolve) => (finishListen = resolve));
      return null;
    });
    const handler = vi.fn();
    const release = listenUntilReleased("status-changed", handler);
    release();
    const callback = page.calls[0].payload.handler as number;
    finishListen(7);
    await vi.waitFor(() => expect(page.calls.map((c) => c.cmd)).toContain("plugin:event|unlisten"));
    expect(page.calls.at(-1)?.payload).toEqual({ event: "status-changed", eventId: 7 });
    page.run(callback, { event: "status-changed", id: 7, payload: {} });
    expect(handler).not.toHaveBeenCalled();
  });

  it("delivers events while mounted and none after release", async () => {
    const page = usePage(({ cmd }) => (cmd === "plugin:event|listen" ? 3 : null));
    const handler = vi.fn();
    const release = listenUntilReleased<{ n: number }>("control-state-changed", (e) => handler(e.payload.n));
    await vi.waitFor(() => expect(page.calls).toHaveLength(1));
    const { handler: callback, target } = page.calls[0].payload;
    expect(target).toEqual({ kind: "Any" });
    await Promise.resolve();
    page.run(callback as number, { event: "control-state-changed", id: 3, payload: { n: 1 } });
    release();
    page.run(callback as number, { event: "control-state-changed", id: 3, payload: { n: 2 } });
    expect(handler.mock.calls).toEqual([[1]]);
  });
});

describe("timing", () => {
  beforeEach(() => vi.useFakeTimers());

  it("withTimeout rejects with its message and drops the late result", async () => {
    const late = new Promise((resolve) => setTimeout(() => resolve("late"), 5000));
    const timed = withTimeout(late, 1000, "[AUDIO_DEVICE_TIMEOUT] Your audio devices took too long to respond.");
    const outcome = expect(timed).rejects.toThrow("[AUDIO_DEVICE_TIMEOUT] Your audio devices took too long to respond.");
    await vi.advanceTimersByTimeAsync(1000);
    await outcome;
    await expect(withTimeout(Promise.resolve(4), 1000, "x")).resolves.toBe(4);
  });

  it.each([
    ["[AUDIO_ROUTE_BUSY]", "Error: [AUDIO_ROUTE_BUSY] The audio route is busy."],
    ["[AUDIO_DEVICE_DISCOVERY_BUSY]", "[AUDIO_DEVICE_DISCOVERY_BUSY] Devices are being listed."],
  ])("retryWhileAudioBusy makes four attempts over 3.3 s on %s", async (_name, text) => {
    const action = vi.fn(() => Promise.reject(text));
    const outcome = retryWhileAudioBusy(action);
    const settled = expect(outcome).rejects.toBe(text);
    await vi.advanceTimersByTimeAsync(3299);
    expect(action).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(1);
    await settled;
    expect(action).toHaveBeenCalledTimes(4);
  });

  it("retryWhileAudioBusy passes other failures on at once and returns a later success", async () => {
    const other = vi.fn(() => Promise.reject(new Error("[AUDIO_ROUTE_FAILED] Failed.")));
    await expect(retryWhileAudioBusy(other)).rejects.toThrow("AUDIO_ROUTE_FAILED");
    expect(other).toHaveBeenCalledTimes(1);
    let attempts = 0;
    const flaky = () => (++attempts < 2 ? Promise.reject(new Error("[AUDIO_ROUTE_BUSY] busy")) : Promise.resolve("ok"));
    const outcome = retryWhileAudioBusy(flaky);
    await vi.advanceTimersByTimeAsync(300);
    await expect(outcome).resolves.toBe("ok");
  });

  it("persistSettingLater sends the resting value once per key", async () => {
    const page = usePage(() => null);
    persistSettingLater("audio.output_volume_percent", 40);
    await vi.advanceTimersByTimeAsync(200);
    persistSettingLater("audio.output_volume_percent", 55);
    persistSettingLater("audio.monitor_volume_percent", 10);
    await vi.advanceTimersByTimeAsync(300);
    expect(page.calls).toEqual([
      { cmd: "persist_setting", payload: { key: "audio.output_volume_percent", value: 55 } },
      { cmd: "persist_setting", payload: { key: "audio.monitor_volume_percent", value: 10 } },
    ]);
  });
});

describe("control-state snapshots", () => {
  it.each([
    ["a 20-digit revision beyond 64 bits after a one-digit one", [["a", "7"], ["a", "99999999999999999999"]], [true, true]],
    ["a new instance whatever its revision", [["a", "50"], ["b", "1"]], [true, true]],
    ["an older or equal revision of the same instance", [["a", "5"], ["a", "5"], ["a", "4"]], [true, false, false]],
    ["a revision in exponent notation", [["a", "1e3"]], [false]],
    ["a numeric revision", [["a", 3]], [false]],
    ["21 digits", [["a", "1".repeat(21)]], [false]],
  ])("filter: %s", (_name, snapshots, accepted) => {
    const accept = createRevisionFilter();
    expect(snapshots.map(([instanceId, revision]) => accept({ instanceId: instanceId as string, revision }))).toEqual(
      accepted,
    );
  });

  it("fetches once listening and on every event, until disposed", async () => {
    let revision = 1;
    const page = usePage(({ cmd }) => {
      if (cmd === "plugin:event|listen") return 1;
      if (cmd === "control_get_state") return { instanceId: "i", revision: String(revision++) };
      return null;
    });
    const snapshots: unknown[] = [];
    const dispose = subscribeControlState((s) => snapshots.push(s.revision));
    await vi.waitFor(() => expect(snapshots).toEqual(["1"]));
    page.run(page.calls[0].payload.handler as number, { event: "control-state-changed", id: 1, payload: null });
    await vi.waitFor(() => expect(snapshots).toEqual(["1", "2"]));
    dispose();
    await vi.waitFor(() => expect(page.calls.at(-1)?.cmd).toBe("plugin:event|unlisten"));
  });
});
