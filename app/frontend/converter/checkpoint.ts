// A PyTorch checkpoint (the zip form written since PyTorch 1.6): its object stream decoded with
// the storages it names, the tensors rebuilt over them, and the RVC model's configuration and
// weights taken out.

import { readDirectory, readEntry, type ZipEntry } from "./archive";
import { isGlobal, ObjectPlaceholder, type Reducer, unpickle } from "./pickle";

export const LEGACY_FORMAT = "Legacy pickle format not supported. Please use a PyTorch 1.6+ checkpoint.";
export const NO_PICKLE = "No pickle file found in .pth archive";
export const NOT_RVC = "Invalid checkpoint: missing 'config' or 'weight' keys. This may not be an RVC model.";
export const TOO_LARGE = "Invalid checkpoint: its tensors need more memory than a voice model may hold.";

// The most a conversion may allocate for the checkpoint's object stream and tensors, bytes: the
// largest voice model file the native importer takes (1.5 GiB), far above every real RVC voice.
export const MAX_CONVERSION_BYTES = 1_610_612_736;

// The bytes one conversion allocates for what the archive holds: every inflated entry, decoded
// storage and gathered view is charged before it is made, so a checkpoint whose parts are each
// within their own bounds cannot together pass the conversion's.
export class ConversionBudget {
  charged = 0;
  constructor(readonly limitBytes: number = MAX_CONVERSION_BYTES) {}
  charge(bytes: number): void {
    if (bytes <= 0) return;
    if (this.charged + bytes > this.limitBytes) throw new Error(TOO_LARGE);
    this.charged += bytes;
  }
}

export type StorageDtype =
  | "float32"
  | "float64"
  | "int32"
  | "int64"
  | "uint8"
  | "int8"
  | "int16"
  | "float16"
  | "bfloat16"
  | "bool"
  | "complex64"
  | "complex128"
  | "qint8"
  | "quint8"
  | "qint32";

export type TensorData = Float32Array | BigInt64Array | Int32Array | Int16Array | Int8Array | Uint8Array;
export type WeightDtype = "float32" | "int64" | "int32" | "int16" | "int8" | "uint8";

export interface Storage {
  readonly kind: "storage";
  dtype: StorageDtype;
  data: TensorData | null;
}

export interface Tensor {
  data: TensorData;
  shape: number[];
  stride: number[];
  dtype: WeightDtype;
  requiresGrad: boolean;
}

export interface Weight {
  data: TensorData;
  shape: number[];
  dtype: WeightDtype;
  requiresGrad: boolean;
}

export interface RvcConfig {
  specChannels: number;
  segmentSize: number;
  interChannels: number;
  hiddenChannels: number;
  filterChannels: number;
  nHeads: number;
  nLayers: number;
  kernelSize: number;
  pDropout: number;
  resblock: unknown;
  resblockKernelSizes: number[];
  resblockDilationSizes: number[][];
  upsampleRates: number[];
  upsampleInitialChannel: number;
  upsampleKernelSizes: number[];
  spkEmbedDim: number;
  ginChannels: number;
  sr: unknown;
}

export interface Checkpoint {
  config: RvcConfig;
  weights: Map<string, Weight>;
  useF0: boolean;
  version: string;
}

const ELEMENT_SIZE: Record<string, number> = {
  float32: 4,
  float64: 8,
  int32: 4,
  int64: 8,
  uint8: 1,
  int8: 1,
  int16: 2,
  float16: 2,
  bfloat16: 2,
  bool: 1,
  complex64: 8,
  complex128: 16,
  qint8: 1,
  quint8: 1,
  qint32: 4,
};
export const elementSize = (dtype: string) => ELEMENT_SIZE[dtype] ?? 4;

export function storageDtype(typeName: string): StorageDtype {
  const name = typeName.toLowerCase();
  if (name.includes("qint8")) return "qint8";
  if (name.includes("quint8")) return "quint8";
  if (name.includes("qint32")) return "qint32";
  if (name.includes("complex128") || name.includes("complexdouble")) return "complex128";
  if (name.includes("complex64") || name.includes("complexfloat")) return "complex64";
  if (name.includes("bfloat16") || name.includes("bfloat")) return "bfloat16";
  if (name.includes("half") || name.includes("float16")) return "float16";
  if (name.includes("double") || name.includes("float64")) return "float64";
  if (name.includes("float")) return "float32";
  if (name.includes("long") || name.includes("int64")) return "int64";
  if (name.includes("int") && !name.includes("8") && !name.includes("16")) return "int32";
  if (name.includes("short") || name.includes("int16")) return "int16";
  if (name.includes("char") || name.includes("int8")) return "int8";
  if (name.includes("byte") || name.includes("uint8")) return "uint8";
  if (name.includes("bool")) return "bool";
  return "float32";
}

