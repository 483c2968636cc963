// The rules that decide what the front end's product analytics send: what every event carries,
// which events are only counted, which are sent once per run, how failures are reduced, how
// hardware segments are sampled, and how an app-session checkpoint is kept. Pure: no storage, no
// network; the client in analytics.ts applies them.

import { normaliseFailure } from "./downloadFailures";

export type Properties = Record<string, unknown>;

export const APP_PRODUCT = "kivo_daze_desktop";
export const DESKTOP_PRODUCT_VERSION = 1;
export const QUEUE_LIMIT = 100;

// The current time in base 36, "-", and 8 random base-36 characters.
export function newLaunchId(nowMs: number, random: () => number = Math.random): string {
  let tail = "";
  for (let index = 0; index < 8; index += 1) tail += Math.floor(random() * 36).toString(36);
  return `${nowMs.toString(36)}-${tail}`;
}

export function osWordOf(userAgent: string): "windows" | "macos" | "linux" | "unknown" {
  const agent = userAgent.toLowerCase();
  if (agent.includes("windows")) return "windows";
  if (agent.includes("mac os") || agent.includes("macintosh")) return "macos";
  if (agent.includes("linux") || agent.includes("x11")) return "linux";
  return "unknown";
}

export const COUNTERS: Readonly<Record<string, string>> = {
  section_viewed: "section_view_count",
  voice_import_surface_shown: "voice_import_surface_open_count",
  community_voice_library_shown: "community_voice_library_open_count",
  soundboard_sound_played: "soundboard_play_count",
  dsp_voice_activated: "dsp_activation_count",
  rvc_activated: "rvc_activation_count",
  inference_worker_ready: "inference_worker_ready_count",
  hardware_voice_segment_summary: "hardware_segment_count",
  voice_response_guidance: "voice_guidance_event_count",
  community_voice_sample_played: "community_voice_sample_count",
  onboarding_filter_applied: "onboarding_filter_preview_count",
  onboarding_soundboard_sound_played: "onboarding_soundboard_play_count",
  onboarding_hear_myself_toggled: "onboarding_monitor_toggle_count",
  vocarium_catalog_opened: "vocarium_catalog_open_count",
  tts_model_download_failed: "tts_model_download_failure_count",
  tts_model_download_cancelled: "tts_model_download_cancel_count",
  tts_generation_failed: "tts_generation_failure_count",
  tts_output_saved: "tts_output_save_count",
  tts_added_to_soundboard: "tts_soundboard_add_count",
  hyperlite_activation_failed: "hyperlite_activation_failure_count",
  hyperlite_voice_stopped: "hyperlite_stop_count",
};

const COUNTED_ONLY: ReadonlySet<string> = new Set([
  "soundboard_playback_failed",
  "studio_output_saved",
  "tts_generation_started",
  "tts_playback_failed",
  "lab_voice_saved",
  "vocarium_catalog_opened",
  "voice_import_surface_shown",
  "community_voice_library_shown",
  "section_viewed",
  "soundboard_sound_played",
  "community_voice_sample_played",
  "onboarding_filter_applied",
  "onboarding_soundboard_sound_played",
  "onboarding_hear_myself_toggled",
  "tts_model_download_cancelled",
  "tts_output_saved",
  "tts_added_to_soundboard",
  "hyperlite_voice_stopped",
]);

const NEVER_CAPTURED: ReadonlySet<string> = new Set(["directml_runtime_preload", "voice_imported"]);

export function isNeverCaptured(event: string): boolean {
  return NEVER_CAPTURED.has(event);
}

export function isCountedOnly(event: string, properties: Properties): boolean {
  if (event === "voice_response_guidance") return properties.action === "shown";
  return COUNTED_ONLY.has(event);
}

const text = (value: unknown) => (value === undefined || value === null ? "" : String(value));

