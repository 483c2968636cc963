import { describe, expect, it } from "vitest";
import { decodeStorage, halfToFloat, REDUCERS, storageDtype } from "./checkpoint";
import { foldWeightNorm } from "./graph";

const storage = (data: Float32Array) => ({ kind: "storage", dtype: "float32", data });
const rebuild = REDUCERS["torch._utils._rebuild_tensor_v2"];

describe("storages and tensors", () => {
  it.each([
    ["HalfStorage", "float16"],
    ["BFloat16Storage", "bfloat16"],
    ["FloatStorage", "float32"],
    ["DoubleStorage", "float64"],
    ["LongStorage", "int64"],
    ["IntStorage", "int32"],
    ["ShortStorage", "int16"],
    ["CharStorage", "int8"],
    ["ByteStorage", "uint8"],
    ["BoolStorage", "bool"],
    ["QInt8Storage", "qint8"],
    ["QUInt8Storage", "quint8"],
    ["ComplexFloatStorage", "complex64"],
    ["UntypedStorage", "float32"],
  ])("a %s holds %s", (name, dtype) => {
    expect(storageDtype(name)).toBe(dtype);
  });

  it.each([
    [0x3c00, 1],
    [0xc000, -2],
    [0x0001, 2 ** -24],
    [0x03ff, 1023 * 2 ** -24],
    [0x7bff, 65504],
    [0x7c00, Infinity],
    [0xfc00, -Infinity],
    [0x8000, -0],
  ])("half precision 0x%s decodes in full", (bits, value) => {
    expect(halfToFloat(bits)).toBe(value);
  });

  it("half precision NaN stays NaN", () => {
    expect(halfToFloat(0x7e00)).toBeNaN();
  });

  it("a storage that does not start on its element size is copied first, and float64 becomes float32", () => {
    const raw = new Uint8Array(17);
    new DataView(raw.buffer).setFloat64(1, 0.25, true);
    new DataView(raw.buffer).setFloat64(9, -3, true);
    const decoded = decodeStorage(raw.subarray(1), "float64", 2);
    expect(decoded).toBeInstanceOf(Float32Array);
    expect(Array.from(decoded as Float32Array)).toEqual([0.25, -3]);
  });

  it.each([
    // [shape, stride, offset, expected] over the storage 0, 1, …, 11
    ["a contiguous view", [2, 3], [3, 1], 0, [0, 1, 2, 3, 4, 5]],
    ["a contiguous view from an offset", [2, 2], [2, 1], 4, [4, 5, 6, 7]],
    ["a transposed matrix", [3, 2], [1, 3], 0, [0, 3, 1, 4, 2, 5]],
    ["every other element", [4], [2], 1, [1, 3, 5, 7]],
    ["a transposed 3-d view", [2, 2, 3], [3, 6, 1], 0, [0, 1, 2, 6, 7, 8, 3, 4, 5, 9, 10, 11]],
    ["a dimension of one with any stride", [1, 4], [99, 1], 2, [2, 3, 4, 5]],
  ])("%s gives its elements in row-major order", (_name, shape, stride, offset, expected) => {
    const data = Float32Array.from({ length: 12 }, (_, i) => i);
    const tensor = rebuild([storage(data), offset, shape, stride, false]) as { data: Float32Array; shape: number[] };
    expect(Array.from(tensor.data)).toEqual(expected);
    expect(tensor.shape).toEqual(shape);
  });

  it.each([
    ["reaching past its storage", [3, 2], [1, 11], 0],
    ["starting past its storage", [2], [2], 11],
    ["with a negative stride", [3, 2], [-1, 3], 4],
    ["repeating one element into more than 1 GiB", [1 << 16, 1 << 13], [0, 0], 0],
  ])("a view %s is refused before anything is allocated", (_name, shape, stride, offset) => {
    expect(() => rebuild([storage(new Float32Array(12)), offset, shape, stride, false])).toThrow("tensor view reaches outside its storage");
  });

  it("a broadcast view within bounds repeats its elements", () => {
    const tensor = rebuild([storage(Float32Array.of(1, 2, 3)), 0, [2, 3], [0, 1], false]) as { data: Float32Array };
    expect(Array.from(tensor.data)).toEqual([1, 2, 3, 1, 2, 3]);
  });

  it("a storage without data gives no tensor", () => {
    expect(rebuild([{ kind: "storage", dtype: "float32", data: null }, 0, [2], [1], false])).toBeNull();
  });

  it("folds magnitude and direction per output channel", () => {
    const weight = (values: number[], shape: number[]) => ({ data: Float32Array.from(values), shape, dtype: "float32" as const, requiresGrad: false });
    const folded = foldWeightNorm(weight([2, 0.5], [2, 1, 1]), weight([3, 4, 0, -1], [2, 1, 2]));
    expect(folded.shape).toEqual([2, 1, 2]);
    const expected = [(3 * 2) / 5, (4 * 2) / 5, 0, -0.5];
    Array.from(folded.data as Float32Array).forEach((value, i) => expect(value).toBeCloseTo(expected[i], 6));
  });
});
