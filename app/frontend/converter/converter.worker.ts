// The converter's background worker: one request ({checkpoint}, moved in), one reply, with the
// model's bytes moved back out.

import { convertCheckpointToOnnx } from "./rvcConverter";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<{ checkpoint?: ArrayBuffer }>) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
};
let answered = false;

scope.onmessage = (event) => {
  if (answered) return;
  answered = true;
  try {
    const checkpoint = event.data?.checkpoint;
    if (!(checkpoint instanceof ArrayBuffer)) throw new Error("no checkpoint");
    const converted = convertCheckpointToOnnx(new Uint8Array(checkpoint), { opsetVersion: 17 });
    const bytes = converted.onnxBuffer;
    const onnx = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? (bytes.buffer as ArrayBuffer) : bytes.slice().buffer;
    scope.postMessage({ ok: true, onnx, sampleRate: converted.sampleRate }, [onnx]);
  } catch (error) {
    console.warn("Checkpoint conversion failed:", error);
    scope.postMessage({ ok: false, code: "VOCARIUM_IMPORT_CONVERSION_FAILED" });
  }
};