// IEEE half precision in full: subnormals, infinities and NaN included.
export function halfToFloat(bits: number): number {
  const sign = bits & 0x8000 ? -1 : 1;
  const exponent = (bits >> 10) & 0x1f;
  const fraction = bits & 0x3ff;
  if (exponent === 0) return sign * fraction * 2 ** -24;
  if (exponent === 0x1f) return fraction ? NaN : sign * Infinity;
  return sign * (1 + fraction / 1024) * 2 ** (exponent - 15);
}

let halves: Float32Array | null = null;
// Every half-precision value decoded once (256 KiB).
function halfTable(): Float32Array {
  if (!halves) {
    halves = new Float32Array(65536);
    for (let bits = 0; bits < 65536; bits++) halves[bits] = halfToFloat(bits);
  }
  return halves;
}

// `count` elements of `dtype` at the start of `bytes`, in the array kind the weights use.
export function decodeStorage(bytes: Uint8Array, dtype: StorageDtype, count: number): TensorData {
  const size = elementSize(dtype);
  const length = Math.min(count, Math.floor(bytes.length / size));
  let raw = bytes.subarray(0, length * size);
  if (raw.byteOffset % size !== 0) raw = raw.slice();
  const { buffer, byteOffset } = raw;
  switch (dtype) {
    case "float32":
      return new Float32Array(buffer, byteOffset, length);
    case "float64":
      return Float32Array.from(new Float64Array(buffer, byteOffset, length));
    case "float16": {
      const halves = new Uint16Array(buffer, byteOffset, length);
      const table = halfTable();
      const out = new Float32Array(length);
      for (let i = 0; i < length; i++) out[i] = table[halves[i]];
      return out;
    }
    case "bfloat16": {
      const halves = new Uint16Array(buffer, byteOffset, length);
      const out = new Uint32Array(length);
      for (let i = 0; i < length; i++) out[i] = halves[i] << 16;
      return new Float32Array(out.buffer);
    }
    case "int64":
      return new BigInt64Array(buffer, byteOffset, length);
    case "int32":
    case "qint32":
      return new Int32Array(buffer, byteOffset, length);
    case "int16":
      return new Int16Array(buffer, byteOffset, length);
    case "int8":
      return new Int8Array(buffer, byteOffset, length);
    case "complex64":
      return new Float32Array(buffer, byteOffset, length * 2);
    case "complex128":
      return Float32Array.from(new Float64Array(buffer, byteOffset, length * 2));
    default:
      return new Uint8Array(buffer, byteOffset, length);
  }
}

export function weightDtype(data: TensorData): WeightDtype {
  if (data instanceof Float32Array) return "float32";
  if (data instanceof BigInt64Array) return "int64";
  if (data instanceof Int32Array) return "int32";
  if (data instanceof Int16Array) return "int16";
  if (data instanceof Int8Array) return "int8";
  if (data instanceof Uint8Array) return "uint8";
  throw new Error(`Unsupported tensor data type: ${Object.prototype.toString.call(data)}`);
}

const MAX_TENSOR_BYTES = 1024 * 1024 * 1024;

const contiguousStride = (shape: number[]) => {
  const stride = new Array<number>(shape.length);
  let step = 1;
  for (let d = shape.length - 1; d >= 0; d--) {
    stride[d] = step;
    step *= shape[d];
  }
  return stride;
};

