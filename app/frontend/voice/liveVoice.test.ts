import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { classifyAudioFailure } from "./audioRecovery";
import { NO_BANNER, bannerAfterEvent, bannerBody, dismissBanner } from "./conversionBanner";
import { type CableInventory, type LiveVoiceState, EMPTY_INVENTORY, LiveVoice } from "./liveVoice";
import { PermissionWatch } from "./permissionWatch";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

interface Toast {
  type: string;
  message: string;
  actionLabel?: string;
  action?: () => void;
  duration?: number;
}

// A live voice over a scripted native side: each command answers from a queue (the last answer
// repeats), a thrown Error rejects, an unscripted command is "not found" as on a native side
// that does not bind it yet.
function scripted(script: Record<string, Answer[]>, initial: Partial<LiveVoiceState> = {}) {
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  const toasts: Toast[] = [];
  const sounds: string[] = [];
  const dismissed: string[] = [];
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    const queue = script[name];
    if (!queue) throw new Error(`Command ${name} not found`);
    const next = queue.length > 1 ? queue.shift() : queue[0];
    const value = typeof next === "function" ? (next as (a: Record<string, unknown>) => unknown)(args) : next;
    if (value instanceof Error) throw value;
    return value;
  };
  const add = (toast: Toast) => {
    toasts.push(toast);
    return String(toasts.length);
  };
  const voice = new LiveVoice(
    {
      invoke,
      toasts: {
        showError: (message, action, actionLabel, duration) => add({ type: "error", message, action, actionLabel, duration }),
        showSuccess: (message) => add({ type: "success", message }),
        showWarning: (message, duration) => add({ type: "warning", message, duration }),
        addToast: (input) => add(input),
        dismissToast: (id) => dismissed.push(id),
      },
      translate: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
      playSound: (cue) => sounds.push(cue),
      openSettings: (tab) => sounds.push(`settings:${tab}`),
      log: () => {},
    },
    initial,
  );
  const named = (name: string) => calls.filter((call) => call.name === name).map((call) => call.args as Record<string, any>);
  return { voice, calls, toasts, sounds, dismissed, named };
}

const busy = () => new Error("[AUDIO_ROUTE_BUSY] Kivo is still changing the audio route.");

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("toggle listening", () => {
  it("resumes a stopped engine, and a degraded start still goes live with the cable warning", async () => {
    const { voice, toasts, named } = scripted({
      get_status: [{ isRunning: false }],
      start_audio_passthrough: ["[AUDIO_PRIMARY_OUTPUT_DEGRADED][AUDIO_ROUTE_ROLE=primary_output] The cable output did not open."],
      set_passthrough: [null],
      record_startup_milestone: [null],
    });
    await voice.toggleListening();
    expect(named("set_passthrough")).toEqual([{ enabled: false }]);
    expect(voice.state.listening).toBe(true);
    expect(named("record_startup_milestone")).toEqual([{ milestone: "audio_degraded" }]);
    expect(toasts).toHaveLength(1);
    expect(toasts[0].message).toContain("liveVoice.degraded");
    expect(toasts[0].actionLabel).toBe("crashBoundary.tryAgain");
    expect(toasts[0].duration).toBe(0);
  });

  it("pauses a live voice with the bypass on", async () => {
    const { voice, named, sounds } = scripted({ set_passthrough: [null] }, { listening: true });
    await voice.toggleListening();
    expect(named("set_passthrough")).toEqual([{ enabled: true }]);
    expect(voice.state.listening).toBe(false);
    expect(sounds).toEqual(["voiceOff"]);
  });

  it.each([
    { name: "three busy answers then success", answers: [busy(), busy(), busy(), "started"], toasts: 0, live: true },
    { name: "four busy answers", answers: [busy(), busy(), busy(), busy()], toasts: 1, live: false },
  ])("$name: $toasts toast", async ({ answers, toasts: count, live }) => {
    const { voice, toasts, named } = scripted({ get_status: [{ isRunning: false }], start_audio_passthrough: answers, set_passthrough: [null] });
    const done = voice.toggleListening();
    await vi.advanceTimersByTimeAsync(3_300);
    await done;
    expect(named("start_audio_passthrough")).toHaveLength(4);
    expect(toasts).toHaveLength(count);
    expect(voice.state.listening).toBe(live);
  });

  it("fails with the start timeout text after 20 s", async () => {
    const { voice, toasts } = scripted({ get_status: [{ isRunning: false }], start_audio_passthrough: [() => new Promise(() => {})] });
    const done = voice.toggleListening();
    await vi.advanceTimersByTimeAsync(20_000);
    await done;
    expect(toasts.map((toast) => toast.message)).toEqual(['error.toggleFailed {"error":"AUDIO_START_TIMEOUT"}']);
  });
});

