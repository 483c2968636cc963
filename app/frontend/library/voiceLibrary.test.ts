import { afterEach, describe, expect, it, vi } from "vitest";
import { clearDownloadFailure } from "../shell/downloadFailures";
import {
  activateVoice,
  type ActivationHost,
  base64ToBytes,
  bytesToBase64,
  catalogGuideDismissed,
  deleteVoice,
  importErrorOf,
  initialCrop,
  naturalCrop,
  prefetchVoices,
  type VoiceCache,
} from "./voiceLibrary";

const translate = (key: string, values?: Record<string, string>) => `${key}${values ? JSON.stringify(values) : ""}`;
const NOVA = { id: "nova", name: "Nova", pitchShift: 0 };

function host(script: Record<string, unknown | ((args?: Record<string, unknown>) => unknown)>, now = () => 0) {
  const calls: string[] = [];
  const errors: string[] = [];
  const successes: string[] = [];
  const events: Array<[string, Record<string, unknown> | undefined]> = [];
  const selected: unknown[] = [];
  const h: ActivationHost = {
    invoke: (async (name: string, args?: Record<string, unknown>) => {
      calls.push(name);
      const answer = script[name];
      const value = typeof answer === "function" ? (answer as (a?: Record<string, unknown>) => unknown)(args) : answer;
      if (value instanceof Error) throw value;
      return value;
    }) as ActivationHost["invoke"],
    translate,
    capture: (event, properties) => events.push([event, properties]),
    onError: (text) => errors.push(text),
    onSuccess: (text) => successes.push(text),
    onVoiceSelected: (voice) => selected.push(voice),
    setProgress: () => undefined,
    now,
  };
  return { h, calls, errors, successes, events, selected };
}

const READY = {
  get_status: { isModelLoaded: true },
  check_models_status: { ready: true },
  ensure_selected_pitch_model: null,
  activate_rvc_voice: { pitchShift: 3, modelPath: "/v/nova/model.onnx" },
  control_get_state: { ai: { engine: "rvc", id: "nova" }, bypass: false },
};

afterEach(() => clearDownloadFailure("core_models"));

describe("activating a voice", () => {
  it("does nothing for the active voice whose model is loaded", async () => {
    const run = host(READY);
    expect(await activateVoice(run.h, NOVA, { activeId: "nova", avatar: null })).toEqual({ kind: "unchanged" });
    expect(run.calls).toEqual(["get_status"]);
    expect(run.successes).toEqual([]);
  });

  it("activates and reports the returned pitch", async () => {
    const run = host(READY);
    expect(await activateVoice(run.h, NOVA, { activeId: null, avatar: "data:x" })).toEqual({ kind: "activated", pitchShift: 3, modelPath: "/v/nova/model.onnx" });
    expect(run.selected).toEqual([{ ...NOVA, pitchShift: 3 }]);
    expect(run.successes).toEqual(['voiceLibraryPanel.voiceActive{"name":"Nova"}']);
    // The AI switch is turned on before the control state is read.
    expect(run.calls.slice(-3)).toEqual(["activate_rvc_voice", "set_rvc_enabled", "control_get_state"]);
  });

  it.each([
    ["another voice", { ai: { engine: "rvc", id: "other" } }],
    ["bypass", { ai: { engine: "rvc", id: "nova" }, bypass: true }],
    ["another engine", { ai: { engine: "hyperlite", id: "nova" } }],
  ])("stays silent when the control state names %s afterwards", async (_name, control) => {
    const run = host({ ...READY, control_get_state: control });
    expect(await activateVoice(run.h, NOVA, { activeId: null, avatar: null })).toEqual({ kind: "superseded" });
    expect(run.successes).toEqual([]);
    expect(run.errors).toEqual([]);
    expect(run.selected).toEqual([]);
  });

  it("shows one toast and one event for two disk-full model downloads within 60 seconds", async () => {
    let clock = 1_000;
    const run = host(
      { ...READY, check_models_status: { ready: false, totalDownloadSize: 1 }, download_models: new Error("[DOWNLOAD_DISK_FULL] No space left") },
      () => clock,
    );
    await activateVoice(run.h, NOVA, { activeId: null, avatar: null });
    clock += 30_000;
    await activateVoice(run.h, NOVA, { activeId: null, avatar: null });
    expect(run.errors).toHaveLength(1);
    expect(run.events.filter(([event]) => event === "core_models_download_failed")).toHaveLength(1);
    expect(run.calls).not.toContain("activate_rvc_voice");
  });

  it("names the missing core model files and their folder when this build cannot download them", async () => {
    const sentence =
      "The AI engine files contentvec.onnx and rmvpe.onnx can't be downloaded: downloads are not set up in this build. " +
      "Place them in /home/u/.local/share/daze.marlquist.app/models (or in the folder KIVORVC_MODELS_DIR names).";
    const run = host({ ...READY, check_models_status: { ready: false, totalDownloadSize: 1 }, download_models: new Error(`[DOWNLOAD_NOT_SET_UP] ${sentence}`) });
    expect(await activateVoice(run.h, NOVA, { activeId: null, avatar: null })).toEqual({ kind: "failed" });
    expect(run.errors).toEqual([sentence]);
    expect(run.calls).not.toContain("activate_rvc_voice");
  });

  it("fails at once when the disk is known to be too small", async () => {
    const run = host({ ...READY, check_models_status: { ready: false, downloadCapacity: { sufficient: false, availableBytes: 10, requiredBytes: 900_000_000 } } });
    expect(await activateVoice(run.h, NOVA, { activeId: null, avatar: null })).toEqual({ kind: "failed" });
    expect(run.calls).not.toContain("download_models");
    expect(run.events[0]).toEqual(["core_models_download_failed", expect.objectContaining({ failure_code: "DOWNLOAD_DISK_FULL", source: "voice_library" })]);
  });

  it.each([
    ["a DXGI code without a GPU word", "session failed: 887A0004", "failed"],
    ["a GPU runtime failure", "rvc_session_create_failed: gpu_provider 887A0004", "gpu"],
    ["a plain failure", "model file missing", "failed"],
  ])("classifies %s", async (_name, text, kind) => {
    const run = host({ ...READY, activate_rvc_voice: new Error(text) });
    const outcome = await activateVoice(run.h, NOVA, { activeId: null, avatar: null });
    expect(outcome.kind).toBe(kind);
    if (kind === "gpu") {
      expect(outcome).toMatchObject({ failure: { code: "887A0004", stage: "rvc_session_creation" } });
      expect(run.events.map(([event]) => event)).toEqual(["gpu_provider_failed"]);
      expect(run.errors).toEqual([]);
    } else {
      expect(run.errors).toEqual([`voiceLibraryPanel.loadFailed${JSON.stringify({ error: text })}`]);
    }
  });
});