// The elements a view (offset, shape, stride) selects from its storage, in row-major order.
// The view is checked against its storage before anything is allocated: every index it reaches
// lies inside, and the copy stays within the archive's own 1 GiB bound for an entry.
export function gatherStrided(data: TensorData, offset: number, shape: number[], stride: number[], budget?: ConversionBudget): TensorData {
  const count = shape.reduce((product, size) => product * size, 1);
  if (count === 0) return new (data.constructor as new (length: number) => TensorData)(0);
  const highest = shape.reduce((reach, size, d) => reach + (size - 1) * stride[d], offset);
  if (offset < 0 || stride.some((step) => step < 0) || highest >= data.length || count * data.BYTES_PER_ELEMENT > MAX_TENSOR_BYTES)
    throw new Error("tensor view reaches outside its storage");
  budget?.charge(count * data.BYTES_PER_ELEMENT);
  const out = new (data.constructor as new (length: number) => TensorData)(count);
  const index = new Array<number>(shape.length).fill(0);
  let source = offset;
  for (let i = 0; i < count; i++) {
    (out as unknown as unknown[])[i] = (data as unknown as unknown[])[source];
    for (let d = shape.length - 1; d >= 0; d--) {
      index[d]++;
      source += stride[d];
      if (index[d] < shape[d]) break;
      source -= stride[d] * shape[d];
      index[d] = 0;
    }
  }
  return out;
}

const asInt = (value: unknown) => Number(value);

function rebuildTensor(
  storage: unknown,
  offsetValue: unknown,
  sizeValue: unknown,
  strideValue: unknown,
  requiresGrad: unknown,
  budget?: ConversionBudget,
): Tensor | null {
  if (typeof storage !== "object" || storage === null || (storage as Storage).kind !== "storage") return null;
  const data = (storage as Storage).data;
  if (!data || data.length === 0) return null;
  const shape = (Array.isArray(sizeValue) ? sizeValue : []).map(asInt);
  const offset = asInt(offsetValue ?? 0) || 0;
  const count = shape.reduce((product, size) => product * size, 1);
  const contiguous = contiguousStride(shape);
  const stride = Array.isArray(strideValue) && strideValue.length === shape.length ? strideValue.map(asInt) : contiguous;
  // Only a dimension longer than one makes its stride matter.
  const strided = shape.some((size, d) => size > 1 && stride[d] !== contiguous[d]);
  let elements: TensorData;
  if (strided) elements = gatherStrided(data, offset, shape, stride, budget);
  else if (offset > 0 || count < data.length) {
    if (offset + count > data.length) throw new Error("tensor view reaches outside its storage");
    elements = data.subarray(offset, offset + count) as TensorData;
  } else elements = data;
  return { data: elements, shape, stride, dtype: weightDtype(elements), requiresGrad: Boolean(requiresGrad) };
}

const NUMPY_DTYPES: Record<string, string> = {
  float32: "float32",
  float64: "float64",
  float16: "float16",
  int64: "int64",
  int32: "int32",
  int16: "int16",
  int8: "int8",
  uint8: "uint8",
  bool: "bool",
  "<f4": "float32",
  "<f8": "float64",
  "<f2": "float16",
  "<i8": "int64",
  "<i4": "int32",
  "<i2": "int16",
  "<i1": "int8",
  "|u1": "uint8",
  "|b1": "bool",
  ">f4": "float32",
  ">f8": "float64",
};

const first = (args: unknown[]) => (args.length > 0 ? args[0] : []);
const toBytes = (value: unknown) => (value instanceof Uint8Array ? value : new TextEncoder().encode(String(value ?? "")));

const tensorRebuild: Reducer = (args) => rebuildTensor(args[0], args[1], args[2], args[3], args[4]);

export const REDUCERS: Record<string, Reducer> = {
  "torch._utils._rebuild_tensor_v2": tensorRebuild,
  "torch._utils._rebuild_tensor_v3": tensorRebuild,
  "torch._utils._rebuild_device_tensor_v2": tensorRebuild,
  "torch._utils._rebuild_parameter": (args) => {
    const tensor = args[0] as Tensor | null;
    if (tensor && typeof tensor === "object") tensor.requiresGrad = Boolean(args[1]);
    return tensor;
  },
  "torch._utils._rebuild_qtensor": (args) => rebuildTensor(args[0], args[1], args[2], args[3], args[5]),
  "torch._utils._rebuild_sparse_tensor": (args) => ({ __type__: "sparse_tensor", args }),
  "torch._utils._rebuild_sparse_coo_tensor": (args) => ({ __type__: "sparse_tensor", args }),
  "torch.storage._load_from_bytes": (args) => {
    const bytes = toBytes(args[0]);
    return decodeStorage(bytes, "float32", Math.floor(bytes.length / 4));
  },
  "collections.OrderedDict": () => ({}),
  "builtins.dict": () => ({}),
  "torch.Size": first,
  "builtins.tuple": first,
  "builtins.list": first,
  "builtins.set": (args) => new Set(Array.isArray(args[0]) ? args[0] : []),
  "builtins.frozenset": (args) => new Set(Array.isArray(args[0]) ? args[0] : []),
  "numpy.core.multiarray._reconstruct": (args) => ({ __type__: "ndarray", args }),
  "numpy._core.multiarray._reconstruct": (args) => ({ __type__: "ndarray", args }),
  "numpy.dtype": (args) => NUMPY_DTYPES[String(args[0])] ?? "float32",
  "numpy.core.multiarray.dtype": (args) => NUMPY_DTYPES[String(args[0])] ?? "float32",
  "_codecs.encode": (args) => {
    const encoding = String(args[1] ?? "");
    if (encoding !== "latin-1" && encoding !== "latin1") return args[0];
    // Byte strings of older protocols arrive as text with one character per byte.
    const textValue = String(args[0]);
    return /^[\u0000-\u00ff]*$/.test(textValue) ? Uint8Array.from(textValue, (char) => char.charCodeAt(0)) : new TextEncoder().encode(textValue);
  },
  "functools.partial": (args) => new ObjectPlaceholder("functools", "partial", args),
};

