// Turns an RVC voice saved as a PyTorch checkpoint into an ONNX model, without the native side:
// the checkpoint is read, the synthesizer graph built from its weights and the model encoded.

import { type Checkpoint, readCheckpoint } from "./checkpoint";
import { buildSynthesizerGraph } from "./graph";
import { encodeModel, wrapModel } from "./onnx";

export { LEGACY_FORMAT, NO_PICKLE, NOT_RVC, openCheckpoint, readCheckpoint } from "./checkpoint";
export { buildSynthesizerGraph } from "./graph";
export { encodeModel, wrapModel } from "./onnx";

export interface ConversionResult {
  onnxBuffer: Uint8Array;
  checkpoint: Checkpoint;
  sampleRate: number;
}

export function convertCheckpointToOnnx(bytes: Uint8Array, { opsetVersion = 17 }: { opsetVersion?: number } = {}): ConversionResult {
  const checkpoint = readCheckpoint(bytes);
  const graph = buildSynthesizerGraph(checkpoint);
  const onnxBuffer = encodeModel(wrapModel(graph, opsetVersion));
  return { onnxBuffer, checkpoint, sampleRate: Number(checkpoint.config.sr) };
}

// The form the create-voice dialog and the worker use: the model's bytes and its output rate.
export function convertCheckpoint(bytes: Uint8Array, options: { opset: number } = { opset: 17 }): { onnx: Uint8Array; sampleRate: number } {
  const converted = convertCheckpointToOnnx(bytes, { opsetVersion: options.opset });
  return { onnx: converted.onnxBuffer, sampleRate: converted.sampleRate };
}
