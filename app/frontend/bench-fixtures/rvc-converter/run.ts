// One side of the converter benchmark, in its own node process so its peak memory is its own:
//   run.ts convert FILE   the page's converter on the checkpoint
//   run.ts zlib FILE      node's zlib inflating the same archive's entries
// Prints one line: {"ms": <elapsed>, "peakMb": <peak resident set>, "baseMb": <before the work>, "bytes": <output>}.

import { readFileSync } from "node:fs";
import { inflateRawSync } from "node:zlib";
import { readDirectory } from "../../converter/archive";
import { convertCheckpointToOnnx } from "../../converter/rvcConverter";

const [mode, file] = process.argv.slice(2);
const bytes = new Uint8Array(readFileSync(file));
const baseMb = process.resourceUsage().maxRSS / 1024;
const started = performance.now();
let produced = 0;
if (mode === "convert") {
  produced = convertCheckpointToOnnx(bytes, { opsetVersion: 17 }).onnxBuffer.length;
} else {
  for (const entry of readDirectory(bytes)) {
    const at = entry.offset;
    const start = at + 30 + (bytes[at + 26] | (bytes[at + 27] << 8)) + (bytes[at + 28] | (bytes[at + 29] << 8));
    const data = bytes.subarray(start, start + entry.compressedSize);
    produced += entry.method === 8 ? inflateRawSync(data).length : data.length;
  }
}
const ms = performance.now() - started;
console.log(JSON.stringify({ ms, peakMb: process.resourceUsage().maxRSS / 1024, baseMb, bytes: produced }));
