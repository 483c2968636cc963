// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LiveVoice } from "../voice/liveVoice";
import { NvidiaRuntimeCard } from "./NvidiaRuntimeCard";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
const button = (text: string) => [...container.querySelectorAll("button")].find((entry) => entry.textContent === text);
const buttons = () => [...container.querySelectorAll(".nvidia-actions button")].map((entry) => entry.textContent);

function card(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: string[] = [];
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push(name);
    const handler = handlers[name];
    if (!handler) throw new Error(`Command ${name} not found`);
    return handler(args);
  };
  const toasts = { showError: () => "", showSuccess: () => "", showWarning: () => "", addToast: () => "" };
  const voice = new LiveVoice({ invoke, toasts, translate: (key) => key, log: () => {} });
  return { voice, calls };
}

const BASE = { state: "absent", backendCompiled: true, nvidiaAdapterDetected: true, available: true };

describe("NVIDIA runtime card", () => {
  it("Cancel during the download cancels the operation, then shows the cancelled sentence", async () => {
    let failInstall: (error: unknown) => void = () => {};
    const { voice, calls } = card({
      get_optional_runtime_distribution_status: () => BASE,
      install_optional_runtime: () => new Promise((_, reject) => (failInstall = reject)),
      cancel_optional_runtime_operation: () => {
        failInstall({ code: "CANCELLED", detailCode: null, retryable: true });
        return true;
      },
    });
    await act(async () => root.render(<NvidiaRuntimeCard voice={voice} onShowVoices={() => {}} />));
    await settle();
    await act(async () => button("Install NVIDIA Acceleration")?.click());
    expect(container.textContent).toContain("Setting up NVIDIA acceleration…");
    await act(async () => button("Cancel")?.click());
    await settle();
    expect(calls).toEqual([
      "get_optional_runtime_distribution_status",
      "install_optional_runtime",
      "cancel_optional_runtime_operation",
      "get_optional_runtime_distribution_status",
    ]);
    expect(container.textContent).toContain("Setup was cancelled. Your regular GPU and CPU modes are unchanged.");
    expect(buttons()).toEqual(["Install NVIDIA Acceleration"]);
  });

  it("after Remove of an active package needing a restart only Restart Kivo is offered", async () => {
    let removed = false;
    const { voice } = card({
      get_optional_runtime_distribution_status: () =>
        removed
          ? { ...BASE, state: "pending_removal", restartRequired: true, installedPackageVersion: "1.0.0" }
          : { ...BASE, state: "active", runtimeActive: true, runtimeSelected: true, installedPackageVersion: "1.0.0" },
      remove_optional_runtime: () => {
        removed = true;
        return null;
      },
    });
    await act(async () => root.render(<NvidiaRuntimeCard voice={voice} onShowVoices={() => {}} />));
    await settle();
    expect(buttons()).toEqual(["Remove"]);
    await act(async () => button("Remove")?.click());
    await settle();
    expect(buttons()).toEqual(["Restart Kivo"]);
    expect(container.textContent).toContain("Restart Kivo to finish removing NVIDIA acceleration.");
    expect(container.textContent).toContain("v1.0.0");
  });

  it("is not shown without an NVIDIA adapter or a package", async () => {
    const { voice } = card({ get_optional_runtime_distribution_status: () => ({ ...BASE, nvidiaAdapterDetected: false }) });
    await act(async () => root.render(<NvidiaRuntimeCard voice={voice} onShowVoices={() => {}} />));
    await settle();
    expect(container.textContent).toBe("");
  });
});