describe("effects", () => {
  it.each([
    { name: "with an AI voice on, the voice stays live", ai: true, bypass: false },
    { name: "without an AI voice, the voice pauses", ai: false, bypass: true },
  ])("removing the effect $name", async ({ ai, bypass }) => {
    const { voice, named } = scripted(
      { get_rvc_enabled: [ai], set_dsp_enabled: [null], set_passthrough: [null], persist_settings: [null] },
      { listening: true, effectId: "robot", effectName: "Robot" },
    );
    expect(await voice.selectEffect(null)).toBe(true);
    expect(named("set_passthrough")).toEqual([{ enabled: bypass }]);
    expect(voice.state).toMatchObject({ listening: ai, effectId: null, effectName: null });
    expect(named("persist_settings")[0].updates).toEqual([
      { key: "voice.active_voice_preset", value: null },
      { key: "voice.active_voice_preset_id", value: null },
      { key: "voice.dsp_enabled", value: false },
    ]);
  });

  it("applies an effect, going live and saving the choice; a missing command is shown", async () => {
    const { voice, named, toasts } = scripted({ apply_dsp_preset: ["Robot"], persist_settings: [null] });
    expect(await voice.selectEffect({ id: "robot", name: "Robot" })).toBe(true);
    expect(voice.state).toMatchObject({ listening: true, effectId: "robot", effectName: "Robot" });
    expect(named("persist_settings")[0].updates[1]).toEqual({ key: "voice.active_voice_preset_id", value: "robot" });
    const other = scripted({});
    expect(await other.voice.selectEffect({ id: "x", name: "X" })).toBe(false);
    expect(other.toasts[0].message).toContain("Command apply_dsp_preset not found");
    expect(toasts).toHaveLength(0);
  });
});

// The screens render again for every new snapshot; a poll that reads what the page already
// shows must not make one.
describe("status poll and control state", () => {
  const status = { isRunning: true, isModelLoaded: false, pitchShift: 0, blockSizeMs: 500, monitorRoute: { revision: "3", phase: "disabled" } };
  const snapshot = { audioRunning: true, bypass: true, dspId: "banana", dspName: "Banana", dspEnabled: true, voiceVolume: 100, pitchShift: 0 };
  it.each<{ name: string; read: (voice: LiveVoice) => Promise<void>; script: Record<string, Answer[]> }>([
    { name: "the same status again", read: (voice) => voice.pollStatus(), script: { get_status: [status, { ...status, monitorRoute: { ...status.monitorRoute } }] } },
    { name: "the same control snapshot again", read: async (voice) => voice.applyControlSnapshot({ ...snapshot }), script: {} },
  ])("$name leaves the snapshot as it is", async ({ read, script }) => {
    const { voice } = scripted(script);
    await read(voice);
    const shown = voice.state;
    let renders = 0;
    voice.subscribe(() => (renders += 1));
    await read(voice);
    await read(voice);
    expect(renders).toBe(0);
    expect(voice.state).toBe(shown);
  });

  it("passes on a status that changed", async () => {
    const { voice } = scripted({ get_status: [{ ...status, isRunning: false }, status] });
    await voice.pollStatus();
    let renders = 0;
    voice.subscribe(() => (renders += 1));
    await voice.pollStatus();
    expect(renders).toBe(1);
    expect(voice.state.engine.isRunning).toBe(true);
  });
});

