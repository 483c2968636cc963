// The voice library's rules without the screen: the shared voice cache, activating a voice with
// its core-model download and GPU failure handling, deleting, and the create-voice dialog's error
// mapping. Every native call goes through the `invoke` handed in, so the rules run in tests.

import { checkDownloadCapacity, DOWNLOAD_UNKNOWN, downloadFailureMessage, parseDownloadFailure, recordDownloadFailure, clearDownloadFailure } from "../shell/downloadFailures";
import { classifyGpuFailure, type GpuFailure } from "./gpuFailure";

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;
export type Translate = (key: string, values?: Record<string, string>) => string;

export interface VoiceEntry {
  id: string;
  name: string;
  imagePath?: string | null;
  pitchShift?: number;
  source?: string;
  [key: string]: unknown;
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : String(error));

// --- the shared voice cache (one per window) ---------------------------------------------------

export interface VoiceCache {
  voices: VoiceEntry[] | null;
  avatars: Map<string, string>;
  prefetch: Promise<VoiceEntry[]> | null;
}

export const voiceCache: VoiceCache = { voices: null, avatars: new Map(), prefetch: null };

// Loads the avatars of voices that have a picture and none cached yet; failures keep the letter.
export async function loadAvatars(invoke: Invoke, voices: VoiceEntry[], cache: VoiceCache = voiceCache): Promise<Map<string, string>> {
  await Promise.all(
    voices
      .filter((voice) => voice.imagePath && !cache.avatars.has(voice.id))
      .map(async (voice) => {
        try {
          const path = await invoke<string>("get_voice_image_path", { id: voice.id });
          if (!path) return;
          const url = await invoke<string>("read_image_as_base64", { path });
          cache.avatars.set(voice.id, url);
        } catch (error) {
          console.error(`Failed to load image for ${voice.name}:`, error);
        }
      }),
  );
  return cache.avatars;
}

// Loads the list once (then its avatars); a failed load is forgotten so the next call tries again.
export function prefetchVoices(invoke: Invoke, cache: VoiceCache = voiceCache): Promise<VoiceEntry[]> {
  if (!cache.prefetch) {
    const attempt = invoke<VoiceEntry[]>("list_rvc_voices").then(async (voices) => {
      cache.voices = Array.isArray(voices) ? voices : [];
      await loadAvatars(invoke, cache.voices, cache);
      return cache.voices;
    });
    cache.prefetch = attempt;
    attempt.catch((error) => {
      if (cache.prefetch === attempt) cache.prefetch = null;
      console.error("Failed to prefetch voices:", error);
    });
  }
  return cache.prefetch;
}

// The list and which voice is active (none while the AI voice is off).
export async function readLibrary(invoke: Invoke): Promise<{ voices: VoiceEntry[]; activeId: string | null }> {
  const listed = await invoke<VoiceEntry[]>("list_rvc_voices");
  const voices = Array.isArray(listed) ? listed : [];
  // The native side answers with the active voice's id as text, or null.
  const [active, enabled] = await Promise.all([invoke<string | null>("get_active_rvc_voice"), invoke<boolean>("get_rvc_enabled")]);
  return { voices, activeId: enabled === true && typeof active === "string" && active !== "" ? active : null };
}

// --- activation ----------------------------------------------------------------------------------

export interface ActivationHost {
  invoke: Invoke;
  translate: Translate;
  capture: (event: string, properties?: Record<string, unknown>) => void;
  onError: (text: string) => void;
  onSuccess: (text: string) => void;
  onBeforeVoiceLoad?: () => Promise<void> | void;
  onVoiceSelected: (voice: VoiceEntry | null, modelPath: string, avatar: string | null) => void;
  setProgress: (progress: { model: string; percent: number } | null) => void;
  now?: () => number;
}

export type ActivationOutcome =
  | { kind: "unchanged" }
  | { kind: "activated"; pitchShift: number; modelPath: string }
  | { kind: "superseded" }
  | { kind: "gpu"; failure: GpuFailure }
  | { kind: "failed" };

interface ModelsStatus {
  ready?: boolean;
  downloadCapacity?: { sufficient?: boolean; availableBytes?: number | null; requiredBytes?: number };
  totalDownloadSize?: number;
}

