// The update check and install flow of the direct install channel: one check shortly after the
// window starts, then download, install and relaunch through the shell's updater when the user
// agrees. Other channels never check; this state only drives the banners.

export type UpdateError = "check_failed" | "download_failed" | "install_failed" | "relaunch_failed";

export interface UpdateState {
  available: boolean;
  version: string | null;
  downloading: boolean;
  progress: number;
  error: UpdateError | null;
  restartRequired: boolean;
  dismissed: boolean;
}

export const INITIAL_UPDATE_STATE: UpdateState = {
  available: false,
  version: null,
  downloading: false,
  progress: 0,
  error: null,
  restartRequired: false,
  dismissed: false,
};

export const UPDATE_CHECK_DELAY_MS = 5_000;
const INSTALL_PAUSE_MS = 400;

export interface FoundUpdate {
  version: string;
  release: () => Promise<void>;
}

export type DownloadEvent = { event: "Started"; data: { contentLength?: number | null } } | { event: "Progress"; data: { chunkLength: number } } | { event: "Finished"; data?: unknown };

// The shell's updater as this flow sees it.
export interface Updater {
  check: () => Promise<FoundUpdate | null>;
  download: (update: FoundUpdate, onEvent: (event: DownloadEvent) => void) => Promise<{ release: () => Promise<void> }>;
  install: (update: FoundUpdate, bytes: { release: () => Promise<void> }) => Promise<void>;
  runningVersion: () => Promise<string | null>;
  markRestartLaunch: () => Promise<void>;
  relaunch: () => Promise<void>;
  recordPendingUpdate: (fromVersion: string, toVersion: string) => void;
  capture: (event: string, properties: Record<string, unknown>) => void;
  wait: (ms: number) => Promise<void>;
  log: (message: string, detail?: unknown) => void;
}

export function visibleBanner(state: UpdateState, enabled: boolean): "offer" | "error" | "progress" | null {
  if (!enabled || state.dismissed) return null;
  if (state.downloading) return "progress";
  if (state.error) return "error";
  return state.available ? "offer" : null;
}

export class UpdateFlow {
  state: UpdateState = INITIAL_UPDATE_STATE;
  private readonly listeners = new Set<() => void>();
  private busy = false;

  constructor(private readonly updater: Updater) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<UpdateState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  async check(): Promise<void> {
    try {
      const found = await this.updater.check();
      if (found) {
        this.update({ available: true, version: found.version });
        await found.release().catch(() => undefined);
      }
    } catch (error) {
      this.updater.log("Update check failed:", error);
    }
  }

  dismiss(): void {
    this.update({ dismissed: true });
  }

  async installUpdate(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    let stage: "check" | "download" | "install" | "relaunch" = "check";
    let found: FoundUpdate | null = null;
    let bytes: { release: () => Promise<void> } | null = null;
    this.update({ downloading: true, progress: 0, error: null });
    try {
      if (!this.state.restartRequired) {
        const fromVersion = await this.updater.runningVersion().catch(() => null);
        found = await this.updater.check();
        if (!found) {
          this.update({ available: false, downloading: false });
          return;
        }
        stage = "download";
        let total = 0;
        let received = 0;
        bytes = await this.updater.download(found, (message) => {
          if (message.event === "Started") total = message.data.contentLength ?? 0;
          else if (message.event === "Progress") {
            received += message.data.chunkLength;
            if (total > 0) this.update({ progress: Math.min(100, Math.round((received / total) * 100)) });
          } else if (message.event === "Finished") this.update({ progress: 100 });
        });
        stage = "install";
        this.updater.capture("update_install_started", { from_version: fromVersion ?? "unknown", to_version: found.version });
        await this.updater.wait(INSTALL_PAUSE_MS);
        await this.updater.install(found, bytes);
        if (fromVersion) this.updater.recordPendingUpdate(fromVersion, found.version);
        const held = [found, bytes];
        found = null;
        bytes = null;
        await Promise.all(held.map((resource) => resource.release())).catch((error: unknown) =>
          this.updater.log("[updater] Failed to release installed update resources:", error),
        );
        this.update({ restartRequired: true, downloading: false, progress: 100 });
      }
      stage = "relaunch";
      await this.updater.markRestartLaunch();
      await this.updater.relaunch();
    } catch (error) {
      this.updater.log(`[updater] ${stage} failed:`, error);
      this.update({
        downloading: false,
        error: `${stage}_failed`,
        restartRequired: this.state.restartRequired || stage === "relaunch",
      });
      const held = [found, bytes].filter((resource): resource is { release: () => Promise<void> } => resource !== null);
      await Promise.all(held.map((resource) => resource.release())).catch((releaseError: unknown) =>
        this.updater.log("[updater] Failed to release update resources:", releaseError),
      );
    } finally {
      this.busy = false;
    }
  }
}