describe("Hear Yourself", () => {
  const failedStatus = (revision: string, code: string) => ({
    revision,
    phase: "failed" as const,
    failureCode: code,
    configuredDevice: "Kivo Test Headphones",
    activeEnabled: false,
  });

  it("shows one toast for the user's own failed command", async () => {
    const { voice, toasts } = scripted({
      set_monitor_route: [new Error("[MONITOR_DEVICE_NOT_FOUND] The headphones are gone.")],
      get_monitor_route_status: [failedStatus("5", "MONITOR_DEVICE_NOT_FOUND")],
    });
    expect(await voice.setMonitor("Kivo Test Headphones", true)).toBe(false);
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ actionLabel: "errorToast.chooseHeadphones", duration: 10_000 });
  });

  it("reports a route that failed by itself once per revision and code", () => {
    const { voice, toasts } = scripted({});
    voice.monitor.offer(failedStatus("7", "MONITOR_STREAM_FAILED"));
    voice.monitor.offer(failedStatus("7", "MONITOR_STREAM_FAILED"));
    expect(toasts).toHaveLength(1);
    expect(toasts[0].message).toContain("MONITOR_STREAM_FAILED");
  });

  it("orders 20-digit revisions exactly", () => {
    const { voice } = scripted({});
    const active = (revision: string, device: string) => ({
      revision,
      phase: "active" as const,
      activeEnabled: true,
      configuredDevice: device,
      activeDevice: device,
    });
    expect(voice.monitor.offer(active("12345678901234567891", "B"))).toBe(true);
    expect(voice.monitor.offer(active("12345678901234567890", "A"))).toBe(false);
    expect(voice.state).toMatchObject({ monitorDevice: "B", monitorPlaying: true });
  });

  it("asks for Open Settings and keeps the toast when the microphone side could not start", async () => {
    const { voice, toasts } = scripted({
      set_monitor_route: [new Error("[MONITOR_AUDIO_START_FAILED] x")],
      get_monitor_route_status: [{ revision: "1", phase: "disabled" }],
    });
    await voice.setMonitor("Kivo Test Headphones", true);
    expect(toasts[0]).toMatchObject({ actionLabel: "errorToast.openSettings", duration: 0 });
  });
});

