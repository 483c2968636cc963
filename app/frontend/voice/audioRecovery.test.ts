import { describe, expect, it } from "vitest";
import en from "../locales/en.json";
import { audioFailureMessage } from "./audioRecovery";

// The English catalogue's text for a dotted key, its {{values}} filled in.
function translate(key: string, values: Record<string, string> = {}): string {
  const text = key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], en);
  if (typeof text !== "string") throw new Error(`no text for ${key}`);
  return text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => values[name] ?? "");
}

describe("the degraded start's toast", () => {
  // The native start's answer when the route names a virtual cable the server does not list.
  const missingCable =
    "[AUDIO_PRIMARY_OUTPUT_DEGRADED] Audio capture and monitoring started without the primary output. No selected " +
    "virtual audio output is available. Primary live output is muted until a working virtual cable is explicitly " +
    "selected. [AUDIO_OUTPUT_NOT_FOUND] [audio_route_role=primary_output]";

  it("names the missing virtual output, not a microphone that could not open", () => {
    const message = audioFailureMessage(missingCable, translate);
    expect(translate("liveVoice.degraded", { message })).toBe(
      "Kivo is ready for Hear Yourself. Kivo lost access to your virtual output. Reconnect it or choose another " +
        "device, then try again.",
    );
  });
});