// The zip directory, the object stream and where its storages live.
export function openCheckpoint(
  bytes: Uint8Array,
  budget: ConversionBudget = new ConversionBudget(),
): { entries: Map<string, ZipEntry>; pickle: Uint8Array; storageFolder: string } {
  if (bytes.length < 2 || bytes[0] !== 0x50 || bytes[1] !== 0x4b) throw new Error(LEGACY_FORMAT);
  const directory = readDirectory(bytes);
  const entry = directory.find((candidate) => candidate.name.endsWith(".pkl"));
  if (!entry) throw new Error(NO_PICKLE);
  const folder = entry.name.includes("/") ? entry.name.slice(0, entry.name.lastIndexOf("/") + 1) : "";
  const entries = new Map<string, ZipEntry>();
  for (const candidate of directory) if (!entries.has(candidate.name)) entries.set(candidate.name, candidate);
  return { entries, pickle: readCharged(bytes, entry, budget), storageFolder: `${folder}data/` };
}

// An entry's bytes, an inflated entry's size charged before it is inflated.
const readCharged = (bytes: Uint8Array, entry: ZipEntry, budget: ConversionBudget): Uint8Array =>
  readEntry(bytes, entry, (size) => budget.charge(size));

// What decodeStorage allocates besides its input: a converted or realigned copy.
function decodedCopyBytes(bytes: Uint8Array, dtype: StorageDtype, count: number): number {
  const size = elementSize(dtype);
  const length = Math.min(count, Math.floor(bytes.length / size));
  if (dtype === "float64" || dtype === "float16" || dtype === "bfloat16") return length * 4 + (bytes.byteOffset % size !== 0 ? length * size : 0);
  return bytes.byteOffset % size !== 0 ? length * size : 0;
}

const unpickleOptions = (persistentLoad: (id: unknown) => unknown, budget?: ConversionBudget) => ({
  persistentLoad,
  reducers: budget ? chargedReducers(budget) : REDUCERS,
  instantiate: (name: string) => (name.includes("Storage") ? ({ kind: "storage", dtype: storageDtype(name), data: null } satisfies Storage) : undefined),
});

function chargedReducers(budget: ConversionBudget): Record<string, Reducer> {
  const rebuild: Reducer = (args) => rebuildTensor(args[0], args[1], args[2], args[3], args[4], budget);
  return {
    ...REDUCERS,
    "torch._utils._rebuild_tensor_v2": rebuild,
    "torch._utils._rebuild_tensor_v3": rebuild,
    "torch._utils._rebuild_device_tensor_v2": rebuild,
    "torch._utils._rebuild_qtensor": (args) => rebuildTensor(args[0], args[1], args[2], args[3], args[5], budget),
    "torch.storage._load_from_bytes": (args) => {
      const bytes = toBytes(args[0]);
      budget.charge(decodedCopyBytes(bytes, "float32", Math.floor(bytes.length / 4)));
      return decodeStorage(bytes, "float32", Math.floor(bytes.length / 4));
    },
  };
}