// The key under which an event is sent once per run; null when it is not limited.
export function oncePerRunKey(event: string, properties: Properties): string | null {
  switch (event) {
    case "section_viewed":
      return text(properties.section);
    case "soundboard_sound_played":
      return properties.via_hotkey ? "hotkey" : "click";
    case "inference_worker_ready":
      return [properties.active_backend, properties.activation_mode, properties.active_gpu_model].map(text).join("|");
    case "voice_import_surface_shown":
    case "community_voice_library_shown":
    case "onboarding_filter_applied":
    case "onboarding_soundboard_sound_played":
    case "audio_devices_selected":
      return "";
    case "community_voice_sample_played":
      return text(properties.voice_id);
    case "onboarding_step_completed":
      return text(properties.step);
    case "voice_workspace_tab_viewed":
      return text(properties.tab);
    case "first_session_prompt_shown":
      return text(properties.prompt);
    case "audio_device_changed":
      return [properties.role, properties.kind, properties.surface].map(text).join("|");
    default:
      return null;
  }
}

const REDUCED_FAILURES: ReadonlySet<string> = new Set([
  "tts_model_download_failed",
  "tts_generation_failed",
  "hyperlite_activation_failed",
]);

// A failure event reduced to its code and stage, with its once-per-run key; null for other events.
export function reduceFailure(event: string, properties: Properties): { properties: Properties; key: string } | null {
  if (!REDUCED_FAILURES.has(event)) return null;
  const reduced = normaliseFailure(properties);
  return { properties: reduced, key: `${reduced.failure_stage}|${reduced.failure_code}` };
}

