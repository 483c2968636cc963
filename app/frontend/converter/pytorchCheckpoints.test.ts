// The converter on checkpoints written by PyTorch itself (tests/fixtures/make_rvc_checkpoint.py).
// The converter's CTest end-to-end test generates them and names their folder in
// KIVO_RVC_CHECKPOINT_DIR; this file also writes every converted model there, for ONNX Runtime.

import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { INVALID_ZIP, readDirectory, readEntry } from "./archive";
import { loadCheckpointObject, type Tensor } from "./checkpoint";
import { buildSynthesizerGraph, convertCheckpointToOnnx, LEGACY_FORMAT, NO_PICKLE, readCheckpoint } from "./rvcConverter";
import { zip } from "./testZip";

const folder = process.env.KIVO_RVC_CHECKPOINT_DIR;
const read = (name: string) => new Uint8Array(readFileSync(join(folder ?? "", `${name}.pth`)));
// Whole models compared as bytes (a deep comparison of 300 kB is slow).
const same = (a: Uint8Array, b: Uint8Array) => Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.byteLength), Buffer.from(b.buffer, b.byteOffset, b.byteLength)) === 0;
const CONVERTIBLE = ["v2_f0_absent_half", "v2_f0_1_legacy", "v2_f0_0_strided", "v2_f0_0", "v1_f0_0_half_legacy", "unversioned_f0_0", "v2_f0_0_legacy_twin"];

describe.skipIf(!folder)("PyTorch checkpoints", () => {
  it.each(CONVERTIBLE)("%s converts, and its model is written for ONNX Runtime", (name) => {
    const converted = convertCheckpointToOnnx(read(name), { opsetVersion: 17 });
    expect(converted.sampleRate).toBe(16000);
    writeFileSync(join(folder ?? "", `${name}.onnx`), converted.onnxBuffer);
  });

  it.each([
    ["v2_f0_absent_half", ["phone", "phone_lengths", "pitch", "nsff0", "sid"], true],
    ["v2_f0_1_legacy", ["phone", "phone_lengths", "pitch", "nsff0", "sid"], true],
    ["v2_f0_0", ["phone", "phone_lengths", "sid"], false],
  ])("%s has the inputs %j; sine-driven decoder: %s", (name, inputs, sine) => {
    const graph = buildSynthesizerGraph(readCheckpoint(read(name)));
    expect(graph.inputs.map((input) => input.name)).toEqual(inputs);
    expect(graph.outputs.map((output) => [output.name, output.elemType, output.shape])).toEqual([
      ["audio", "FLOAT", [1, 1, "audio_len"]],
      ["sr", "INT64", [1]],
    ]);
    expect(graph.nodes.some((node) => node.inputs.includes("dec.m_source.l_linear.weight"))).toBe(sine);
    expect(graph.nodes.some((node) => node.inputs.includes("nsff0"))).toBe(sine);
  });

  it.each([
    ["v2_f0_0", "v2", 768],
    ["v1_f0_0_half_legacy", "v1", 256],
    ["unversioned_f0_0", "v1", 256],
  ])("%s is read as %s with a phone input %i wide", (name, version, width) => {
    const checkpoint = readCheckpoint(read(name));
    expect(checkpoint.version).toBe(version);
    expect(buildSynthesizerGraph(checkpoint).inputs[0]).toEqual({ name: "phone", elemType: "FLOAT", shape: [1, "phone_len", width] });
  });

  it.each(["v2_f0_absent_half", "v1_f0_0_half_legacy"])("half precision %s gives float32 weights only", (name) => {
    const checkpoint = readCheckpoint(read(name));
    const graph = buildSynthesizerGraph(checkpoint);
    const weights = graph.initializers.filter((initializer) => !/_\d+$/.test(initializer.name));
    expect(weights.length).toBeGreaterThan(50);
    for (const weight of weights) {
      expect(weight.data.dtype).toBe("float32");
      expect(weight.data.data).toBeInstanceOf(Float32Array);
    }
    // the constants made by the build are float32 or int64
    expect(new Set(graph.initializers.map((initializer) => initializer.data.dtype))).toEqual(new Set(["float32", "int64"]));
  });

  it("both weight-norm forms of the same values give the same folded weights, and the same model", () => {
    const forms = ["v2_f0_0", "v2_f0_0_legacy_twin"].map((name) => readCheckpoint(read(name)));
    expect([...forms[0].weights.keys()].some((key) => key.endsWith(".parametrizations.weight.original1"))).toBe(true);
    expect([...forms[1].weights.keys()].some((key) => key.endsWith(".weight_v"))).toBe(true);
    const [a, b] = forms.map((checkpoint) => buildSynthesizerGraph(checkpoint));
    const folded = (graph: typeof a) => new Map(graph.initializers.filter((i) => i.name.includes("in_layers") || i.name.includes("ups.")).map((i) => [i.name, Array.from(i.data.data as Float32Array)]));
    expect(folded(a).size).toBeGreaterThan(10);
    expect(folded(b)).toEqual(folded(a));
    expect(same(convertCheckpointToOnnx(read("v2_f0_0_legacy_twin")).onnxBuffer, convertCheckpointToOnnx(read("v2_f0_0")).onnxBuffer)).toBe(true);
  });

  it.each([
    ["v2_f0_0", 3],
    ["unversioned_f0_0", 2],
  ])("%s: every coupling's WaveNet has %i dilated convolutions", (name, layers) => {
    const graph = buildSynthesizerGraph(readCheckpoint(read(name)));
    for (const flow of [0, 2, 4, 6]) {
      const convolutions = graph.nodes.filter((node) => node.opType === "Conv" && node.inputs[1]?.startsWith(`flow.flows.${flow}.enc.in_layers.`));
      expect(convolutions.length).toBe(layers);
      expect(convolutions.every((node) => node.attributes.some((attribute) => attribute.name === "dilations"))).toBe(true);
    }
  });

  it("a coupling without in_layers is built with 4 and fails on the missing weight", () => {
    expect(() => convertCheckpointToOnnx(read("no_in_layers"))).toThrow("Weight not found: flow.flows.6.enc.in_layers.0.weight");
  });

  it("the same checkpoint converted twice gives byte-identical models", () => {
    const first = convertCheckpointToOnnx(read("v2_f0_absent_half")).onnxBuffer;
    const second = convertCheckpointToOnnx(read("v2_f0_absent_half")).onnxBuffer;
    expect(second.length).toBe(first.length);
    expect(same(second, first)).toBe(true);
  });

  it("a non-contiguous tensor is gathered in stride order", () => {
    const loaded = loadCheckpointObject(read("v2_f0_0_strided")) as { weight: Record<string, Tensor> };
    const strided = loaded.weight["enc_p.emb_phone.weight"];
    expect(strided.shape).toEqual([16, 768]);
    expect(strided.stride).toEqual([1, 16]);
    const contiguous = readCheckpoint(read("v2_f0_0")).weights.get("enc_p.emb_phone.weight");
    expect(same(new Uint8Array((strided.data as Float32Array).slice().buffer), new Uint8Array((contiguous?.data as Float32Array).slice().buffer))).toBe(true);
    expect(same(convertCheckpointToOnnx(read("v2_f0_0_strided")).onnxBuffer, convertCheckpointToOnnx(read("v2_f0_0")).onnxBuffer)).toBe(true);
  });

  it.each([
    ["a checkpoint in the format before PyTorch 1.6", "legacy_format", LEGACY_FORMAT],
    ["a zip without its .pkl", "no_pickle", NO_PICKLE],
  ])("%s is refused", (_name, file, message) => {
    expect(() => convertCheckpointToOnnx(read(file))).toThrow(message);
  });

  it("an object stream declaring 4 GiB is refused before anything is allocated", () => {
    // (allocating it would fail with a RangeError instead)
    const bytes = read("v2_f0_0");
    const entries = readDirectory(bytes).map((entry) => {
      const data = readEntry(bytes, entry);
      return entry.name.endsWith(".pkl") ? { name: entry.name, data, deflate: true, declaredSize: 4 * 1024 ** 3 } : { name: entry.name, data };
    });
    expect(() => convertCheckpointToOnnx(zip(entries))).toThrow(INVALID_ZIP);
  });

  afterEach(() => {
    vi.restoreAllMocks();
  });
});

