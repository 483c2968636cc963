// The update flow's updater over the webview shell's updater plugin (direct install channel only).

import { recordPendingInAppUpdate } from "../shell/launchOrigin";
import { createChannel, invokeCommand, resourceHandle } from "../shell/nativeClient";
import { captureEvent } from "../shell/pageAnalytics";
import type { DownloadEvent, FoundUpdate, Updater } from "./updateFlow";

interface ShellUpdate extends FoundUpdate {
  rid: number;
}

const release = (rid: number) => async (): Promise<void> => void (await resourceHandle(rid).close());

export function shellUpdater(): Updater {
  return {
    check: async () => {
      const meta = (await invokeCommand<{ rid: number; version: string } | null>("plugin:updater|check")) ?? null;
      return meta ? ({ rid: meta.rid, version: meta.version, release: release(meta.rid) } satisfies ShellUpdate) : null;
    },
    download: async (update, onEvent) => {
      const channel = createChannel<DownloadEvent>(onEvent);
      const bytesRid = await invokeCommand<number>("plugin:updater|download", { onEvent: channel, rid: (update as ShellUpdate).rid });
      return { release: release(bytesRid), rid: bytesRid } as { release: () => Promise<void>; rid: number };
    },
    install: async (update, bytes) => {
      await invokeCommand("plugin:updater|install", { updateRid: (update as ShellUpdate).rid, bytesRid: (bytes as unknown as { rid: number }).rid });
    },
    runningVersion: async () => {
      const version = await invokeCommand<string>("plugin:app|version");
      return typeof version === "string" && version ? version : null;
    },
    markRestartLaunch: async () => void (await invokeCommand("mark_restart_launch")),
    relaunch: async () => void (await invokeCommand("plugin:process|restart")),
    recordPendingUpdate: (from, to) => void recordPendingInAppUpdate(from, to, globalThis.localStorage),
    capture: (event, properties) => captureEvent(event, properties, true),
    wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    log: (message, detail) => console.error(message, detail ?? ""),
  };
}
