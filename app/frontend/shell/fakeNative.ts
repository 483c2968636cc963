// A scripted native side for screen tests in jsdom: commands answer from a table (a value, an
// Error to reject, or a function of the arguments) and the test raises native events by name.

import type { NativeBridge } from "./nativeBridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeNative {
  calls: Array<{ name: string; args: Record<string, unknown> }>;
  script: Record<string, Answer>;
  invoke: <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;
  emit: (event: string, payload: unknown) => void;
  names: () => string[];
  uninstall: () => void;
}

export function installFakeNative(script: Record<string, Answer>): FakeNative {
  const calls: FakeNative["calls"] = [];
  const callbacks = new Map<number, (data: unknown) => void>();
  const listeners = new Map<string, number[]>();
  let nextId = 1;
  const invoke = async <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (name === "plugin:event|listen") {
      const event = String(args.event);
      listeners.set(event, [...(listeners.get(event) ?? []), Number(args.handler)]);
      return nextId++ as T;
    }
    if (name === "plugin:event|unlisten") return null as T;
    calls.push({ name, args });
    if (!(name in fake.script)) throw new Error(`Command ${name} not found`);
    const answer = fake.script[name];
    const value = typeof answer === "function" ? await (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    if (value instanceof Error) throw value;
    return value as T;
  };
  const bridge = {
    invoke: (cmd: string, args?: Record<string, unknown>) => invoke(cmd, args),
    transformCallback: (callback: (data: unknown) => void) => {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback: (id: number) => callbacks.delete(id),
    unregisterListener: () => {},
    convertFileSrc: (path: string) => path,
  } as unknown as NativeBridge;
  (window as { __KIVO_BRIDGE__?: NativeBridge }).__KIVO_BRIDGE__ = bridge;
  const fake: FakeNative = {
    calls,
    script,
    invoke,
    emit: (event, payload) => {
      for (const id of listeners.get(event) ?? []) callbacks.get(id)?.({ event, id: 0, payload });
    },
    names: () => calls.map((call) => call.name),
    uninstall: () => {
      delete (window as { __KIVO_BRIDGE__?: NativeBridge }).__KIVO_BRIDGE__;
    },
  };
  return fake;
}
