// What the GPU / Acceleration card shows: the adapter list with its marks, and the choice that is
// shown for the configured adapter. Pure.

export interface GpuInfo {
  activeBackend?: string | null;
  compiledBackend?: string | null;
  capabilities?: string[];
}

export interface GpuAdapter {
  deviceId: number;
  name: string;
  vramMb?: number | null;
  isSoftware?: boolean;
  isVirtual?: boolean;
}

export interface GpuCompatibility {
  status?: string;
  selectedAdapterName?: string | null;
  configuredDeviceId?: number | null;
  selectedDeviceId?: number | null;
  adapters?: Array<{ deviceId: number; status?: string }>;
}

export const AUTO_ADAPTER = "auto";
export const MISSING_ADAPTER = "-1";

export interface AdapterOption {
  value: string;
  label: string;
  disabled?: boolean;
}

// The value shown by the adapter selector: automatic, the selected adapter, or the missing mark.
export function adapterChoice(compatibility: GpuCompatibility | null): string {
  if (!compatibility || compatibility.configuredDeviceId === null || compatibility.configuredDeviceId === undefined) return AUTO_ADAPTER;
  const selected = compatibility.selectedDeviceId;
  return typeof selected === "number" ? String(selected) : MISSING_ADAPTER;
}

export function adapterOptions(
  adapters: readonly GpuAdapter[],
  compatibility: GpuCompatibility | null,
  texts: { auto: (name: string) => string; bestCompatible: string; unavailable: string },
): AdapterOption[] {
  const firstReal = adapters.find((adapter) => !adapter.isSoftware && !adapter.isVirtual);
  const autoName = compatibility?.selectedAdapterName || firstReal?.name || texts.bestCompatible;
  const options: AdapterOption[] = [{ value: AUTO_ADAPTER, label: texts.auto(autoName) }];
  if (adapterChoice(compatibility) === MISSING_ADAPTER) options.push({ value: MISSING_ADAPTER, label: texts.unavailable, disabled: true });
  for (const adapter of adapters) {
    const status = compatibility?.adapters?.find((entry) => entry.deviceId === adapter.deviceId)?.status;
    const mark = status === "provider_ready" ? "✓ " : status === "failed" || adapter.isVirtual || adapter.isSoftware ? "⚠ " : "";
    const memory = adapter.vramMb && adapter.vramMb > 0 ? ` (${Math.round(adapter.vramMb / 1024)} GB)` : "";
    options.push({ value: String(adapter.deviceId), label: `${mark}${adapter.name}${memory}` });
  }
  return options;
}

// The preference the card shows: what will run. A stored GPU preference on a computer without an
// NVIDIA adapter runs on the CPU (the base runtime's backend; the GPU path is CUDA), so the card
// shows the CPU. Before the adapters are read (null) it shows the stored value.
export function shownGpuPreference(stored: "gpu" | "cpu", adapters: readonly GpuAdapter[] | null): "gpu" | "cpu" {
  if (stored === "cpu" || adapters === null) return stored;
  const nvidia = adapters.some(
    (adapter) => !adapter.isSoftware && !adapter.isVirtual && /\b(nvidia|geforce|quadro|tesla)\b|\brtx\b/i.test(adapter.name),
  );
  return nvidia ? "gpu" : "cpu";
}

// The backend the "GPU (…)" option names: the selected runtime's GPU backend, else this edition's
// GPU path, CUDA through the optional NVIDIA runtime (the base runtime's own backend is the CPU,
// which the other option names).
export function gpuOptionBackend(info: GpuInfo | null): string {
  const compiled = info?.compiledBackend?.trim();
  return compiled && compiled.toUpperCase() !== "CPU" ? compiled : "CUDA";
}

// The capabilities line: the selected runtime's providers besides the CPU, or the CPU alone.
export function capabilitiesText(info: GpuInfo | null, cpu: string): string {
  const providers = (info?.capabilities ?? []).filter((name) => name.trim() !== "" && name.toUpperCase() !== "CPU");
  return providers.length > 0 ? providers.join(", ") : cpu;
}
