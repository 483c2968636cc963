// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CreateVoiceDialog } from "./CreateVoiceDialog";

// A checkpoint whose bytes spell "converts" stands for one the converter accepts; any other goes to
// the real converter.
vi.mock("../converter/rvcConverter", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../converter/rvcConverter")>();
  return {
    ...actual,
    convertCheckpoint: (bytes: Uint8Array, options: Parameters<typeof actual.convertCheckpoint>[1]) =>
      new TextDecoder().decode(bytes) === "converts"
        ? ({ onnx: new Uint8Array([1, 2, 3]), sampleRate: 40000 } as unknown as ReturnType<typeof actual.convertCheckpoint>)
        : actual.convertCheckpoint(bytes, options),
  };
});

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

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
const button = (text: string) => [...container.querySelectorAll("button")].find((element) => element.textContent?.includes(text));

describe("create-voice dialog", () => {
  it("a .pth that fails to convert leaves the model slot empty and offers another model", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const calls: string[] = [];
    const invoke = (async (name: string) => {
      calls.push(name);
      if (name === "plugin:dialog|open") return "/home/me/voice.PTH";
      if (name === "read_file_as_base64") return btoa("not a zip at all");
      throw new Error(`unexpected ${name}`);
    }) as never;
    await act(async () => root.render(<CreateVoiceDialog invoke={invoke} onClose={() => {}} onCreated={() => {}} onError={() => {}} />));
    await act(async () => button("Select .onnx or .pth file")?.click());
    for (let i = 0; i < 100 && !container.querySelector('[role="alert"]'); i++) await settle();
    expect(calls).toEqual(["plugin:dialog|open", "read_file_as_base64"]);
    expect(container.querySelector('[role="alert"]')?.textContent).toContain("Kivo couldn't convert this .pth file.");
    expect(button("Choose another model")).toBeDefined();
    expect(button("Select .onnx or .pth file")).toBeDefined();
    expect(button("Create Voice")?.disabled).toBe(true);
    quiet.mockRestore();
  });

  it("a converted .pth keeps the checkpoint's own name on the model button and sends the converted model", async () => {
    const sent: Record<string, unknown>[] = [];
    const invoke = (async (name: string, args?: Record<string, unknown>) => {
      if (name === "plugin:dialog|open") return "/home/me/Bass Voice.pth";
      if (name === "read_file_as_base64") return btoa("converts");
      if (name === "write_temp_onnx") return "/data/voices/_pth_converted_1700000000000.onnx";
      if (name === "create_rvc_voice") {
        sent.push(args ?? {});
        return { id: "bass", name: "Bass" };
      }
      throw new Error(`unexpected ${name}`);
    }) as never;
    await act(async () => root.render(<CreateVoiceDialog invoke={invoke} onClose={() => {}} onCreated={() => {}} onError={() => {}} />));
    const name = container.querySelector<HTMLInputElement>("input")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(name, "Bass");
      name.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button("Select .onnx or .pth file")?.click());
    for (let i = 0; i < 100 && !button("Bass Voice.pth"); i++) await settle();
    expect(button("Bass Voice.pth")).toBeDefined();
    expect(container.textContent).not.toContain("_pth_converted_");
    await act(async () => button("Create Voice")?.click());
    await settle();
    expect(sent[0]?.modelSourcePath).toBe("/data/voices/_pth_converted_1700000000000.onnx");
  });

  it("creates a voice from an .onnx model with the trimmed name and absent files as null", async () => {
    const sent: Record<string, unknown>[] = [];
    const created: unknown[] = [];
    const invoke = (async (name: string, args?: Record<string, unknown>) => {
      if (name === "plugin:dialog|open") return "/home/me/alto.onnx";
      if (name === "create_rvc_voice") {
        sent.push(args ?? {});
        return { id: "alto", name: "Alto" };
      }
      throw new Error(`unexpected ${name}`);
    }) as never;
    await act(async () => root.render(<CreateVoiceDialog invoke={invoke} onClose={() => {}} onCreated={(voice) => created.push(voice)} onError={() => {}} />));
    const name = container.querySelector<HTMLInputElement>("input")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(name, "  Alto ");
      name.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button("Select .onnx or .pth file")?.click());
    await settle();
    expect(button("alto.onnx")).toBeDefined();
    await act(async () => button("Create Voice")?.click());
    await settle();
    expect(sent).toEqual([{ name: "Alto", modelSourcePath: "/home/me/alto.onnx", indexSourcePath: null, imageSourcePath: null }]);
    expect(created).toEqual([{ id: "alto", name: "Alto" }]);
  });
});
