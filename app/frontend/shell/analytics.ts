// The front end's product analytics client. One per page: it starts once (reading the launch
// facts from the native side), queues what is captured before that, and sends through the
// analytics service only when the build names its host and key. With an empty endpoint the
// service does not start: a warning is logged, captured events stay queued (at most 100), flags
// never load and every flag-driven switch keeps its default. The user's opt-out drops everything.

import {
  COUNTERS,
  type CommonContext,
  type Properties,
  QUEUE_LIMIT,
  enqueue,
  isCountedOnly,
  isNeverCaptured,
  newLaunchId,
  oncePerRunKey,
  osWordOf,
  outgoingProperties,
  reduceFailure,
  sampleSegment,
} from "./analyticsRules";

export const OPT_OUT_KEY = "kivo_telemetry_opt_out";

export interface AnalyticsEndpoint {
  host: string;
  key: string;
}

export interface OutgoingEvent {
  event: string;
  properties: Properties;
  timestamp: string;
}

export type Transport = (endpoint: AnalyticsEndpoint, events: OutgoingEvent[]) => Promise<void>;

// Posts a batch as JSON to the service's batch address.
export function fetchTransport(fetchImpl: typeof fetch = (...args) => fetch(...args)): Transport {
  return async (endpoint, events) => {
    const response = await fetchImpl(`${endpoint.host.replace(/\/+$/, "")}/batch/`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ api_key: endpoint.key, batch: events }),
    });
    if (!response.ok) throw new Error(`analytics service answered ${response.status}`);
  };
}

export interface AnalyticsHost {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | undefined;
  endpoint: AnalyticsEndpoint;
  transport: Transport;
  nowMs: () => number;
  userAgent: string;
  locale: () => string;
  appVersion: () => Promise<string>;
  warn: (message: string, detail?: unknown) => void;
}

export interface LaunchFacts {
  launchId: string;
  machineId: string;
  correlationToken: string | null;
  receipt: unknown;
  os: string;
  appVersion: string;
}

interface Pending {
  event: string;
  properties: Properties;
}

export class AnalyticsClient {
  private started: Promise<LaunchFacts> | null = null;
  private facts: LaunchFacts | null = null;
  private loaded = false;
  private readonly beforeStart: Pending[] = [];
  private readonly beforeLoad: OutgoingEvent[] = [];
  private readonly counters = new Map<string, number>();
  private readonly sentKeys = new Map<string, Set<string>>();
  private readonly optOutListeners = new Set<(optedOut: boolean) => void>();
  private segmentSequence = 0;

  constructor(private readonly host: AnalyticsHost) {}

  isOptedOut(): boolean {
    try {
      return this.host.storage?.getItem(OPT_OUT_KEY) === "true";
    } catch {
      return false;
    }
  }

  onOptOutChange(listener: (optedOut: boolean) => void): () => void {
    this.optOutListeners.add(listener);
    return () => this.optOutListeners.delete(listener);
  }

  setOptedOut(optedOut: boolean): void {
    try {
      if (optedOut) this.host.storage?.setItem(OPT_OUT_KEY, "true");
      else this.host.storage?.removeItem(OPT_OUT_KEY);
    } catch {
      // The choice holds for this page only.
    }
    this.host.invoke("sync_native_preferences", { telemetryOptedOut: optedOut }).catch(() => undefined);
    if (optedOut) {
      this.beforeStart.length = 0;
      this.beforeLoad.length = 0;
      this.host.invoke("clear_remote_audio_defaults").catch(() => undefined);
    }
    for (const listener of this.optOutListeners) listener(optedOut);
  }

  // The counters reported with the app session.
  counterValues(): Record<string, number> {
    return Object.fromEntries(Object.values(COUNTERS).map((name) => [name, this.counters.get(name) ?? 0]));
  }

  isLoaded(): boolean {
    return this.loaded;
  }

  // Flags come from the service only; without it every flag is unknown.
  featureFlag(_name: string): unknown {
    return undefined;
  }

  whenFlagsReady(_timeoutMs: number): Promise<boolean> {
    return Promise.resolve(false);
  }