// The object stream decoded with every storage left empty: the document's shape, its keys and
// values, at the cost of the stream alone. No storage is inflated.
export function peekCheckpointDocument(pickle: Uint8Array): unknown {
  const emptyStorage = (id: unknown): unknown =>
    Array.isArray(id) && id[0] === "storage" ? ({ kind: "storage", dtype: "float32", data: new Float32Array(0) } satisfies Storage) : { __type__: "persistent_id", id };
  return unpickle(pickle, unpickleOptions(emptyStorage));
}

// Decodes the object stream with its storages; the loaded object as plain values. Everything it
// allocates for the archive is charged to `budget` (TOO_LARGE past it).
export function loadCheckpointObject(bytes: Uint8Array, budget: ConversionBudget = new ConversionBudget()): unknown {
  return loadOpenedCheckpoint(bytes, openCheckpoint(bytes, budget), budget);
}

function loadOpenedCheckpoint(bytes: Uint8Array, opened: ReturnType<typeof openCheckpoint>, budget: ConversionBudget): unknown {
  const { entries, pickle, storageFolder } = opened;
  const persistentLoad = (id: unknown): unknown => {
    if (!Array.isArray(id) || id[0] !== "storage") return { __type__: "persistent_id", id };
    const type = id[1];
    const typeName = isGlobal(type) ? type.name : String(type);
    const dtype = storageDtype(typeName);
    const key = String(id[2]);
    const count = Number(id[4]);
    const entry = [`${storageFolder}${key}`, `data/${key}`, `archive/data/${key}`, key].map((name) => entries.get(name)).find(Boolean);
    if (!entry) {
      console.warn(`Storage not found: ${key}`);
      return { kind: "storage", dtype: "float32", data: new Float32Array(0) } satisfies Storage;
    }
    const raw = readCharged(bytes, entry, budget);
    budget.charge(decodedCopyBytes(raw, dtype, count));
    return { kind: "storage", dtype, data: decodeStorage(raw, dtype, count) } satisfies Storage;
  };
  return unpickle(pickle, unpickleOptions(persistentLoad, budget));
}

const numberList = (value: unknown) => (Array.isArray(value) ? value.map(Number) : []);

export function readConfig(list: unknown[]): RvcConfig {
  const n = (index: number) => Number(list[index]);
  return {
    specChannels: n(0),
    segmentSize: n(1),
    interChannels: n(2),
    hiddenChannels: n(3),
    filterChannels: n(4),
    nHeads: n(5),
    nLayers: n(6),
    kernelSize: n(7),
    pDropout: n(8),
    resblock: list[9],
    resblockKernelSizes: numberList(list[10]),
    resblockDilationSizes: (Array.isArray(list[11]) ? list[11] : []).map(numberList),
    upsampleRates: numberList(list[12]),
    upsampleInitialChannel: n(13),
    upsampleKernelSizes: numberList(list[14]),
    spkEmbedDim: n(15),
    ginChannels: n(16),
    sr: list[17],
  };
}

const isVoiceDocument = (document: unknown): document is Record<string, unknown> =>
  typeof document === "object" && document !== null && "config" in document && "weight" in document;

// A voice checkpoint's configuration and weights. The document is checked for a voice model's
// keys before any storage is inflated; the whole read stays within `budget`.
export function readCheckpoint(bytes: Uint8Array, budget: ConversionBudget = new ConversionBudget()): Checkpoint {
  const opened = openCheckpoint(bytes, budget);
  if (!isVoiceDocument(peekCheckpointDocument(opened.pickle))) throw new Error(NOT_RVC);
  const loaded = loadOpenedCheckpoint(bytes, opened, budget);
  if (!isVoiceDocument(loaded)) throw new Error(NOT_RVC);
  const weights = new Map<string, Weight>();
  const table = loaded.weight;
  if (typeof table === "object" && table !== null) {
    for (const [name, value] of Object.entries(table)) {
      const tensor = value as Tensor | null;
      if (!tensor || typeof tensor !== "object" || !("data" in tensor) || !tensor.data || !ArrayBuffer.isView(tensor.data)) continue;
      weights.set(name, { data: tensor.data, shape: tensor.shape, dtype: tensor.dtype, requiresGrad: tensor.requiresGrad });
    }
  }
  const f0 = loaded.f0;
  return {
    config: readConfig(Array.isArray(loaded.config) ? loaded.config : []),
    weights,
    useF0: f0 === undefined ? true : Boolean(typeof f0 === "bigint" ? f0 !== 0n : f0),
    version: typeof loaded.version === "string" ? loaded.version : "v1",
  };
}