describe("pitch", () => {
  it("saves the latest value 300 ms after the last change", async () => {
    const { voice, named } = scripted({ set_pitch_shift: [null], save_pitch_shift: [null] });
    await voice.changePitch(2);
    await vi.advanceTimersByTimeAsync(200);
    await voice.changePitch(5);
    await vi.advanceTimersByTimeAsync(299);
    expect(named("save_pitch_shift")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(named("save_pitch_shift")).toEqual([{ semitones: 5 }]);
  });

  it.each([
    { name: "a busy voice", error: "[VOICE_ACTIVATION_BUSY] x", toasts: 0 },
    { name: "a locked file", error: "[PITCH_NOT_SAVED:sharing_violation] x", toasts: 1 },
  ])("a save failing for $name shows $toasts toast", async ({ error, toasts: count }) => {
    const { voice, toasts } = scripted({ set_pitch_shift: [null], save_pitch_shift: [new Error(error)] });
    await voice.changePitch(1);
    await voice.flushPitchSave();
    expect(toasts).toHaveLength(count);
    if (count) expect(toasts[0]).toMatchObject({ type: "warning", message: "toast.pitchNotSaved", duration: 8_000 });
  });

  it("keeps the value but saves nothing when setting it fails", async () => {
    const { voice, named } = scripted({ set_pitch_shift: [new Error("[VOICE_ACTIVATION_BUSY] x")] });
    await voice.changePitch(4);
    await vi.advanceTimersByTimeAsync(400);
    expect(voice.state.settings.pitchShift).toBe(4);
    expect(named("save_pitch_shift")).toEqual([]);
  });
});

// The test server's lists: a microphone the rules pick (the remap source), the headphones.
const testServerDevices = [
  [
    { name: "Monitor of Kivo Test Mic", is_default: false, stableId: "kivo_test_mic.monitor" },
    { name: "Yeti Stereo Microphone", is_default: true, stableId: "yeti_mic" },
  ],
  [
    { name: "Kivo Test Sink", is_default: true, stableId: "kivo_test_sink" },
    { name: "Kivo Test Headphones", is_default: false, stableId: "kivo_test_headphones" },
  ],
];

const readyCable: CableInventory = {
  ...EMPTY_INVENTORY,
  platform: "linux",
  overallStatus: "ready_selected",
  candidates: [
    {
      providerId: "linux_kivo_daze_sink",
      providerName: "Kivo Daze virtual microphone",
      instanceKey: "kivo_daze_sink",
      status: "ready_selected",
      selected: true,
      renderEndpoint: { id: "kivo_daze_sink", name: "Kivo Daze Sink" },
      captureEndpoint: { id: "kivo_daze_mic", name: "Kivo Daze Microphone" },
    },
  ],
};

function startupScript(overrides: Record<string, Answer[]> = {}): Record<string, Answer[]> {
  return {
    record_startup_milestone: [null],
    refresh_audio_devices: [testServerDevices],
    get_virtual_cable_inventory: [readyCable],
    refresh_virtual_cable_inventory: [readyCable],
    load_app_config: [{ audio: {}, voice: {} }],
    repair_voice_images: [null],
    persist_settings: [null],
    set_audio_devices: [null],
    set_monitor_route: [(args: Record<string, unknown>) => ({ revision: "1", phase: "disabled", configuredDevice: args.device })],
    start_audio_passthrough: ["Audio started"],
    ...overrides,
  };
}

describe("start-up routine", () => {
  it("opens the microphone the rules pick and prepares Hear Yourself on the headphones", async () => {
    const { voice, named } = scripted(startupScript());
    await voice.runStartup({ automaticStart: false, safeMode: false });
    expect(named("set_audio_devices")).toEqual([{ inputDevice: "Yeti Stereo Microphone", outputDevice: "Kivo Daze Sink" }]);
    expect(named("set_monitor_route")).toEqual([{ device: "Kivo Test Headphones", deviceId: "kivo_test_headphones", enabled: false }]);
    expect(named("record_startup_milestone").map((m) => m.milestone)).toEqual(["audio_init_started", "audio_ready"]);
    expect(named("persist_settings")[0].updates[0]).toEqual({ key: "audio.device_preferences_version", value: 1 });
    expect(voice.state.audioReady).toBe(true);
  });

  // The stored route names the microphone a companion set with update_settings; the window's own
  // preference keys are empty or name a device that is gone.
  it.each([
    {
      name: "a route set without the preference keys",
      audio: { input_device: "Monitor of Kivo Test Mic", device_preferences_version: 1 },
      devices: testServerDevices,
      want: "Monitor of Kivo Test Mic",
    },
    {
      name: "a preference for a device that is gone",
      audio: { input_device: "Monitor of Kivo Test Mic", preferred_input_device: "Gone Mic", device_preferences_version: 1 },
      devices: testServerDevices,
      want: "Monitor of Kivo Test Mic",
    },
    {
      name: "a preference for a device that is here",
      audio: { input_device: "Monitor of Kivo Test Mic", preferred_input_device: "Yeti Stereo Microphone", device_preferences_version: 1 },
      devices: testServerDevices,
      want: "Yeti Stereo Microphone",
    },
    {
      name: "a route whose device is missing, with no microphone to choose",
      audio: { input_device: "Unplugged Mic", device_preferences_version: 1 },
      devices: [[], testServerDevices[1]],
      want: "Unplugged Mic",
    },
  ])("keeps the stored microphone route for $name", async ({ audio, devices, want }) => {
    const { voice, named } = scripted(startupScript({ refresh_audio_devices: [devices], load_app_config: [{ audio, voice: {} }] }));
    await voice.runStartup({ automaticStart: true, safeMode: false });
    expect(named("set_audio_devices")).toEqual([{ inputDevice: want, outputDevice: "Kivo Daze Sink" }]);
    expect(voice.state.settings.inputDevice).toBe(want);
  });

  it.each([
    { name: "a sign-in start", context: { automaticStart: true, safeMode: false } },
    { name: "safe mode", context: { automaticStart: false, safeMode: true } },
  ])("$name opens the devices but leaves the audio off", async ({ context }) => {
    const { voice, named } = scripted(startupScript());
    await voice.runStartup(context);
    expect(named("set_audio_devices")).toHaveLength(1);
    expect(named("start_audio_passthrough")).toEqual([]);
    expect(voice.state.audioReady).toBe(true);
  });

  it("reads a stored pitch range of 30 as 12 and clamps a saved pitch of 20 to it", async () => {
    const { voice } = scripted(startupScript({ load_app_config: [{ audio: { pitch_shift: 20 }, voice: { pitch_range_max: 30 } }] }));
    await voice.runStartup({ automaticStart: true, safeMode: false });
    expect(voice.state.pitchRange).toBe(12);
    expect(voice.state.settings.pitchShift).toBe(12);
  });

  it("keeps a missing saved cable's output and sends no device command", async () => {
    const { voice, named } = scripted(
      startupScript({
        get_virtual_cable_inventory: [EMPTY_INVENTORY],
        load_app_config: [{ audio: { output_device: "Old Cable", virtual_cable_provider: "vb_audio_cable", device_preferences_version: 1 } }],
      }),
    );
    await voice.runStartup({ automaticStart: false, safeMode: false });
    expect(named("set_audio_devices")).toEqual([]);
    expect(voice.state.settings.outputDevice).toBe("Old Cable");
    expect(named("set_monitor_route")).toHaveLength(1);
  });

  it("offers Try Again after a start failure, then Open Settings when the retry fails too", async () => {
    const failure = new Error("[AUDIO_DEVICE_TIMEOUT] Your audio devices took too long to respond.");
    const { voice, toasts, sounds } = scripted(startupScript({ start_audio_passthrough: [failure] }));
    await voice.runStartup({ automaticStart: false, safeMode: false });
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ message: 'audioRecovery.timeout {"device":"audioRecovery.device.unknown"}', actionLabel: "crashBoundary.tryAgain" });
    toasts[0].action?.();
    await vi.advanceTimersByTimeAsync(0);
    await voice.startupPromise;
    expect(toasts).toHaveLength(2);
    expect(toasts[1].actionLabel).toBe("errorToast.openSettings");
    toasts[1].action?.();
    expect(sounds).toContain("settings:audio");
    expect(voice.state.deviceError).toContain("audioRecovery.timeout");
  });

  // The start-up found no microphone it takes (the only source a remap source); the session
  // starts later on the microphone the user picks, or from Hear Yourself or a reconnect.
  describe("a later start after a failed one", () => {
    const noInput = new Error("Failed to start audio: [AUDIO_ROUTE_ROLE=input] No input device available");
    const remapOnly = [[{ name: "Noise Filter Source", is_default: true, stableId: "noise_filter.remap" }], testServerDevices[1]];
    const failedStart = async (rebuilt: unknown) => {
      const run = scripted(
        startupScript({
          refresh_audio_devices: [remapOnly, testServerDevices],
          start_audio_passthrough: [noInput],
          rebuild_audio_route: [rebuilt],
        }),
      );
      await run.voice.runStartup({ automaticStart: false, safeMode: false });
      expect(run.voice.state).toMatchObject({ audioReady: false, deviceError: expect.any(String) });
      expect(run.toasts[0].actionLabel).toBe("crashBoundary.tryAgain");
      return run;
    };

    it("starts the session on the microphone chosen next, and the audio is ready without Try Again", async () => {
      const { voice, named, dismissed } = await failedStart({ inputDevice: "Yeti Stereo Microphone", outputDevice: "Kivo Daze Sink", audioRunning: true });
      const seen: Array<{ ready: boolean; input: string | null }> = [];
      voice.subscribe(() => seen.push({ ready: voice.state.audioReady, input: voice.state.settings.inputDevice }));
      // The engine's event comes while the route command is still being answered.
      const changing = voice.changeInput("Yeti Stereo Microphone");
      voice.audioStarted();
      expect(await changing).toBe(true);
      expect(named("rebuild_audio_route")).toEqual([{ inputDevice: "Yeti Stereo Microphone", outputDevice: "Kivo Daze Sink", ensureRunning: true }]);
      expect(voice.state).toMatchObject({ audioReady: true, deviceError: null });
      expect(dismissed).toEqual(["1"]);
      // Ready only with the chosen microphone in the settings.
      expect(seen.filter((state) => state.ready).every((state) => state.input === "Yeti Stereo Microphone")).toBe(true);
    });

    it("follows the engine's start from elsewhere", async () => {
      const { voice, dismissed } = await failedStart(null);
      voice.audioStarted();
      expect(voice.state).toMatchObject({ audioReady: true, deviceError: null });
      expect(dismissed).toEqual(["1"]);
    });

    it("keeps the failure when the chosen microphone's route did not start the audio", async () => {
      const { voice, dismissed } = await failedStart({ inputDevice: "Yeti Stereo Microphone", audioRunning: false });
      expect(await voice.changeInput("Yeti Stereo Microphone")).toBe(true);
      expect(voice.state).toMatchObject({ audioReady: false, deviceError: expect.any(String) });
      expect(dismissed).toEqual([]);
    });

    it("leaves a running session's route change alone and a start-up in progress to its own steps", async () => {
      const { voice, named } = scripted(startupScript({ rebuild_audio_route: [{ inputDevice: "Yeti Stereo Microphone", audioRunning: true }] }));
      const starting = voice.runStartup({ automaticStart: false, safeMode: false });
      voice.audioStarted();
      expect(voice.state.audioReady).toBe(false);
      await starting;
      expect(voice.state.audioReady).toBe(true);
      await voice.changeInput("Yeti Stereo Microphone");
      expect(named("rebuild_audio_route")[0]).not.toHaveProperty("ensureRunning");
    });
  });

  it("restores the last effect by name when its id no longer applies", async () => {
    const config = { audio: { device_preferences_version: 1 }, voice: { active_voice_preset_id: "gone", active_voice_preset: "Robot" } };
    const { voice, named } = scripted(
      startupScript({
        load_app_config: [config],
        apply_dsp_preset: [new Error("[PRESET_NOT_FOUND] x")],
        apply_voice: [null],
        resolve_dsp_preset_id: ["robot-2"],
      }),
    );
    await voice.runStartup({ automaticStart: false, safeMode: false });
    expect(named("apply_voice")).toEqual([{ name: "Robot" }]);
    expect(voice.state).toMatchObject({ effectName: "Robot", effectId: "robot-2", listening: true });
  });
});