describe("deleting a voice", () => {
  it("reports the active voice gone before the list refreshes", async () => {
    const order: string[] = [];
    const run = host({ delete_rvc_voice: null });
    run.h.onVoiceSelected = (voice) => order.push(`selected ${voice === null ? "none" : "voice"}`);
    await deleteVoice(run.h, NOVA, "nova", async () => void order.push("refresh"), () => order.push("changed"));
    expect(order).toEqual(["selected none", "refresh", "changed"]);
    expect(run.successes).toEqual(["voiceLibraryPanel.deleted"]);
  });

  it("leaves the live voice alone when another voice goes, and reports a failure", async () => {
    const run = host({ delete_rvc_voice: null });
    await deleteVoice(run.h, NOVA, "other", async () => undefined);
    expect(run.selected).toEqual([]);
    const failing = host({ delete_rvc_voice: new Error("busy") });
    expect(await deleteVoice(failing.h, NOVA, null, async () => undefined)).toBe(false);
    expect(failing.errors).toEqual(['voiceLibraryPanel.deleteFailed{"error":"busy"}']);
  });
});

describe("create-voice errors", () => {
  it.each([
    ["VOICE_IMPORT_NAME_INVALID: bad", "name", "rename"],
    ["Invalid preset name", "name", "rename"],
    ["[UNSUPPORTED_RVC_GRAPH] no", "unsupported", "choose_model"],
    ["VOICE_IMPORT_CONVERSION_FAILED: No pickle file found in .pth archive", "conversion", "choose_model"],
    ["Failed to copy model", "storage", "retry"],
    ["[DOWNLOAD_DISK_FULL]", "storage", "retry"],
    ["voice already exists", "duplicate", "rename"],
    ["something else", "unknown", "retry"],
  ])("%s is %s with %s", (text, kind, action) => {
    expect(importErrorOf(new Error(text), translate)).toEqual({ kind, action, message: `voiceLibraryPanel.importErrors.${kind}` });
  });
});

describe("the avatar crop", () => {
  it("starts as a centred square of 90 % of the width", () => {
    expect(initialCrop(400, 300)).toEqual({ x: 50, y: 0, size: 300 });
    expect(initialCrop(200, 400)).toEqual({ x: 10, y: 110, size: 180 });
  });

  it("scales to the picture's pixels, and crops nothing before the picture has decoded", () => {
    const crop = { x: 10, y: 20, size: 100 };
    expect(naturalCrop(crop, { width: 200, height: 200 }, { width: 800, height: 800 })).toEqual({ x: 40, y: 80, size: 400 });
    expect(naturalCrop(crop, { width: 200, height: 200 }, { width: 0, height: 0 })).toBeNull();
    expect(naturalCrop(null, { width: 200, height: 200 }, { width: 800, height: 800 })).toBeNull();
  });
});

describe("shared voice cache and storage", () => {
  it("tries the prefetch again after a failure and loads avatars once", async () => {
    const cache: VoiceCache = { voices: null, avatars: new Map(), prefetch: null };
    let fail = true;
    const invoke = vi.fn(async (name: string) => {
      if (name === "list_rvc_voices") {
        if (fail) throw new Error("down");
        return [{ id: "a", name: "A", imagePath: "a.png" }, { id: "b", name: "B" }];
      }
      if (name === "get_voice_image_path") return "/v/a.png";
      if (name === "read_image_as_base64") return "data:image/png;base64,AA";
      return null;
    });
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(prefetchVoices(invoke as never, cache)).rejects.toThrow("down");
    await Promise.resolve();
    fail = false;
    expect(await prefetchVoices(invoke as never, cache)).toHaveLength(2);
    await prefetchVoices(invoke as never, cache);
    expect(invoke.mock.calls.filter(([name]) => name === "read_image_as_base64")).toHaveLength(1);
    expect(cache.avatars.get("a")).toBe("data:image/png;base64,AA");
    quiet.mockRestore();
  });

  it.each([
    ["1", true],
    ["0", false],
    [null, false],
  ])("the catalogue guide with %s stored is dismissed: %s", (stored, dismissed) => {
    expect(catalogGuideDismissed({ getItem: () => stored })).toBe(dismissed);
  });

  it("an unreadable store shows the guide", () => {
    expect(
      catalogGuideDismissed({
        getItem: () => {
          throw new Error("denied");
        },
      }),
    ).toBe(false);
  });

  it("base64 survives pieces larger than one chunk", () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) & 255);
    expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
  });
});
