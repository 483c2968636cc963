// The loader: the page's first module. It tells the native side that the front end started, then
// imports the main script; Vite's preload helper loads the main style sheet and the script's
// dependencies first (a failed style sheet rejects with "Unable to preload CSS for …" after the
// cancelable `vite:preloadError` event). A failed import is reported and shows the boot card.
// Kept free of the component framework so that it runs even when the main script cannot.

import type { NativeBridge } from "../nativeBridge";
import type { BootInterface } from "./bootInterface";

function milestone(bridge: NativeBridge | undefined, name: string): void {
  if (!bridge) return;
  try {
    Promise.resolve(bridge.invoke("record_startup_milestone", { milestone: name })).catch(() => undefined);
  } catch {
    // Milestones are fire-and-forget.
  }
}

export async function runLoader(
  importMain: () => Promise<unknown>,
  bridge: NativeBridge | undefined,
  boot: () => BootInterface | undefined,
): Promise<void> {
  milestone(bridge, "frontend_bootstrap_started");
  try {
    await importMain();
  } catch {
    milestone(bridge, "frontend_module_failed");
    boot()?.failed();
  }
}
