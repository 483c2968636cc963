// The shape of the bridge object the native shell injects into the application's pages before any
// script runs (window.__KIVO_BRIDGE__). Only the command client below touches it directly.

export interface NativeChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

export interface NativeResource {
  readonly rid: number;
  close(): Promise<unknown>;
}

export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
  transformCallback(callback: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  unregisterListener(event: string, eventId: number): void;
  convertFileSrc(path: string, protocol?: string): string;
  Channel: new <T = unknown>(onmessage?: (message: T) => void) => NativeChannel<T>;
  Resource: new (rid: number) => NativeResource;
}

declare global {
  interface Window {
    __KIVO_BRIDGE__?: NativeBridge;
  }
}

export function nativeBridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KIVO_BRIDGE__;
}
