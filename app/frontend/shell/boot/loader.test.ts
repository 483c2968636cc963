import { describe, expect, it, vi } from "vitest";
import type { NativeBridge } from "../nativeBridge";
import { earlyErrorMessages } from "./bootInterface";
import { runLoader } from "./loader";

function recordingBridge(refuse: boolean) {
  const sent: string[] = [];
  const bridge = {
    invoke: (_cmd: string, args?: Record<string, unknown>) => {
      sent.push(String(args?.milestone));
      return refuse ? Promise.reject(new Error("not bound")) : Promise.resolve(null);
    },
  } as unknown as NativeBridge;
  return { bridge, sent };
}

describe("runLoader", () => {
  it.each([
    { name: "a loaded main script", imports: true, refuse: false, want: ["frontend_bootstrap_started"], failed: 0 },
    {
      name: "a failed import",
      imports: false,
      refuse: false,
      want: ["frontend_bootstrap_started", "frontend_module_failed"],
      failed: 1,
    },
    {
      name: "a failed import with milestones refused",
      imports: false,
      refuse: true,
      want: ["frontend_bootstrap_started", "frontend_module_failed"],
      failed: 1,
    },
  ])("$name", async ({ imports, refuse, want, failed }) => {
    const { bridge, sent } = recordingBridge(refuse);
    const boot = { committed: vi.fn(), failed: vi.fn(), takeErrors: vi.fn() };
    const importMain = () => (imports ? Promise.resolve({}) : Promise.reject(new Error("Unable to preload CSS for /assets/main.css")));
    await runLoader(importMain, bridge, () => boot);
    expect(sent).toEqual(want);
    expect(boot.failed).toHaveBeenCalledTimes(failed);
  });

  it("still shows the card in a page without a native side", async () => {
    const boot = { committed: vi.fn(), failed: vi.fn(), takeErrors: vi.fn() };
    await runLoader(() => Promise.reject(new Error("x")), undefined, () => boot);
    expect(boot.failed).toHaveBeenCalledOnce();
  });
});

describe("earlyErrorMessages", () => {
  it("tags each early error with its kind and the pre-bootstrap phase", () => {
    expect(earlyErrorMessages([{ kind: "script_load", detail: "https://kivo.localhost/a.js" }])).toEqual([
      {
        message: "Early startup error: https://kivo.localhost/a.js",
        level: "error",
        tags: { phase: "pre_bootstrap", early_error_kind: "script_load" },
      },
    ]);
  });
});
