import { describe, expect, it, vi } from "vitest";
import { type CrashEvent, CrashReporter, type CrashReporterHost, fetchCrashTransport } from "./crashReports";

function host(ingest: string, key: string) {
  const sent: CrashEvent[] = [];
  const warn = vi.fn();
  const given: CrashReporterHost = {
    endpoint: { ingest, key },
    transport: async (_endpoint, event) => {
      sent.push(event);
    },
    appVersion: "1.4.0",
    os: "linux",
    newId: () => "0f8c2a7e-0000-4000-8000-00000000abcd",
    now: () => new Date("2026-01-02T03:04:05Z"),
    warn,
  };
  return { given, sent, warn };
}

describe("crash-report client", () => {
  it.each([
    ["no ingest address", "", "k"],
    ["no key", "http://127.0.0.1:1/ingest", ""],
  ])("does not start with %s: a warning, no event ids, nothing sent", (_name, ingest, key) => {
    const { given, sent, warn } = host(ingest, key);
    const reporter = new CrashReporter(given);
    expect(reporter.isStarted()).toBe(false);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("not started"));
    expect(reporter.captureError(new Error("boom"))).toBeNull();
    expect(reporter.captureMessage("hello")).toBeNull();
    expect(sent).toEqual([]);
  });

  it("sends an error with its release, distribution, context and tags", () => {
    const { given, sent } = host("http://127.0.0.1:1/ingest", "k");
    const reporter = new CrashReporter(given);
    const error = new TypeError("x is undefined");
    const id = reporter.captureError(error, {
      contexts: { componentStack: { stack: "at Fragile" } },
      tags: { boundary: "ErrorBoundary" },
    });
    expect(id).toBe("0f8c2a7e00004000800000000000abcd");
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({
      event_id: id,
      level: "error",
      release: "kivo-daze@1.4.0",
      environment: "production",
      dist: "linux-direct",
      timestamp: "2026-01-02T03:04:05.000Z",
      exception: { type: "TypeError", value: "x is undefined" },
      contexts: { componentStack: { stack: "at Fragile" } },
      tags: { boundary: "ErrorBoundary" },
    });
  });

  it("describes a thrown value that is not an error by its text", () => {
    const { given, sent } = host("http://127.0.0.1:1/ingest", "k");
    new CrashReporter(given).captureError("plain text");
    expect(sent[0].exception).toEqual({ type: "Error", value: "plain text", stacktrace: "" });
  });

  it("posts JSON with the key and reports a refused post as a failure", async () => {
    const fetchImpl = vi.fn(async () => new Response("", { status: 503 }));
    const transport = fetchCrashTransport(fetchImpl as unknown as typeof fetch);
    const event = { event_id: "e" } as CrashEvent;
    await expect(transport({ ingest: "http://127.0.0.1:1/ingest", key: "k" }, event)).rejects.toThrow("503");
    expect(fetchImpl).toHaveBeenCalledWith("http://127.0.0.1:1/ingest", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kivo-Crash-Key": "k" },
      body: JSON.stringify(event),
    });
  });
});