describe.skipIf(!folder)("the create-voice dialog's inline conversion", () => {
  it("reads the .pth through the native side, converts it on the spot and writes the model back", async () => {
    const { convertPthModel } = await import("../library/CreateVoiceDialog");
    const calls: [string, Record<string, unknown>][] = [];
    const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === "read_file_as_base64") return Buffer.from(read("v1_f0_0_half_legacy")).toString("base64") as T;
      return "/tmp/converted.onnx" as T;
    };
    const statuses: string[] = [];
    const result = await convertPthModel(invoke as never, "/voices/model.PTH", (text) => statuses.push(text));
    expect(result).toEqual({ path: "/tmp/converted.onnx", sampleRate: 16000 });
    expect(calls.map(([command]) => command)).toEqual(["read_file_as_base64", "write_temp_onnx"]);
    const written = new Uint8Array(Buffer.from(String(calls[1][1].base64Data), "base64"));
    expect(same(written, convertCheckpointToOnnx(read("v1_f0_0_half_legacy")).onnxBuffer)).toBe(true);
    expect(statuses.length).toBe(3);
  });
});

describe.skipIf(!folder)("the conversion worker", () => {
  const start = async () => {
    vi.resetModules();
    const posted: { message: unknown; transfer?: Transferable[] }[] = [];
    const scope: { onmessage: ((event: { data: unknown }) => void) | null; postMessage: (message: unknown, transfer?: Transferable[]) => void } = {
      onmessage: null,
      postMessage: (message, transfer) => posted.push({ message, transfer }),
    };
    vi.stubGlobal("self", scope);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await import("./converter.worker");
    return { scope, posted };
  };
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("converts one checkpoint and moves the model out, once", async () => {
    const { scope, posted } = await start();
    const checkpoint = read("v2_f0_0").slice().buffer;
    scope.onmessage?.({ data: { checkpoint } });
    scope.onmessage?.({ data: { checkpoint: read("v2_f0_0").slice().buffer } });
    expect(posted.length).toBe(1);
    const reply = posted[0].message as { ok: boolean; onnx: ArrayBuffer; sampleRate: number };
    expect(reply.ok).toBe(true);
    expect(reply.sampleRate).toBe(16000);
    expect(posted[0].transfer).toEqual([reply.onnx]);
    expect(same(new Uint8Array(reply.onnx), convertCheckpointToOnnx(read("v2_f0_0")).onnxBuffer)).toBe(true);
  });

  it("any failure is one reply with the code alone", async () => {
    const { scope, posted } = await start();
    scope.onmessage?.({ data: { checkpoint: read("no_in_layers").slice().buffer } });
    expect(posted.map((post) => post.message)).toEqual([{ ok: false, code: "VOCARIUM_IMPORT_CONVERSION_FAILED" }]);
  });
});