  start(): Promise<LaunchFacts> {
    this.started ??= this.runStart();
    return this.started;
  }

  private async runStart(): Promise<LaunchFacts> {
    const read = (name: string) => this.host.invoke(name).then((value) => value, () => undefined);
    const [machineId, token, receipt, preferences] = await Promise.all([
      read("get_machine_id"),
      read("get_install_correlation_token"),
      read("get_install_launch_receipt"),
      read("get_native_preferences"),
    ]);
    const nativeOptOut = (preferences as { telemetryOptedOut?: unknown } | undefined)?.telemetryOptedOut === true;
    if (nativeOptOut && !this.isOptedOut()) {
      try {
        this.host.storage?.setItem(OPT_OUT_KEY, "true");
      } catch {
        // Adopted for this page only.
      }
      for (const listener of this.optOutListeners) listener(true);
    }
    this.host.invoke("sync_native_preferences", { telemetryOptedOut: this.isOptedOut() }).catch(() => undefined);
    const appVersion = await this.host.appVersion().catch(() => "unknown");
    this.facts = {
      launchId: newLaunchId(this.host.nowMs()),
      machineId: typeof machineId === "string" && machineId ? machineId : "unknown",
      correlationToken: typeof token === "string" && token ? token : null,
      receipt: receipt ?? null,
      os: osWordOf(this.host.userAgent),
      appVersion,
    };
    if (this.isOptedOut()) {
      this.host.invoke("clear_remote_audio_defaults").catch(() => undefined);
    } else if (!this.host.endpoint.host || !this.host.endpoint.key) {
      this.host.warn("[telemetry] Analytics service not started: no endpoint is configured");
    } else {
      this.loaded = true;
    }
    const early = this.beforeStart.splice(0);
    for (const pending of early) this.captureEvent(pending.event, pending.properties);
    this.flush();
    return this.facts;
  }

  captureEvent(event: string, properties: Properties = {}, sendInstantly = false): void {
    if (this.isOptedOut() || isNeverCaptured(event)) return;
    if (!this.facts) {
      enqueue(this.beforeStart, { event, properties });
      return;
    }
    const counter = COUNTERS[event];
    if (counter) this.counters.set(counter, (this.counters.get(counter) ?? 0) + 1);
    const decided = this.decide(event, properties);
    if (!decided) return;
    const context: CommonContext = {
      locale: this.host.locale(),
      appVersion: this.facts.appVersion,
      os: this.facts.os,
      identified: false,
    };
    const outgoing: OutgoingEvent = {
      event,
      properties: outgoingProperties(event, decided, context),
      timestamp: new Date(this.host.nowMs()).toISOString(),
    };
    enqueue(this.beforeLoad, outgoing, QUEUE_LIMIT);
    if (this.loaded) this.flush(sendInstantly);
  }

  // Null when the event is not sent (counted only, or already sent in this run).
  private decide(event: string, properties: Properties): Properties | null {
    const failure = reduceFailure(event, properties);
    if (failure) return this.firstInRun(event, failure.key) ? failure.properties : null;
    if (event === "hardware_voice_segment_summary") {
      this.segmentSequence += 1;
      const sampling = sampleSegment(
        properties,
        this.facts?.machineId ?? "unknown",
        String(properties.voice_session_id ?? ""),
        this.segmentSequence,
      );
      return sampling ? { ...properties, ...sampling } : null;
    }
    const key = oncePerRunKey(event, properties);
    if (key !== null && !this.firstInRun(event, key)) return null;
    if (isCountedOnly(event, properties)) return null;
    return properties;
  }

  private firstInRun(event: string, key: string): boolean {
    const keys = this.sentKeys.get(event) ?? new Set<string>();
    this.sentKeys.set(event, keys);
    if (keys.has(key)) return false;
    keys.add(key);
    return true;
  }

  private flush(_sendInstantly = false): void {
    if (!this.loaded || this.beforeLoad.length === 0) return;
    const batch = this.beforeLoad.splice(0);
    this.host.transport(this.host.endpoint, batch).catch((error) => this.host.warn("[telemetry] Sending failed:", error));
  }
}
