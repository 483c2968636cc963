// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CrashBoundary, type CrashBoundaryServices, crashReportText } from "./crashBoundary";
import { resetStartupMilestonesForTesting } from "./startupMilestones";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let failing = true;
function Fragile() {
  if (failing) throw new TypeError("render broke");
  return <p>interface</p>;
}

const LOGS = Array.from({ length: 50 }, (_unused, index) => `log line ${index}`);

let root: Root;
let container: HTMLElement;
let milestones: string[];
let committed: ReturnType<typeof vi.fn>;

beforeEach(() => {
  failing = true;
  milestones = [];
  committed = vi.fn();
  vi.spyOn(console, "error").mockImplementation(() => {});
  window.__KIVO_BRIDGE__ = {
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "record_startup_milestone") milestones.push(String(args?.milestone));
      return Promise.resolve(null);
    },
  } as unknown as NonNullable<Window["__KIVO_BRIDGE__"]>;
  window.__kivoBoot = { committed, failed: vi.fn(), takeErrors: () => [] };
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete window.__KIVO_BRIDGE__;
  delete window.__kivoBoot;
  resetStartupMilestonesForTesting();
  vi.restoreAllMocks();
});

function services(overrides: Partial<CrashBoundaryServices> = {}) {
  const calls: Array<[string, unknown]> = [];
  const base: CrashBoundaryServices = {
    invoke: (name, args) => {
      calls.push([name, args]);
      return name === "get_recent_logs" ? Promise.resolve(LOGS) : Promise.resolve(null);
    },
    captureException: vi.fn(() => "event-1"),
    openFeedback: null,
    reload: vi.fn(),
    writeClipboard: vi.fn(() => Promise.resolve()),
    now: () => new Date("2026-03-01T10:00:00.000Z"),
    ...overrides,
  };
  return { calls, services: base };
}

async function mount(given: CrashBoundaryServices) {
  await act(async () => {
    root.render(
      <CrashBoundary services={given}>
        <Fragile />
      </CrashBoundary>,
    );
  });
}

function button(name: string): HTMLButtonElement {
  const found = [...container.querySelectorAll("button")].find((candidate) => candidate.textContent === name);
  if (!found) throw new Error(`no button ${name}`);
  return found;
}

const buttonNames = () => [...container.querySelectorAll("button")].map((candidate) => candidate.textContent);

describe("CrashBoundary", () => {
  it("shows the crash screen, marks the boot committed and reports the fault", async () => {
    const { calls, services: given } = services();
    await mount(given);
    expect(container.querySelector("h1")?.textContent).toBe("Something Went Wrong");
    expect(milestones).toEqual(["frontend_render_failed"]);
    expect(committed).toHaveBeenCalled();
    expect(given.captureException).toHaveBeenCalledWith(expect.any(TypeError), expect.stringContaining("Fragile"));
    expect(calls).toContainEqual(["get_recent_logs", { lines: 50 }]);
    expect(console.error).toHaveBeenCalledWith("ErrorBoundary caught an error:", expect.any(TypeError), expect.any(String));
  });

  it.each([
    { name: "without the crash-report service", openFeedback: null, eventId: "event-1", shown: false },
    { name: "without a sent event", openFeedback: () => {}, eventId: null, shown: false },
    { name: "with the service and an event", openFeedback: () => {}, eventId: "event-1", shown: true },
  ])("offers Report to Support $name: $shown", async ({ openFeedback, eventId, shown }) => {
    const { services: given } = services({ openFeedback, captureException: () => eventId });
    await mount(given);
    expect(buttonNames().includes("Report to Support")).toBe(shown);
  });

  it("copies a report with the last 20 log lines and says so", async () => {
    const { services: given } = services();
    await mount(given);
    await act(async () => button("Copy Error Report").click());
    const text = vi.mocked(given.writeClipboard).mock.calls[0][0];
    const lines = text.split("\n");
    expect(lines.slice(0, 7)).toEqual([
      "=== KivoRVC Error Report ===",
      "Time: 2026-03-01T10:00:00.000Z",
      `Platform: ${navigator.platform}`,
      `User Agent: ${navigator.userAgent}`,
      "",
      "--- Error ---",
      "TypeError",
    ]);
    expect(lines[7]).toBe("render broke");
    expect(lines.slice(lines.indexOf("--- Recent Logs ---") + 1)).toEqual(LOGS.slice(30));
    expect(buttonNames()).toContain("Copied!");
  });

  it("leaves the screen as it is when the clipboard and the logs fail", async () => {
    const { services: given } = services({
      invoke: (name) => (name === "get_recent_logs" ? Promise.reject(new Error("not bound")) : Promise.resolve(null)),
      writeClipboard: () => Promise.reject(new Error("denied")),
    });
    await mount(given);
    await act(async () => button("Copy Error Report").click());
    expect(buttonNames()).toContain("Copy Error Report");
    expect(console.error).toHaveBeenCalledWith("Failed to fetch logs:", expect.any(Error));
    expect(console.error).toHaveBeenCalledWith("Failed to copy:", expect.any(Error));
  });

  it("resets by stopping and unloading, each failure ignored, then reloads", async () => {
    const order: string[] = [];
    const { services: given } = services({
      invoke: (name) => {
        order.push(name);
        if (name === "stop_conversion") return Promise.reject(new Error("[AUDIO_COMMAND_FAILED] x"));
        return Promise.resolve(name === "get_recent_logs" ? [] : null);
      },
      reload: () => order.push("reload"),
    });
    await mount(given);
    await act(async () => button("Reset App").click());
    expect(order).toEqual(["get_recent_logs", "stop_conversion", "unload_models", "reload"]);
  });

  it("shows details with the logs, and renders the interface again on Try Again", async () => {
    const { services: given } = services();
    await mount(given);
    await act(async () => button("Show Details").click());
    expect(container.textContent).toContain("Error Details");
    expect(container.textContent).toContain("Recent Logs");
    expect(container.textContent).not.toContain("log line 29");
    expect(container.textContent).toContain("log line 49");
    failing = false;
    await act(async () => button("Try Again").click());
    expect(container.textContent).toBe("interface");
  });
});

describe("crashReportText", () => {
  it("names what is missing", () => {
    const text = crashReportText({
      now: new Date(0),
      platform: "Linux x86_64",
      userAgent: "UA",
      error: null,
      componentStack: null,
      logs: [],
    });
    expect(text.split("\n")).toEqual([
      "=== KivoRVC Error Report ===",
      "Time: 1970-01-01T00:00:00.000Z",
      "Platform: Linux x86_64",
      "User Agent: UA",
      "",
      "--- Error ---",
      "Unknown Error",
      "No message",
      "",
      "--- Stack Trace ---",
      "No stack trace",
      "",
      "--- Component Stack ---",
      "No component stack",
      "",
      "--- Recent Logs ---",
    ]);
  });
});
