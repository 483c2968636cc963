// Whether a voice load failure came from the GPU runtime, and which kind: the stage it failed in,
// a stable code for analytics and support, and the catalogue keys of the title and message the
// recovery card shows. Pure.

export type GpuFailureStage =
  | "contentvec_inference"
  | "model_warmup"
  | "rvc_session_creation"
  | "contentvec_session_creation"
  | "pitch_session_creation"
  | "provider_registration"
  | "runtime_initialization";

export interface GpuFailure {
  kind: string;
  stage: GpuFailureStage;
  code: string;
  titleKey: string;
  messageKey: string;
  technicalDetails: string;
}

const GPU_WORDS = ["directml", "execution provider", "dml_provider_factory", "dxgi", "gpu_provider", "gpu_runtime"];

function stageOf(text: string): GpuFailureStage {
  if (text.includes("contentvec_inference_failed") || text.includes("contentvec run")) return "contentvec_inference";
  if (text.includes("voice_warmup_failed")) return "model_warmup";
  if (text.includes("rvc_session_create_failed")) return "rvc_session_creation";
  if (text.includes("contentvec_session_create_failed")) return "contentvec_session_creation";
  if (text.includes("pitch_session_create_failed")) return "pitch_session_creation";
  return "provider_registration";
}

const ROWS: ReadonlyArray<{ test: (text: string, stage: GpuFailureStage) => boolean; kind: string; code: string; key: string; stage?: GpuFailureStage }> = [
  {
    test: (text, stage) => stage === "contentvec_inference" && (text.includes("80070057") || text.includes("the parameter is incorrect")),
    kind: "model_execution_failed",
    code: "DML_CONTENTVEC_INVALID_ARGUMENT",
    key: "contentvecInvalidArgument",
  },
  { test: (text) => text.includes("887a0002") || text.includes("dxgi_adapter_not_found"), kind: "provider_failed", code: "887A0002", key: "adapterNotFound" },
  { test: (text) => text.includes("887a0004") || text.includes("dxgi_unsupported"), kind: "unsupported_device", code: "887A0004", key: "unsupportedDevice" },
  { test: (text) => text.includes("887a0005") || text.includes("dxgi_device_removed"), kind: "device_removed", code: "887A0005", key: "deviceRemoved" },
  { test: (text) => text.includes("887a0006") || text.includes("dxgi_device_hung"), kind: "device_hung", code: "887A0006", key: "deviceHung" },
  {
    test: (text) => text.includes("directml.dll") || text.includes("module could not be found"),
    kind: "runtime_missing",
    code: "GPU_RUNTIME_MISSING",
    key: "runtimeMissing",
    stage: "runtime_initialization",
  },
  { test: () => true, kind: "provider_failed", code: "GPU_PROVIDER_FAILED", key: "providerFailed" },
];

// Null when the text names no GPU runtime at all.
export function classifyGpuFailure(error: unknown): GpuFailure | null {
  const raw = error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
  const text = raw.toLowerCase();
  if (!GPU_WORDS.some((word) => text.includes(word))) return null;
  const stage = stageOf(text);
  const row = ROWS.find((candidate) => candidate.test(text, stage)) ?? ROWS[ROWS.length - 1];
  return {
    kind: row.kind,
    stage: row.stage ?? stage,
    code: row.code,
    titleKey: `gpuFailure.${row.key}.title`,
    messageKey: `gpuFailure.${row.key}.message`,
    technicalDetails: raw,
  };
}