it.each([
  ["[AUDIO_DEVICE_TIMEOUT] x", "timeout"],
  ["Device open failed (0x8889000A)", "device_in_use"],
  ["Something odd", "other"],
  ["[AUDIO_ROUTE_BUSY] x", "route_busy"],
  ["[AUDIO_OUTPUT_NOT_FOUND][AUDIO_ROUTE_ROLE=primary_output] x", "device_missing"],
  ["Permission denied", "permission_denied"],
])("classifies %s as %s", (text, category) => {
  expect(classifyAudioFailure(text).category).toBe(category);
});

it("names the role of an annotated failure", () => {
  expect(classifyAudioFailure("[AUDIO_OUTPUT_NOT_FOUND][AUDIO_ROUTE_ROLE=monitor] x").role).toBe("monitor");
});

describe("conversion error banner", () => {
  it("stays dismissed until a later event suggests CPU mode", () => {
    let state = bannerAfterEvent(NO_BANNER, { failureCode: "WORKER_TIMEOUT", consecutiveErrors: 1 });
    state = dismissBanner(state);
    state = bannerAfterEvent(state, { failureCode: "WORKER_TIMEOUT", consecutiveErrors: 2 });
    expect(state.dismissed).toBe(true);
    state = bannerAfterEvent(state, { failureCode: "WORKER_EXITED", consecutiveErrors: 3, suggestCpuMode: true });
    expect(state.dismissed).toBe(false);
    state = bannerAfterEvent(dismissBanner(state), { failureCode: "WORKER_EXITED", suggestCpuMode: true });
    expect(state.dismissed).toBe(true);
  });

  it("counts consecutive failures only when more than one", () => {
    const t = (key: string, values?: Record<string, string>) => (values ? `${key}(${values.n})` : key);
    expect(bannerBody({ failureCode: "WORKER_TIMEOUT", consecutiveErrors: 1 }, t)).toBe("conversionError.timeout conversionError.muted");
    expect(bannerBody({ failureCode: "NEW_CODE", consecutiveErrors: 4 }, t)).toBe("conversionError.interrupted conversionError.muted conversionError.count(4)");
  });
});

