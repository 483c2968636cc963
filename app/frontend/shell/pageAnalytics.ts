// The page's one analytics client and crash-report client, over the native bridge and the
// browser's fetch. Their endpoints come from the build and are empty by default, so nothing leaves
// the machine.

import { AnalyticsClient, fetchTransport } from "./analytics";
import { osWordOf } from "./analyticsRules";
import { version as packageVersion } from "../package.json";
import { buildSettings } from "./buildSettings";
import { CrashReporter, fetchCrashTransport } from "./crashReports";
import { resolvedLanguage } from "./localization";
import { invokeCommand, isNativeHost } from "./nativeClient";

let client: AnalyticsClient | null = null;
let crashReporter: CrashReporter | null = null;

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export function pageAnalytics(): AnalyticsClient {
  client ??= new AnalyticsClient({
    invoke: (name, args) => (isNativeHost() ? invokeCommand(name, args) : Promise.reject(new Error("no native side"))),
    storage: storage(),
    endpoint: { host: buildSettings().analyticsHost, key: buildSettings().analyticsKey },
    transport: fetchTransport(),
    nowMs: () => Date.now(),
    userAgent: typeof navigator === "undefined" ? "" : navigator.userAgent,
    locale: () => resolvedLanguage(),
    appVersion: async () => {
      if (!isNativeHost()) return "unknown";
      const version = await invokeCommand("plugin:app|version");
      return typeof version === "string" && version ? version : "unknown";
    },
    warn: (message, detail) => console.warn(message, detail ?? ""),
  });
  return client;
}

export function captureEvent(event: string, properties: Record<string, unknown> = {}, sendInstantly = false): void {
  try {
    pageAnalytics().captureEvent(event, properties, sendInstantly);
  } catch {
    // Analytics never reach the screens.
  }
}

export function pageCrashReporter(): CrashReporter {
  crashReporter ??= new CrashReporter({
    endpoint: { ingest: buildSettings().crashReportIngest, key: buildSettings().crashReportKey },
    transport: fetchCrashTransport(),
    appVersion: packageVersion,
    os: osWordOf(typeof navigator === "undefined" ? "" : navigator.userAgent),
    newId: () => crypto.randomUUID(),
    now: () => new Date(),
    warn: (message, detail) => console.warn(message, detail ?? ""),
  });
  return crashReporter;
}
