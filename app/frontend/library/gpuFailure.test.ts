import { describe, expect, it } from "vitest";
import { classifyGpuFailure } from "./gpuFailure";

describe("GPU failure classifier", () => {
  it.each([
    { name: "887A0004 without a GPU word", text: "Load failed: 887A0004", want: null },
    { name: "plain model error", text: "[MODEL_INVALID] bad file", want: null },
    { name: "unsupported device", text: "DirectML: DXGI_ERROR 887A0004", want: ["unsupported_device", "887A0004", "provider_registration"] },
    { name: "adapter gone", text: "dxgi_adapter_not_found during rvc_session_create_failed", want: ["provider_failed", "887A0002", "rvc_session_creation"] },
    {
      name: "contentvec argument",
      text: "contentvec_inference_failed: DirectML execution provider 80070057",
      want: ["model_execution_failed", "DML_CONTENTVEC_INVALID_ARGUMENT", "contentvec_inference"],
    },
    { name: "argument outside contentvec", text: "voice_warmup_failed directml 80070057", want: ["provider_failed", "GPU_PROVIDER_FAILED", "model_warmup"] },
    { name: "device removed", text: "gpu_provider dxgi_device_removed", want: ["device_removed", "887A0005", "provider_registration"] },
    { name: "device hung", text: "GPU_PROVIDER 887a0006", want: ["device_hung", "887A0006", "provider_registration"] },
    { name: "runtime missing", text: "gpu_runtime: The specified module could not be found", want: ["runtime_missing", "GPU_RUNTIME_MISSING", "runtime_initialization"] },
    { name: "CUDA provider", text: "[GPU_PROVIDER_FAILED] CUDA execution provider failed: pitch_session_create_failed", want: ["provider_failed", "GPU_PROVIDER_FAILED", "pitch_session_creation"] },
  ])("$name", ({ text, want }) => {
    const failure = classifyGpuFailure(new Error(text));
    expect(failure ? [failure.kind, failure.code, failure.stage] : null).toEqual(want);
    if (failure) expect(failure.technicalDetails).toBe(text);
  });
});
