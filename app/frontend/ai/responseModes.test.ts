import { describe, expect, it } from "vitest";
import { backendClassOf, graphicsClassOf } from "./graphicsClass";
import { exactMode, nearestMode, nextFasterMode, nextSmootherMode, startingModeFor } from "./responseModes";

describe("response modes", () => {
  it.each([
    { name: "exact balanced", config: [6144, 4096, 4096], exact: "balanced", nearest: "balanced" },
    { name: "custom block near balanced", config: [6000, 4096, 4096], exact: null, nearest: "balanced" },
    { name: "exact maximum stability", config: [16384, 4096, 2048], exact: "maximum-stability", nearest: "maximum-stability" },
    { name: "tie goes to the first", config: [7168, 4096, 4096], exact: null, nearest: "balanced" },
    { name: "huge block", config: [40000, 4096, 4096], exact: null, nearest: "maximum-stability" },
  ])("$name", ({ config: [blockSize, extraSamples, crossfadeSize], exact, nearest }) => {
    const config = { blockSize, extraSamples, crossfadeSize };
    expect(exactMode(config)?.id ?? null).toBe(exact);
    expect(nearestMode(config).id).toBe(nearest);
  });

  it("steps to the next smoother and faster mode by block size", () => {
    expect(nextSmootherMode(6144)?.id).toBe("stable");
    expect(nextSmootherMode(6000)?.id).toBe("balanced");
    expect(nextSmootherMode(16384)).toBeNull();
    expect(nextFasterMode(6144)?.id).toBe("responsive");
    expect(nextFasterMode(2048)).toBeNull();
  });
});

describe("graphics and backend classes", () => {
  it.each([
    ["NVIDIA GeForce RTX 4070", "nvidia_rtx40_50"],
    ["NVIDIA GeForce RTX 5090", "nvidia_rtx40_50"],
    ["NVIDIA RTX 6000 Ada Generation", "nvidia_rtx40_50"],
    ["NVIDIA GeForce RTX 3060 Laptop GPU", "nvidia_rtx20_30"],
    ["NVIDIA RTX A4000", "nvidia_rtx20_30"],
    ["Quadro RTX 8000", "nvidia_rtx20_30"],
    ["NVIDIA GeForce GTX 1650", "nvidia_gtx_mx"],
    ["NVIDIA GeForce MX450", "nvidia_gtx_mx"],
    ["AMD Radeon RX 7800 XT", "amd_discrete"],
    ["AMD Radeon(TM) Graphics", "amd_integrated"],
    ["AMD Radeon Vega 8 Graphics", "amd_integrated"],
    ["Intel(R) UHD Graphics 770", "intel_integrated"],
    ["Intel(R) Arc(TM) A770 Graphics", "intel_arc"],
    ["Apple M2", "apple"],
    ["llvmpipe (LLVM 15.0.6, 256 bits)", "other"],
    ["", "unknown"],
    ["Unknown", "unknown"],
  ])("%s is %s", (name, want) => {
    expect(graphicsClassOf(name)).toBe(want);
  });

  it.each([
    ["CUDA", "cuda"],
    ["TensorRT", "tensorrt"],
    ["DirectML", "directml"],
    ["dml", "directml"],
    ["CPU", "cpu"],
    ["", "unknown"],
    ["Vulkan", "other"],
  ])("backend %s is %s", (name, want) => {
    expect(backendClassOf(name)).toBe(want);
  });
});

describe("starting mode from the hardware", () => {
  it.each([
    { name: "RTX 4070 on CUDA", info: { cpuCores: 16, gpuName: "NVIDIA GeForce RTX 4070", gpuVramMb: 12288, gpuBackend: "CUDA" }, pref: "gpu", hw: true, want: "balanced", policy: "hardware_class" },
    { name: "RTX 4070 on DirectML", info: { cpuCores: 16, gpuName: "NVIDIA GeForce RTX 4070", gpuVramMb: 12288, gpuBackend: "DirectML" }, pref: "gpu", hw: true, want: "stable", policy: "hardware_class" },
    { name: "GTX 1650 on DirectML", info: { cpuCores: 8, gpuName: "NVIDIA GeForce GTX 1650", gpuVramMb: 4096, gpuBackend: "DirectML" }, pref: "gpu", hw: true, want: "maximum-stability", policy: "hardware_class" },
    { name: "4 cores and 6 GB", info: { cpuCores: 4, gpuName: "Some GPU", gpuVramMb: 6144 }, pref: "gpu", hw: false, want: "smooth", policy: "legacy" },
    { name: "cpu preference with 12 cores", info: { cpuCores: 12, gpuName: "NVIDIA GeForce RTX 4070", gpuBackend: "CUDA" }, pref: "cpu", hw: true, want: "stable", policy: "legacy" },
    { name: "cpu preference with 4 cores", info: { cpuCores: 4 }, pref: "cpu", hw: false, want: "maximum-stability", policy: "legacy" },
    { name: "integrated graphics", info: { cpuCores: 8, gpuName: "Intel(R) UHD Graphics 630", gpuVramMb: 8192 }, pref: "gpu", hw: false, want: "maximum-stability", policy: "legacy" },
    { name: "low video memory", info: { cpuCores: 8, gpuName: "Some GPU", gpuVramMb: 2048 }, pref: "gpu", hw: false, want: "smooth", policy: "legacy" },
    { name: "unknown memory", info: { cpuCores: 8, gpuName: "Some GPU" }, pref: "gpu", hw: false, want: "stable", policy: "legacy" },
    { name: "large discrete card", info: { cpuCores: 8, gpuName: "Some GPU", gpuVramMb: 16384 }, pref: "gpu", hw: false, want: "balanced", policy: "legacy" },
  ] as const)("$name", ({ info, pref, hw, want, policy }) => {
    const chosen = startingModeFor(info, pref, hw);
    expect(chosen.mode.id).toBe(want);
    expect(chosen.policy).toBe(policy);
  });
});

describe("applying the starting mode", () => {
  it("applies once per launch, and a failure leaves a later attempt possible", async () => {
    const { applyStartingMode, forgetStartingModeForTesting } = await import("./responseModes");
    forgetStartingModeForTesting();
    const sent: unknown[] = [];
    const stored: unknown[] = [];
    const events: string[] = [];
    let failing = true;
    const services = {
      invoke: async (name: string, args?: Record<string, unknown>) => {
        if (name === "get_system_info") return { cpuCores: 4, gpuName: "Some GPU", gpuVramMb: 6144 };
        if (failing) throw new Error("busy");
        sent.push(args);
        return null;
      },
      store: (config: unknown) => stored.push(config),
      capture: (event: string) => events.push(event),
    };
    expect(await applyStartingMode(services, "gpu", false)).toBeNull();
    failing = false;
    const chosen = await applyStartingMode(services, "gpu", false);
    expect(chosen?.mode.id).toBe("smooth");
    expect(sent).toEqual([{ blockSize: 10240, extraSamples: 4096, crossfadeSize: 4096 }]);
    expect(stored).toEqual(sent);
    expect(events).toEqual(["voice_response_starting_mode_selected"]);
    expect(await applyStartingMode(services, "gpu", false)).toBeNull();
    expect(sent).toHaveLength(1);
  });
});