// Reports a download failure unless the same disk-full failure was just shown.
function reportDownloadFailure(host: ActivationHost, error: unknown): void {
  const failure = parseDownloadFailure(error);
  if (!recordDownloadFailure("core_models", failure, host.now?.())) return;
  host.onError(downloadFailureMessage(failure, host.translate));
  host.capture("core_models_download_failed", {
    source: "voice_library",
    failure_stage: failure.stage,
    failure_code: failure.code,
    ...(failure.downloadSource ? { download_source: failure.downloadSource } : {}),
  });
}

// True when the core models are there (downloading them first when needed).
async function ensureCoreModels(host: ActivationHost): Promise<boolean> {
  const status = await host.invoke<ModelsStatus>("check_models_status");
  if (status?.ready) return true;
  const capacity = status?.downloadCapacity;
  if (capacity && capacity.sufficient === false && typeof capacity.availableBytes === "number") {
    const full = checkDownloadCapacity(
      { sufficient: false, availableBytes: capacity.availableBytes, requiredBytes: capacity.requiredBytes ?? 0 },
      "AI voices",
    );
    reportDownloadFailure(host, full);
    return false;
  }
  console.info("[VOICE] Core models missing, starting download...");
  host.setProgress({ model: host.translate("voiceLibraryPanel.downloadingModels"), percent: 0 });
  try {
    const result = await host.invoke<{ downloadSource?: string } | null>("download_models");
    console.info("[VOICE] Core models downloaded successfully");
    clearDownloadFailure("core_models");
    const source = result?.downloadSource;
    host.capture("core_models_downloaded", {
      download_size_mb: Math.round((status?.totalDownloadSize ?? 0) / 1024 / 1024),
      ...(source === "mirror" || source === "huggingface" ? { download_source: source } : {}),
    });
    return true;
  } catch (error) {
    reportDownloadFailure(host, error);
    return false;
  } finally {
    host.setProgress(null);
  }
}

// One activation of `voice` (the caller holds the busy marker around it).
export async function activateVoice(
  host: ActivationHost,
  voice: VoiceEntry,
  current: { activeId: string | null; avatar: string | null },
): Promise<ActivationOutcome> {
  if (current.activeId === voice.id) {
    const status = await host.invoke<{ isModelLoaded?: boolean }>("get_status").catch(() => null);
    if (status?.isModelLoaded) return { kind: "unchanged" };
  }
  try {
    if (!(await ensureCoreModels(host))) return { kind: "failed" };
    await host.onBeforeVoiceLoad?.();
    await host.invoke("ensure_selected_pitch_model");
    const loaded = await host.invoke<{ pitchShift?: number; modelPath?: string }>("activate_rvc_voice", { id: voice.id });
    // A loaded voice converts only with the AI switch on; the switch stays off after the audio's own
    // start, so the voice the user chose is switched on here (the "Off" card switches it off).
    await host.invoke("set_rvc_enabled", { enabled: true });
    const control = await host.invoke<{ ai?: { engine?: string; id?: string }; bypass?: boolean }>("control_get_state");
    if (control?.ai?.engine !== "rvc" || control.ai.id !== voice.id || control.bypass) return { kind: "superseded" };
    const pitchShift = loaded?.pitchShift ?? voice.pitchShift ?? 0;
    const modelPath = loaded?.modelPath ?? "";
    host.onVoiceSelected({ ...voice, pitchShift }, modelPath, current.avatar);
    host.onSuccess(host.translate("voiceLibraryPanel.voiceActive", { name: voice.name }));
    return { kind: "activated", pitchShift, modelPath };
  } catch (error) {
    if (parseDownloadFailure(error).code !== DOWNLOAD_UNKNOWN) {
      reportDownloadFailure(host, error);
      return { kind: "failed" };
    }
    const failure = classifyGpuFailure(error);
    if (failure) {
      host.capture("gpu_provider_failed", { context: "voice_library", failure_kind: failure.kind, failure_code: failure.code, failure_stage: failure.stage });
      return { kind: "gpu", failure };
    }
    host.onError(host.translate("voiceLibraryPanel.loadFailed", { error: errorText(error) }));
    return { kind: "failed" };
  }
}

// --- deletion ----------------------------------------------------------------------------------

