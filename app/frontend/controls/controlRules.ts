// Control actions as the Controls tab and the shortcut buttons see them: which bindings name the
// same target, the general shortcut rows, and the window's one shared copy of the controls settings.

export type ControlAction = { action: string } & Record<string, unknown>;

export interface ControlBinding {
  shortcut: string;
  action: ControlAction;
}

export interface Combination {
  id: string;
  name: string;
  [key: string]: unknown;
}

export interface ControlSettings {
  version: number;
  combinations: Record<string, Combination>;
  bindings: Record<string, ControlBinding>;
}

export type VoiceKind = "dsp" | "rvc" | "hyperlite" | "combination";

export interface CatalogVoice {
  target: { kind: VoiceKind; id: string };
  name: string;
  available: boolean;
  reason?: string | null;
}

export interface ControlCatalog {
  voices: CatalogVoice[];
  sounds?: unknown[];
}

export const VOICE_KINDS: VoiceKind[] = ["dsp", "rvc", "hyperlite", "combination"];

const ALWAYS_SAME = new Set(["toggle_bypass", "toggle_monitor", "toggle_noise_suppression", "effects_off", "stop_sounds"]);

// The fields that tell two actions of one kind apart.
const DISTINGUISHING: Record<string, string[]> = {
  play_situation: ["id"],
  stop_situation: ["id"],
  play_sound: ["id"],
  stop_sound: ["id"],
  set_bypass: ["enabled"],
  set_monitor: ["enabled"],
  set_voice_volume: ["percent"],
  set_monitor_volume: ["percent"],
  adjust_voice_volume: ["delta"],
  adjust_monitor_volume: ["delta"],
  set_pitch_shift: ["semitones"],
  adjust_pitch_shift: ["delta"],
  set_formant_shift: ["hundredths"],
  adjust_formant_shift: ["delta_hundredths"],
  set_noise_suppression: ["enabled"],
  set_macro: ["macro", "percent"],
  adjust_macro: ["macro", "delta"],
};

// True when binding `a` would replace a binding of `b`.
export function sameBindingTarget(a: ControlAction, b: ControlAction): boolean {
  if (a.action !== b.action) return false;
  if (ALWAYS_SAME.has(a.action)) return true;
  if (a.action === "select_voice") {
    const ta = (a.target ?? {}) as { kind?: unknown; id?: unknown };
    const tb = (b.target ?? {}) as { kind?: unknown; id?: unknown };
    return ta.kind === tb.kind && ta.id === tb.id;
  }
  if (a.action === "ai_off") return Boolean(a.free_memory) === Boolean(b.free_memory);
  const fields = DISTINGUISHING[a.action];
  if (!fields) return false;
  return fields.every((field) => a[field] === b[field]);
}

export function findBinding(settings: ControlSettings | null, action: ControlAction): { id: string; binding: ControlBinding } | null {
  if (!settings) return null;
  for (const [id, binding] of Object.entries(settings.bindings ?? {})) {
    if (binding && binding.action && sameBindingTarget(binding.action, action)) return { id, binding };
  }
  return null;
}

export const GENERAL_SHORTCUTS: Array<{ key: string; action: ControlAction }> = [
  { key: "toggleVoice", action: { action: "toggle_bypass" } },
  { key: "voiceOn", action: { action: "set_bypass", enabled: false } },
  { key: "voiceOff", action: { action: "set_bypass", enabled: true } },
  { key: "toggleMonitor", action: { action: "toggle_monitor" } },
  { key: "monitorOn", action: { action: "set_monitor", enabled: true } },
  { key: "monitorOff", action: { action: "set_monitor", enabled: false } },
  { key: "stopSounds", action: { action: "stop_sounds" } },
  { key: "volumeUp", action: { action: "adjust_voice_volume", delta: 10 } },
  { key: "volumeDown", action: { action: "adjust_voice_volume", delta: -10 } },
  { key: "macro1Up", action: { action: "adjust_macro", macro: "1", delta: 10 } },
  { key: "macro1Down", action: { action: "adjust_macro", macro: "1", delta: -10 } },
  { key: "macro2Up", action: { action: "adjust_macro", macro: "2", delta: 10 } },
  { key: "macro2Down", action: { action: "adjust_macro", macro: "2", delta: -10 } },
];

export const PERMISSION_KEYS: Record<string, string> = {
  catalog_read: "controls.permissionCatalog",
  state_read: "controls.permissionState",
  soundboard_control: "controls.permissionSounds",
  monitor_control: "controls.permissionMonitor",
  voice_control: "controls.permissionVoices",
};

export function groupVoices(catalog: ControlCatalog | null): Array<{ kind: VoiceKind; voices: CatalogVoice[] }> {
  const voices = catalog?.voices ?? [];
  return VOICE_KINDS.map((kind) => ({ kind, voices: voices.filter((voice) => voice.target?.kind === kind) })).filter(
    (group) => group.voices.length > 0,
  );
}

export function normaliseSettings(raw: unknown): ControlSettings {
  const value = (raw ?? {}) as Partial<ControlSettings>;
  return {
    version: typeof value.version === "number" ? value.version : 1,
    combinations: value.combinations && typeof value.combinations === "object" ? value.combinations : {},
    bindings: value.bindings && typeof value.bindings === "object" ? value.bindings : {},
  };
}

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

// The window's one copy of the controls settings. A read while another runs shares its answer;
// every subscriber hears each new copy.
export class SharedControlSettings {
  private value: ControlSettings | null = null;
  private reading: Promise<ControlSettings> | null = null;
  private readonly listeners = new Set<(settings: ControlSettings) => void>();

  constructor(private readonly invoke: Invoke) {}

  get current(): ControlSettings | null {
    return this.value;
  }

  read(): Promise<ControlSettings> {
    if (this.reading) return this.reading;
    const reading = this.invoke("control_get_settings")
      .then((raw) => {
        const settings = normaliseSettings(raw);
        this.value = settings;
        for (const listener of this.listeners) listener(settings);
        return settings;
      })
      .finally(() => {
        if (this.reading === reading) this.reading = null;
      });
    this.reading = reading;
    return reading;
  }

  subscribe(listener: (settings: ControlSettings) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Binds `shortcut` to `action`, replacing the binding of the same target; null removes it.
  async bind(action: ControlAction, shortcut: string | null, newId: () => string = randomId): Promise<ControlSettings> {
    const settings = await this.read();
    const existing = findBinding(settings, action);
    if (shortcut === null) {
      if (existing) await this.invoke("control_set_binding", { id: existing.id, binding: null });
    } else {
      await this.invoke("control_set_binding", { id: existing?.id ?? newId(), binding: { shortcut, action } });
    }
    return this.read();
  }
}

function randomId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `binding-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

let shared: SharedControlSettings | null = null;

export function sharedControlSettings(invoke: Invoke): SharedControlSettings {
  shared ??= new SharedControlSettings(invoke);
  return shared;
}

export function forgetSharedControlSettingsForTesting(): void {
  shared = null;
}
