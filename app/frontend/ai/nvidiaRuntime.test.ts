import { describe, expect, it } from "vitest";
import { adapterChoice, adapterOptions, capabilitiesText, gpuOptionBackend, shownGpuPreference } from "./gpuRules";
import { isRuntimeCardShown, parseRuntimeFailure, runtimeView, stageTextKey } from "./nvidiaRuntime";

const texts = { auto: (name: string) => `Auto (${name})`, bestCompatible: "Best compatible GPU", unavailable: "Selected GPU unavailable" };
const adapters = [
  { deviceId: 0, name: "Microsoft Basic Render Driver", isSoftware: true },
  { deviceId: 1, name: "NVIDIA GeForce RTX 4070", vramMb: 12282 },
];

describe("GPU adapter choice", () => {
  it("a configured adapter that vanished stays selected as the disabled unavailable entry", () => {
    const compatibility = { configuredDeviceId: 7, selectedDeviceId: null, adapters: [{ deviceId: 1, status: "provider_ready" }] };
    expect(adapterChoice(compatibility)).toBe("-1");
    const options = adapterOptions(adapters, compatibility, texts);
    expect(options.map((option) => [option.value, option.label, option.disabled ?? false])).toEqual([
      ["auto", "Auto (NVIDIA GeForce RTX 4070)", false],
      ["-1", "Selected GPU unavailable", true],
      ["0", "⚠ Microsoft Basic Render Driver", false],
      ["1", "✓ NVIDIA GeForce RTX 4070 (12 GB)", false],
    ]);
  });

  it.each([
    { name: "automatic", compatibility: { configuredDeviceId: null, selectedDeviceId: 1 }, want: "auto" },
    { name: "no result yet", compatibility: null, want: "auto" },
    { name: "configured and present", compatibility: { configuredDeviceId: 1, selectedDeviceId: 1 }, want: "1" },
  ])("$name", ({ compatibility, want }) => {
    expect(adapterChoice(compatibility)).toBe(want);
  });

  it.each([
    { name: "base runtime", info: { compiledBackend: "CPU", capabilities: [] }, option: "CUDA", capabilities: "CPU" },
    { name: "optional NVIDIA runtime", info: { compiledBackend: "CUDA", capabilities: ["CUDA"] }, option: "CUDA", capabilities: "CUDA" },
    { name: "no answer yet", info: null, option: "CUDA", capabilities: "CPU" },
    { name: "a CPU entry is not a capability", info: { compiledBackend: "", capabilities: ["CPU"] }, option: "CUDA", capabilities: "CPU" },
  ])("the GPU option and capabilities on the $name", ({ info, option, capabilities }) => {
    expect(gpuOptionBackend(info)).toBe(option);
    expect(capabilitiesText(info, "CPU")).toBe(capabilities);
  });
});

