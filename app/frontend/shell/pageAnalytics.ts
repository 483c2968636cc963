// The page's one analytics client, over the native bridge and the browser's fetch. Its endpoint
// comes from the build and is empty by default, so nothing leaves the machine.

import { AnalyticsClient, fetchTransport } from "./analytics";
import { resolvedLanguage } from "./localization";
import { invokeCommand, isNativeHost } from "./nativeClient";

let client: AnalyticsClient | null = null;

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
    endpoint: { host: "", key: "" },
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