describe("microphone permission watch", () => {
  function watch(reports: Array<{ canAccess: boolean } | Error>) {
    let now = 0;
    const delivered: boolean[] = [];
    const failures: unknown[] = [];
    let checks = 0;
    const w = new PermissionWatch({
      check: async () => {
        const next = reports[Math.min(checks++, reports.length - 1)];
        if (next instanceof Error) throw next;
        return { ...next, isDenied: !next.canAccess, helpMessage: "Allow it." };
      },
      deliver: (report) => delivered.push(report.canAccess),
      failed: (error) => failures.push(error),
      now: () => now,
    });
    return { w, delivered, failures, checks: () => checks, advance: (ms: number) => (now += ms) };
  }

  it("checks once when access is granted at once", async () => {
    const { w, checks } = watch([{ canAccess: true }]);
    await w.poll();
    await w.poll();
    expect(checks()).toBe(1);
  });

  it("stops after two minutes without access until the window is focused again", async () => {
    const { w, checks, advance, delivered } = watch([{ canAccess: false }, { canAccess: false }, { canAccess: true }]);
    await w.poll();
    advance(120_001);
    await w.poll();
    expect(checks()).toBe(1);
    await w.recheck();
    expect(checks()).toBe(2);
    await w.poll();
    expect(delivered).toEqual([false, false, true]);
  });

  it("ends polling after a failed check and reports it once", async () => {
    const { w, failures, checks } = watch([new Error("Command check_microphone_permission not found")]);
    await w.poll();
    await w.poll();
    expect(failures).toHaveLength(1);
    expect(checks()).toBe(1);
  });
});