// Deletes after the caller's confirmation; the active voice is reported gone before the refresh.
export async function deleteVoice(
  host: Pick<ActivationHost, "invoke" | "translate" | "onError" | "onSuccess" | "onVoiceSelected">,
  voice: VoiceEntry,
  activeId: string | null,
  refresh: () => Promise<void>,
  onLibraryChanged?: () => void,
): Promise<boolean> {
  try {
    await host.invoke("delete_rvc_voice", { id: voice.id });
    if (activeId === voice.id) host.onVoiceSelected(null, "", null);
    await refresh();
    onLibraryChanged?.();
    host.onSuccess(host.translate("voiceLibraryPanel.deleted"));
    return true;
  } catch (error) {
    host.onError(host.translate("voiceLibraryPanel.deleteFailed", { error: errorText(error) }));
    return false;
  }
}

// --- the create-voice dialog's errors ------------------------------------------------------------

export type ImportErrorKind = "name" | "unsupported" | "conversion" | "storage" | "duplicate" | "unknown";
export interface ImportError {
  kind: ImportErrorKind;
  message: string;
  action: "rename" | "choose_model" | "retry";
}

const IMPORT_ERROR_RULES: ReadonlyArray<[ReadonlyArray<string>, ImportErrorKind, ImportError["action"]]> = [
  [["VOICE_IMPORT_NAME_INVALID", "INVALID PRESET NAME"], "name", "rename"],
  [["VOICE_IMPORT_MODEL_INCOMPATIBLE", "UNSUPPORTED_RVC_GRAPH", "MODEL_INCOMPATIBLE"], "unsupported", "choose_model"],
  [["CONVERSION", "CONVERTER"], "conversion", "choose_model"],
  [
    ["VOICE_IMPORT_STORAGE_UNAVAILABLE", "VOICE_IMPORT_LIBRARY_SAVE_FAILED", "DISK_FULL", "FAILED TO COPY", "FAILED TO CREATE VOICE DIRECTORY"],
    "storage",
    "retry",
  ],
  [["DUPLICATE", "ALREADY EXISTS", "CONFLICT"], "duplicate", "rename"],
];

export function importErrorOf(error: unknown, translate: Translate): ImportError {
  const text = errorText(error).toUpperCase();
  const row = IMPORT_ERROR_RULES.find(([needles]) => needles.some((needle) => text.includes(needle)));
  const kind: ImportErrorKind = row ? row[1] : "unknown";
  return { kind, action: row ? row[2] : "retry", message: translate(`voiceLibraryPanel.importErrors.${kind}`) };
}

// The model file dialog's filters for each slot.
export const FILE_FILTERS = {
  model: { name: "Voice Models", extensions: ["onnx", "pth"] },
  index: { name: "Index Files", extensions: ["index"] },
  image: { name: "Images", extensions: ["png", "jpg", "jpeg", "webp", "gif"] },
} as const;

export const isPthPath = (path: string): boolean => path.toLowerCase().endsWith(".pth");

// Bytes as base64 text, built in pieces so large models do not overflow the argument list.
export function bytesToBase64(bytes: Uint8Array): string {
  let text = "";
  for (let offset = 0; offset < bytes.length; offset += 32_768) {
    text += String.fromCharCode(...bytes.subarray(offset, offset + 32_768));
  }
  return btoa(text);
}

export function base64ToBytes(text: string): Uint8Array {
  const comma = text.startsWith("data:") ? text.indexOf(",") + 1 : 0;
  const binary = atob(text.slice(comma));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// --- the catalogue guide ---------------------------------------------------------------------------

export const CATALOG_GUIDE_KEY = "kivo:vocarium-catalog-guide-dismissed";

export function catalogGuideDismissed(storage: Pick<Storage, "getItem"> | undefined): boolean {
  try {
    return storage?.getItem(CATALOG_GUIDE_KEY) === "1";
  } catch {
    return false;
  }
}

// --- the avatar crop ------------------------------------------------------------------------------

export interface CropRect {
  x: number;
  y: number;
  size: number;
}

// The starting crop: a centred square of 90 % of the displayed width (or height when smaller).
export function initialCrop(width: number, height: number): CropRect {
  const size = Math.round(Math.min(width * 0.9, height));
  return { x: Math.round((width - size) / 2), y: Math.round((height - size) / 2), size };
}

// The crop in the picture's own pixels, or null while the picture has not decoded.
export function naturalCrop(crop: CropRect | null, displayed: { width: number; height: number }, natural: { width: number; height: number }): CropRect | null {
  if (!crop || natural.width <= 0 || displayed.width <= 0) return null;
  const scale = natural.width / displayed.width;
  return { x: crop.x * scale, y: crop.y * scale, size: crop.size * scale };
}
