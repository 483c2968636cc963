// Writes of single settings of the settings file, by dotted snake_case path
// ("audio.output_volume_percent"). Fire-and-forget: failures are logged and swallowed, and
// nothing is sent outside the native host.

import { invokeCommand, isNativeHost } from "./nativeClient";

export interface SettingUpdate {
  key: string;
  value: unknown;
}

export async function persistSetting(key: string, value: unknown): Promise<void> {
  if (!isNativeHost()) return;
  try {
    await invokeCommand("persist_setting", { key, value });
  } catch (error) {
    console.warn(`[CONFIG] Failed to persist ${key}:`, error);
  }
}

export async function persistSettings(updates: SettingUpdate[]): Promise<void> {
  if (!isNativeHost() || updates.length === 0) return;
  try {
    await invokeCommand("persist_settings", { updates });
  } catch (error) {
    console.warn("[CONFIG] Failed to persist related settings:", error);
  }
}

const pendingWrites = new Map<string, ReturnType<typeof setTimeout>>();

// Per key, only the value that rests for `delayMs` is written (a slider sends its resting value).
export function persistSettingLater(key: string, value: unknown, delayMs = 300): void {
  if (!isNativeHost()) return;
  const pending = pendingWrites.get(key);
  if (pending !== undefined) clearTimeout(pending);
  pendingWrites.set(
    key,
    setTimeout(() => {
      pendingWrites.delete(key);
      void persistSetting(key, value);
    }, delayMs),
  );
}
