// The front end's crash-report client: errors and messages posted as JSON to the crash-report
// service's ingest address with its public key. Both come from the build and are empty by
// default; without them the client does not start (a warning, the page goes on), every capture
// gives no event id and the crash screen offers no report to support. Error events are sent
// whatever the analytics opt-out. Session replays and browser tracing are not part of this client.

export interface CrashReportEndpoint {
  ingest: string;
  key: string;
}

export interface CrashEvent {
  event_id: string;
  timestamp: string;
  level: "fatal" | "error" | "warning" | "info";
  release: string;
  environment: "production";
  dist: string;
  message?: string;
  exception?: { type: string; value: string; stacktrace: string };
  contexts: Record<string, Record<string, unknown>>;
  tags: Record<string, string>;
}

export type CrashTransport = (endpoint: CrashReportEndpoint, event: CrashEvent) => Promise<void>;

export function fetchCrashTransport(fetchImpl: typeof fetch = (...args) => fetch(...args)): CrashTransport {
  return async (endpoint, event) => {
    const response = await fetchImpl(endpoint.ingest, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kivo-Crash-Key": endpoint.key },
      body: JSON.stringify(event),
    });
    if (!response.ok) throw new Error(`crash-report service answered ${response.status}`);
  };
}

export interface CrashReporterHost {
  endpoint: CrashReportEndpoint;
  transport: CrashTransport;
  appVersion: string;
  os: string;
  newId: () => string;
  now: () => Date;
  warn: (message: string, detail?: unknown) => void;
}

export interface ErrorContext {
  contexts?: Record<string, Record<string, unknown>>;
  tags?: Record<string, string>;
}

export class CrashReporter {
  private readonly started: boolean;

  constructor(private readonly host: CrashReporterHost) {
    this.started = Boolean(host.endpoint.ingest && host.endpoint.key);
    if (!this.started) host.warn("[crash-reports] Crash-report service not started: no ingest address is configured");
  }

  isStarted(): boolean {
    return this.started;
  }

  // The sent event's id, or null when the service is off.
  captureError(error: unknown, context: ErrorContext = {}): string | null {
    const described =
      error instanceof Error
        ? { type: error.name || "Error", value: error.message, stacktrace: error.stack ?? "" }
        : { type: "Error", value: String(error), stacktrace: "" };
    return this.send({ level: "error", exception: described, contexts: context.contexts ?? {}, tags: context.tags ?? {} });
  }

  captureMessage(text: string, level: CrashEvent["level"] = "info", tags: Record<string, string> = {}): string | null {
    return this.send({ level, message: text, contexts: {}, tags });
  }

  private send(body: Pick<CrashEvent, "level" | "message" | "exception" | "contexts" | "tags">): string | null {
    if (!this.started) return null;
    const event: CrashEvent = {
      event_id: this.host.newId().replace(/-/g, ""),
      timestamp: this.host.now().toISOString(),
      release: `kivo-daze@${this.host.appVersion}`,
      environment: "production",
      dist: `${this.host.os}-direct`,
      ...body,
    };
    this.host.transport(this.host.endpoint, event).catch((failure) => this.host.warn("[crash-reports] Sending failed:", failure));
    return event.event_id;
  }
}