// 32-bit FNV-1a over the UTF-8 bytes of the text.
export function fnv1a32(input: string): number {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(input)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

const HEALTHY_SAMPLE_RATE = 0.05;
const DEADLINE_MISS_RATIO = 0.05;
const ANOMALY_COUNTS = [
  "conversion_errors",
  "rt_deadline_misses",
  "rt_stalls",
  "rt_long_lock_waits",
  "capture_overrun_callbacks",
  "stereo_side_desync_frames",
  "ai_dropped_blocks",
  "ai_late_blocks",
];

function positive(value: unknown): boolean {
  return typeof value === "number" && value > 0;
}

export function isAnomalousSegment(segment: Properties): boolean {
  if (["runtime_failure", "capture_reopened", "auto_adjusted"].includes(text(segment.end_reason))) return true;
  if (segment.first_block_failed === true) return true;
  if (ANOMALY_COUNTS.some((key) => positive(segment[key]))) return true;
  const processed = segment.processed_blocks;
  if (positive(processed) && typeof segment.deadline_miss_count === "number") {
    if (segment.deadline_miss_count / (processed as number) > DEADLINE_MISS_RATIO) return true;
  }
  return segment.voice_engine === "dsp" && positive(segment.primary_playback_starvation_gaps);
}

// The sampling properties a segment is sent with, or null when it is not sent.
export function sampleSegment(
  segment: Properties,
  machineId: string,
  voiceSessionId: string,
  sequence: number,
): { telemetry_sample_rate: number; telemetry_sampling: string } | null {
  if (isAnomalousSegment(segment)) return { telemetry_sample_rate: 1, telemetry_sampling: "anomaly" };
  const draw = fnv1a32(`${machineId}:${voiceSessionId}:${sequence}`) / 2 ** 32;
  return draw < HEALTHY_SAMPLE_RATE
    ? { telemetry_sample_rate: HEALTHY_SAMPLE_RATE, telemetry_sampling: "deterministic_healthy_segment" }
    : null;
}

// Errors in percent of all frames, two decimals; 0 when no frame converted.
export function rvcErrorRate(errors: number, framesOk: number): number {
  if (framesOk <= 0) return 0;
  return Math.round((errors / (errors + framesOk)) * 100 * 100) / 100;
}

const URL_PROPERTIES = [
  "$current_url",
  "$pathname",
  "$referrer",
  "$referring_domain",
  "$initial_current_url",
  "$initial_pathname",
  "$initial_referrer",
  "$initial_referring_domain",
];

function withoutUrls(properties: Properties): Properties {
  const out = { ...properties };
  for (const key of URL_PROPERTIES) delete out[key];
  return out;
}

export interface CommonContext {
  locale: string;
  appVersion: string;
  os: string;
  identified: boolean;
}

// The event's own properties, then the common ones, the budget set, and no address of the page.
export function outgoingProperties(event: string, own: Properties, context: CommonContext): Properties {
  const person = (key: string) => (own[key] && typeof own[key] === "object" ? { [key]: withoutUrls(own[key] as Properties) } : {});
  return withoutUrls({
    ...own,
    ...person("$set"),
    ...person("$set_once"),
    app_locale: context.locale.toLowerCase(),
    app_product: APP_PRODUCT,
    desktop_product_version: DESKTOP_PRODUCT_VERSION,
    identity_contract_version: context.identified ? 1 : null,
    app_version: context.appVersion,
    os: context.os,
    telemetry_budget_bucket: "core",
    telemetry_implementation: event === "desktop_feature_step" ? "desktop_product_v1" : "desktop_baseline",
    telemetry_budget_policy_version: 1,
  });
}

// Appends to a bounded queue, dropping the oldest entry.
export function enqueue<T>(queue: T[], item: T, limit = QUEUE_LIMIT): void {
  queue.push(item);
  while (queue.length > limit) queue.shift();
}

const CHECKPOINT_MAX_CHARS = 8_192;
const CHECKPOINT_MAX_AGE_MS = 1_209_600_000;
const KEY = /^[a-z][a-z0-9_]{0,63}$/;
const SAFE_TEXT = /^[A-Za-z0-9._-]{0,64}$/;

function sanitiseValue(value: unknown): unknown {
  if (typeof value === "boolean") return value;
  if (typeof value === "number" && Number.isFinite(value)) return Math.min(1_000_000_000, Math.max(0, Math.round(value)));
  if (typeof value === "string") return SAFE_TEXT.test(value) ? value : undefined;
  if (Array.isArray(value)) {
    const texts = value.filter((item): item is string => typeof item === "string" && SAFE_TEXT.test(item));
    return texts.slice(0, 32);
  }
  return undefined;
}

export function sanitiseSessionProperties(properties: Properties): Properties {
  const out: Properties = {};
  for (const [key, value] of Object.entries(properties)) {
    if (Object.keys(out).length >= 64) break;
    if (!KEY.test(key)) continue;
    const clean = sanitiseValue(value);
    if (clean !== undefined) out[key] = clean;
  }
  return out;
}

export interface Checkpoint {
  version: 1;
  launch_id: string;
  saved_at: number;
  app_version: string;
  properties: Properties;
}

// The stored text of a checkpoint, or null when it would exceed its size.
export function checkpointText(checkpoint: Checkpoint): string | null {
  const stored = JSON.stringify({ ...checkpoint, properties: sanitiseSessionProperties(checkpoint.properties) });
  return stored.length > CHECKPOINT_MAX_CHARS ? null : stored;
}

// The `app_session` properties of an earlier launch's checkpoint, or null when it is not sent.
export function recoveredSession(stored: string | null, launchId: string, nowMs: number): Properties | null {
  if (!stored) return null;
  let checkpoint: Partial<Checkpoint>;
  try {
    checkpoint = JSON.parse(stored) as Partial<Checkpoint>;
  } catch {
    return null;
  }
  if (checkpoint.version !== 1 || checkpoint.launch_id === launchId) return null;
  if (typeof checkpoint.saved_at !== "number" || nowMs - checkpoint.saved_at > CHECKPOINT_MAX_AGE_MS) return null;
  return {
    ...sanitiseSessionProperties(checkpoint.properties ?? {}),
    recovered: true,
    session_app_version: String(checkpoint.app_version ?? "unknown"),
  };
}
