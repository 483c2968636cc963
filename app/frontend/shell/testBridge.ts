// A page with the real bridge script and a scripted native side, for the shell's tests.

import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { NativeBridge } from "./nativeBridge";

const SCRIPT = readFileSync(
  fileURLToPath(new URL("../../../platform/src/shell/page_bridge.js", import.meta.url)),
  "utf8",
);

export interface Call {
  cmd: string;
  payload: Record<string, unknown>;
}

// Answers a call with a value, or throws to reject it with the thrown value.
export type NativeSide = (call: Call) => unknown | Promise<unknown>;

export interface TestPage {
  window: { __KIVO_BRIDGE__?: NativeBridge };
  bridge: NativeBridge;
  calls: Call[];
  // What the native side does: calls a page callback with data.
  run(callback: number, data: unknown): void;
}

export function createTestPage(native: NativeSide): TestPage {
  const calls: Call[] = [];
  const page: TestPage["window"] & { webkit: unknown } = {
    webkit: {
      messageHandlers: {
        kivo: {
          async postMessage(text: string) {
            const call = JSON.parse(text) as Call;
            calls.push(call);
            try {
              return JSON.stringify({ ok: (await native(call)) ?? null });
            } catch (error) {
              return JSON.stringify({ error });
            }
          },
        },
      },
    },
  };
  new Function("window", SCRIPT)(page);
  const bridge = page.__KIVO_BRIDGE__ as NativeBridge & { __run(id: number, text: string): void };
  return {
    window: page,
    bridge,
    calls,
    run: (callback, data) => bridge.__run(callback, JSON.stringify(data)),
  };
}
