// Turns an RVC voice saved as a PyTorch checkpoint into an ONNX model, without the native side.
// This build reads and checks the checkpoint's archive; building the synthesizer graph from it is
// not available yet, so every checkpoint ends in a clear conversion error.

import { readDirectory, readEntry } from "./archive";

export interface ConvertedModel {
  onnx: Uint8Array;
  sampleRate: number;
}

export const LEGACY_FORMAT = "Legacy pickle format not supported. Please use a PyTorch 1.6+ checkpoint.";
export const NO_PICKLE = "No pickle file found in .pth archive";
export const GRAPH_UNAVAILABLE = "Building ONNX voice models from .pth checkpoints is not available in this version.";

// The object stream of the checkpoint and the folder its storages live in.
export function openCheckpoint(bytes: Uint8Array): { pickle: Uint8Array; storageFolder: string } {
  if (bytes.length < 2 || bytes[0] !== 0x50 || bytes[1] !== 0x4b) throw new Error(LEGACY_FORMAT);
  const entries = readDirectory(bytes);
  const entry = entries.find((candidate) => candidate.name.endsWith("data.pkl")) ?? entries.find((candidate) => candidate.name.endsWith(".pkl"));
  if (!entry) throw new Error(NO_PICKLE);
  const folder = entry.name.includes("/") ? entry.name.slice(0, entry.name.lastIndexOf("/") + 1) : "";
  return { pickle: readEntry(bytes, entry), storageFolder: `${folder}data/` };
}

export function convertCheckpoint(bytes: Uint8Array, _options: { opset: number } = { opset: 17 }): ConvertedModel {
  openCheckpoint(bytes);
  throw new Error(GRAPH_UNAVAILABLE);
}
