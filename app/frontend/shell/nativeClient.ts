// The one client through which every screen reaches the native side: named commands with a JSON
// argument object, events pushed by the native side, ordered channels, resource handles and asset
// URLs. Every call follows the same order: check isNativeHost(), invoke, and on failure either
// show it or (fire-and-forget calls) swallow it; listeners are released when their screen goes.

import { useEffect, useRef } from "react";
import { nativeBridge, type NativeChannel, type NativeResource } from "./nativeBridge";

export interface EventEnvelope<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

const NO_NATIVE_HOST = "Kivo Daze's native side is not available in this page.";

// True when the native bridge is present (false in a plain browser).
export function isNativeHost(): boolean {
  return nativeBridge() !== undefined;
}

export function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject(new Error(NO_NATIVE_HOST));
  return bridge.invoke(name, args, options) as Promise<T>;
}

// Registers `handler` for the native event `name`; resolves to its release function.
export async function listenEvent<T = unknown>(
  name: string,
  handler: (envelope: EventEnvelope<T>) => void,
): Promise<UnlistenFn> {
  const bridge = nativeBridge();
  if (!bridge) throw new Error(NO_NATIVE_HOST);
  const callback = bridge.transformCallback((data) => handler(data as EventEnvelope<T>));
  let eventId: number;
  try {
    eventId = (await bridge.invoke("plugin:event|listen", {
      event: name,
      target: { kind: "Any" },
      handler: callback,
    })) as number;
  } catch (error) {
    bridge.unregisterCallback(callback);
    throw error;
  }
  return async () => {
    bridge.unregisterListener(name, eventId);
    await bridge.invoke("plugin:event|unlisten", { event: name, eventId });
  };
}

// Listens until the returned clean-up runs; a registration that completes after the clean-up is
// released at once and its handler never runs. Registration failures are swallowed.
export function listenUntilReleased<T = unknown>(
  name: string,
  handler: (envelope: EventEnvelope<T>) => void,
): () => void {
  let cancelled = false;
  let release: UnlistenFn | null = null;
  listenEvent<T>(name, (envelope) => {
    if (!cancelled) handler(envelope);
  })
    .then((unlisten) => {
      if (cancelled) {
        unlisten().catch(() => {});
      } else {
        release = unlisten;
      }
    })
    .catch(() => {});
  return () => {
    cancelled = true;
    if (release) {
      release().catch(() => {});
      release = null;
    }
  };
}

// The screen form: listens while the component is mounted; the handler may change between renders.
export function useNativeEvent<T = unknown>(name: string, handler: (envelope: EventEnvelope<T>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!isNativeHost()) return undefined;
    return listenUntilReleased<T>(name, (envelope) => latest.current(envelope));
  }, [name]);
}

// A channel to pass as one argument of a command; messages arrive in order.
export function createChannel<T = unknown>(onmessage?: (message: T) => void): NativeChannel<T> {
  const bridge = nativeBridge();
  if (!bridge) throw new Error(NO_NATIVE_HOST);
  return new bridge.Channel<T>(onmessage);
}

// A native object held for the page; closing it calls "plugin:resources|close".
export function resourceHandle(rid: number): NativeResource {
  const bridge = nativeBridge();
  if (!bridge) throw new Error(NO_NATIVE_HOST);
  return new bridge.Resource(rid);
}

// A local absolute path as a URL of the "asset" protocol (loadable only inside the asset scopes).
export function toAssetUrl(path: string): string {
  const bridge = nativeBridge();
  return bridge ? bridge.convertFileSrc(path, "asset") : path;
}

// Settles with `promise`, or rejects with an Error(message) after `ms`; the call itself goes on
// and its late result is dropped.
export function withTimeout<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

const BUSY_CODES = ["[AUDIO_ROUTE_BUSY]", "[AUDIO_DEVICE_DISCOVERY_BUSY]"];
const BUSY_RETRY_DELAYS_MS = [300, 1000, 2000];

function isBusy(error: unknown): boolean {
  const text = typeof error === "string" ? error : String(error instanceof Error ? error : errorMessage(error));
  return BUSY_CODES.some((code) => text.includes(code));
}

function errorMessage(error: unknown): string {
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

// Runs `action`, and again after 300 ms, 1 s and 2 s while it fails because the audio route or the
// device discovery is busy; any other failure, or a fourth busy one, is passed on.
export async function retryWhileAudioBusy<T>(action: () => Promise<T>): Promise<T> {
  for (let attempt = 0; ; attempt += 1) {
    try {
      return await action();
    } catch (error) {
      if (attempt >= BUSY_RETRY_DELAYS_MS.length || !isBusy(error)) throw error;
      await new Promise((resolve) => setTimeout(resolve, BUSY_RETRY_DELAYS_MS[attempt]));
    }
  }
}
