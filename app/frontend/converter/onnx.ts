// The ONNX model file: a graph wrapped in the model header and written as protobuf.

import type { TensorData } from "./checkpoint";
import type { Attribute, Graph, Initializer, ValueInfo } from "./graph";

export interface Model {
  irVersion: number;
  opsetImports: { domain: string; version: number }[];
  producerName: string;
  producerVersion: string;
  graph: Graph;
}

export function wrapModel(graph: Graph, opsetVersion = 17): Model {
  return { irVersion: 8, opsetImports: [{ domain: "", version: opsetVersion }], producerName: "browser-pth-to-onnx", producerVersion: "1.0.0", graph };
}

const CHUNK = 4096;
const text = new TextEncoder();

// A protobuf writer that grows in chunks and joins them once at the end.
class Writer {
  private chunks: Uint8Array[] = [];
  private current = new Uint8Array(CHUNK);
  private at = 0;
  private total = 0;

  private room(count: number) {
    if (this.at + count <= this.current.length) return;
    this.chunks.push(this.current.subarray(0, this.at));
    this.current = new Uint8Array(Math.max(CHUNK, count));
    this.at = 0;
  }

  byte(value: number) {
    this.room(1);
    this.current[this.at++] = value;
    this.total++;
  }

  varint(value: number | bigint) {
    if (typeof value === "number" && value >= 0 && value < 2 ** 31) {
      let n = value;
      while (n >= 0x80) {
        this.byte((n & 0x7f) | 0x80);
        n >>>= 7;
      }
      this.byte(n);
      return;
    }
    let v = BigInt.asUintN(64, BigInt(value));
    while (v >= 0x80n) {
      this.byte(Number(v & 0x7fn) | 0x80);
      v >>= 7n;
    }
    this.byte(Number(v));
  }

  bytes(data: Uint8Array) {
    if (data.length > CHUNK) {
      // large payloads (weights) are kept as they are, not copied into a chunk
      this.chunks.push(this.current.subarray(0, this.at));
      this.chunks.push(data);
      this.current = new Uint8Array(CHUNK);
      this.at = 0;
    } else {
      this.room(data.length);
      this.current.set(data, this.at);
      this.at += data.length;
    }
    this.total += data.length;
  }

  tag(field: number, wire: number) {
    this.varint((field << 3) | wire);
  }
  int(field: number, value: number | bigint) {
    this.tag(field, 0);
    this.varint(value);
  }
  float(field: number, value: number) {
    this.tag(field, 5);
    const bytes = new Uint8Array(4);
    new DataView(bytes.buffer).setFloat32(0, value, true);
    this.bytes(bytes);
  }
  raw(field: number, data: Uint8Array) {
    this.tag(field, 2);
    this.varint(data.length);
    this.bytes(data);
  }
  string(field: number, value: string) {
    this.raw(field, text.encode(value));
  }
  message(field: number, write: (inner: Writer) => void) {
    const inner = new Writer();
    write(inner);
    this.tag(field, 2);
    this.varint(inner.total);
    for (const chunk of inner.parts()) this.bytes(chunk);
  }

  parts(): Uint8Array[] {
    return [...this.chunks, this.current.subarray(0, this.at)].filter((part) => part.length > 0);
  }

  finish(): Uint8Array {
    const out = new Uint8Array(this.total);
    let at = 0;
    for (const part of this.parts()) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }
}

const DATA_TYPES: Record<string, number> = { float32: 1, float64: 11, int32: 6, int64: 7, uint8: 2 };
const ELEM_TYPES: Record<string, number> = { FLOAT: 1, INT64: 7 };
const ATTRIBUTE_TYPES: Record<string, number> = { FLOAT: 1, INT: 2, STRING: 3, TENSOR: 4, FLOATS: 6, INTS: 7 };

const rawBytes = (data: TensorData) => new Uint8Array(data.buffer, data.byteOffset, data.byteLength);

function writeTensor(w: Writer, tensor: Initializer) {
  for (const dim of tensor.data.shape) w.int(1, dim);
  w.int(2, DATA_TYPES[tensor.data.dtype] ?? 1);
  w.string(8, tensor.name);
  w.raw(9, rawBytes(tensor.data.data));
}

function writeAttribute(w: Writer, attribute: Attribute) {
  w.string(1, attribute.name);
  w.int(20, ATTRIBUTE_TYPES[attribute.type]);
  switch (attribute.type) {
    case "INT":
      w.int(3, attribute.value as number);
      break;
    case "INTS":
      for (const value of attribute.value as number[]) w.int(8, value);
      break;
    case "FLOAT":
      w.float(2, attribute.value as number);
      break;
    case "FLOATS":
      for (const value of attribute.value as number[]) w.float(7, value);
      break;
    case "STRING":
      w.string(4, attribute.value as string);
      break;
    case "TENSOR":
      w.message(5, (inner) => writeTensor(inner, attribute.value as Initializer));
      break;
  }
}

function writeValueInfo(w: Writer, value: ValueInfo) {
  w.string(1, value.name);
  w.message(2, (type) =>
    type.message(1, (tensor) => {
      tensor.int(1, ELEM_TYPES[value.elemType]);
      tensor.message(2, (shape) => {
        for (const dim of value.shape) shape.message(1, (d) => (typeof dim === "number" ? d.int(1, dim) : d.string(2, dim)));
      });
    }),
  );
}

function writeGraph(w: Writer, graph: Graph) {
  w.string(2, graph.name);
  for (const node of graph.nodes)
    w.message(1, (n) => {
      for (const input of node.inputs) n.string(1, input);
      for (const output of node.outputs) n.string(2, output);
      n.string(3, node.name);
      n.string(4, node.opType);
      for (const attribute of node.attributes) n.message(5, (a) => writeAttribute(a, attribute));
    });
  for (const input of graph.inputs) w.message(11, (v) => writeValueInfo(v, input));
  for (const output of graph.outputs) w.message(12, (v) => writeValueInfo(v, output));
  for (const initializer of graph.initializers) w.message(5, (t) => writeTensor(t, initializer));
}

export function encodeModel(model: Model): Uint8Array {
  const w = new Writer();
  w.int(1, model.irVersion);
  w.string(2, model.producerName);
  w.string(3, model.producerVersion);
  for (const opset of model.opsetImports)
    w.message(8, (o) => {
      if (opset.domain) o.string(1, opset.domain);
      o.int(2, opset.version);
    });
  w.message(7, (g) => writeGraph(g, model.graph));
  return w.finish();
}