describe("optional NVIDIA runtime card", () => {
  const base = { state: "absent", backendCompiled: true, nvidiaAdapterDetected: true, available: true };

  it.each([
    { name: "read failed", status: null, failed: true, want: true },
    { name: "no adapter and absent", status: { ...base, nvidiaAdapterDetected: false }, failed: false, want: false },
    { name: "adapter reported", status: base, failed: false, want: true },
    { name: "package left without adapter", status: { ...base, nvidiaAdapterDetected: false, state: "quarantined" }, failed: false, want: true },
  ])("shown: $name", ({ status, failed, want }) => {
    expect(isRuntimeCardShown(status, failed)).toBe(want);
  });

  it.each([
    { name: "offers the install", status: base, failure: null, messages: [], buttons: ["install"] },
    {
      name: "cancel during the download then the cancelled sentence",
      status: { ...base, state: "absent" },
      failure: { code: "CANCELLED", detailCode: null, retryable: true },
      messages: ["failureCancelled"],
      buttons: ["install"],
    },
    {
      name: "after remove with a restart required only restart",
      status: { ...base, state: "pending_removal", restartRequired: true },
      failure: null,
      messages: ["restartToRemove"],
      buttons: ["restart"],
    },
    {
      name: "active package with restart required",
      status: { ...base, state: "active", runtimeActive: true, runtimeSelected: true, restartRequired: true },
      failure: null,
      messages: ["active", "restartToActivate"],
      buttons: ["restart"],
    },
    {
      name: "active and running",
      status: { ...base, state: "active", runtimeActive: true, runtimeSelected: true },
      failure: null,
      messages: ["active"],
      buttons: ["remove"],
    },
    {
      name: "build without the backend keeps only remove",
      status: { ...base, backendCompiled: false, state: "provider_ready" },
      failure: null,
      messages: ["buildCannotUse"],
      buttons: ["remove"],
    },
    {
      name: "missing voice assets",
      status: { ...base, state: "provider_ready", assetsReady: false },
      failure: null,
      messages: ["notActiveYet", "assetsMissing"],
      buttons: ["goToVoices", "remove"],
    },
    {
      name: "quarantined with a status failure",
      status: { ...base, state: "quarantined", failureCode: "PROVIDER_PREFLIGHT_FAILED" },
      failure: null,
      messages: ["failureProvider"],
      buttons: ["tryAgain", "remove"],
    },
    {
      name: "rejected package",
      status: { ...base, state: "installed_unverified", runtimeRejectionCode: "PACKAGE_REJECTED", runtimeSelected: false },
      failure: null,
      messages: ["rejectionPackage"],
      buttons: ["continue", "remove"],
    },
    { name: "download unavailable", status: { ...base, available: false }, failure: null, messages: ["failureDownloadUnavailable"], buttons: [] },
    { name: "not compiled", status: { ...base, backendCompiled: false }, failure: null, messages: ["notIncluded"], buttons: [] },
    {
      name: "no status and a failure",
      status: null,
      failure: { code: "NETWORK_UNAVAILABLE", detailCode: null, retryable: true },
      messages: ["failureNetwork"],
      buttons: ["reread"],
    },
  ])("$name", ({ status, failure, messages, buttons }) => {
    const view = runtimeView(status, failure);
    expect(view.messages.map((key) => key.replace("aiVoicesTab.nvidia.", ""))).toEqual(messages);
    expect(view.buttons).toEqual(buttons);
  });

  it.each([
    { name: "object", error: { code: "DOWNLOAD_REJECTED", detailCode: "X", retryable: false }, want: { code: "DOWNLOAD_REJECTED", detailCode: "X", retryable: false } },
    { name: "JSON text in an Error", error: new Error('{"code":"CANCELLED"}'), want: { code: "CANCELLED", detailCode: null, retryable: true } },
    { name: "plain sentence", error: "something broke", want: { code: "UNEXPECTED_ERROR", detailCode: null, retryable: true } },
    { name: "number", error: 42, want: { code: "UNEXPECTED_ERROR", detailCode: null, retryable: true } },
  ])("failure from $name", ({ error, want }) => {
    expect(parseRuntimeFailure(error)).toEqual(want);
  });

  it.each([
    ["downloading_archive", "stageArchive"],
    ["archive", "stageArchive"],
    ["manifest", "stageManifest"],
    ["model_preflight", "stageModelPreflight"],
    ["something_new", "stageOther"],
  ])("stage %s", (stage, want) => {
    expect(stageTextKey(stage)).toBe(`aiVoicesTab.nvidia.${want}`);
  });
});

// The card shows what will run: a GPU preference without an NVIDIA adapter runs on the CPU.
describe("the shown backend preference", () => {
  const intel = { deviceId: 0, name: "Intel(R) UHD Graphics 620" };
  const geforce = { deviceId: 1, name: "NVIDIA GeForce RTX 3060", vramMb: 12288 };
  const llvmpipe = { deviceId: 2, name: "llvmpipe (LLVM 15.0.6, 256 bits)", isSoftware: true };
  it.each([
    ["a GPU preference with only an integrated adapter", "gpu", [intel], "cpu"],
    ["a GPU preference with no adapter at all", "gpu", [], "cpu"],
    ["a GPU preference with a software renderer", "gpu", [llvmpipe], "cpu"],
    ["a GPU preference with an NVIDIA card", "gpu", [intel, geforce], "gpu"],
    ["a GPU preference before the adapters are read", "gpu", null, "gpu"],
    ["a CPU preference with an NVIDIA card", "cpu", [geforce], "cpu"],
  ] as const)("%s shows %s", (_name, stored, adapters, shown) => {
    expect(shownGpuPreference(stored, adapters)).toBe(shown);
  });
});
