// Audio failures as the user reads them: the failure text's category and the device role it
// names give one catalogue sentence.

export type AudioFailureCategory =
  | "route_busy"
  | "timeout"
  | "interrupted"
  | "discovery_busy"
  | "device_discovery_failed"
  | "device_in_use"
  | "device_missing"
  | "device_invalidated"
  | "permission_denied"
  | "unsupported_format"
  | "other";

export type RouteRole = "input" | "primary_output" | "monitor" | "unknown";

const RULES: ReadonlyArray<[AudioFailureCategory, readonly string[]]> = [
  ["route_busy", ["audio_route_busy"]],
  ["timeout", ["audio_device_timeout"]],
  ["interrupted", ["audio_command_failed"]],
  ["discovery_busy", ["audio_device_discovery_busy"]],
  ["device_discovery_failed", ["audio_input_enumeration_failed", "audio_output_enumeration_failed"]],
  ["device_in_use", ["0x8889000a", "-2004287478", "device in use", "device_in_use"]],
  [
    "device_missing",
    [
      "device not found",
      "audio_device_not_found",
      "audio_output_not_found",
      "no input device",
      "no output device",
      "audio_no_input_devices",
      "audio_no_output_devices",
      "not connected",
    ],
  ],
  ["device_invalidated", ["device invalidated", "device_invalidated"]],
  ["permission_denied", ["access denied", "permission denied", "not permitted"]],
  ["unsupported_format", ["unsupported", "format not supported", "0x88890008"]],
  ["timeout", ["timed out", "took too long", "timeout"]],
];

export function classifyAudioFailure(text: string): { category: AudioFailureCategory; role: RouteRole } {
  const lower = text.toLowerCase();
  const roleMatch = /\[[^\]]*audio_route_role=(input|primary_output|monitor)[^\]]*\]/.exec(lower);
  const role: RouteRole = roleMatch ? (roleMatch[1] as RouteRole) : "unknown";
  const rule = RULES.find(([, words]) => words.some((word) => lower.includes(word)));
  return { category: rule ? rule[0] : "other", role };
}

export function audioFailureMessage(
  text: string,
  translate: (key: string, values?: Record<string, string>) => string,
): string {
  const { category, role } = classifyAudioFailure(text);
  const catalogueCategory = category === "device_invalidated" ? "device_missing" : category;
  return translate(`audioRecovery.${catalogueCategory}`, { device: translate(`audioRecovery.device.${role}`) });
}
