// Asks the native side whether the microphone may be used, and keeps asking every 2 s for two
// minutes while it may not, so that access granted in the system settings is noticed. A focus or
// a visible page starts a new two-minute period.

import type { PermissionReport } from "./liveVoice";

export const PERMISSION_WINDOW_MS = 120_000;
export const PERMISSION_POLL_MS = 2_000;

export interface PermissionWatchServices {
  check: () => Promise<PermissionReport>;
  deliver: (report: PermissionReport) => void;
  failed: (error: unknown) => void;
  now: () => number;
}

export class PermissionWatch {
  private deadline: number;
  private granted = false;
  private inFlight = false;
  private disposed = false;

  constructor(private readonly services: PermissionWatchServices) {
    this.deadline = services.now() + PERMISSION_WINDOW_MS;
  }

  get isGranted(): boolean {
    return this.granted;
  }

  async poll(): Promise<void> {
    if (this.disposed || this.inFlight || this.granted || this.services.now() >= this.deadline) return;
    this.inFlight = true;
    try {
      const report = await this.services.check();
      if (this.disposed) return;
      if (!report || typeof report !== "object") throw new Error("The microphone permission check gave no report.");
      this.granted = report.canAccess === true;
      this.services.deliver(report);
    } catch (error) {
      if (this.disposed) return;
      this.deadline = this.services.now();
      this.services.failed(error);
    } finally {
      this.inFlight = false;
    }
  }

  recheck(): Promise<void> {
    if (this.disposed || this.granted) return Promise.resolve();
    this.deadline = this.services.now() + PERMISSION_WINDOW_MS;
    return this.poll();
  }

  dispose(): void {
    this.disposed = true;
  }
}
