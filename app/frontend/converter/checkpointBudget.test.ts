// Checkpoints whose storages inflate far past their file: the document is judged before any
// storage is inflated, and what one conversion allocates for the archive is bounded as a whole.

import { deflateRawSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { ConversionBudget, NOT_RVC, readCheckpoint, TOO_LARGE } from "./checkpoint";
import { zip } from "./testZip";

const MiB = 1024 * 1024;

// A protocol-2 object stream, written opcode by opcode as torch.save writes it.
class PickleWriter {
  private parts: number[] = [0x80, 2];
  private op(...bytes: number[]) {
    this.parts.push(...bytes);
    return this;
  }
  text(value: string) {
    const bytes = new TextEncoder().encode(value);
    return this.op(0x58, ...int32(bytes.length), ...bytes);
  }
  int(value: number) {
    return this.op(0x4a, ...int32(value));
  }
  global(module: string, name: string) {
    return this.op(0x63, ...new TextEncoder().encode(`${module}\n${name}\n`));
  }
  mark = () => this.op(0x28);
  tuple = () => this.op(0x74);
  reduce = () => this.op(0x52);
  dict = () => this.op(0x7d);
  list = () => this.op(0x5d);
  setItems = () => this.op(0x75);
  // torch._utils._rebuild_tensor_v2 over storage `key` of `count` floats, one dimension.
  tensor(key: string, count: number) {
    this.global("torch._utils", "_rebuild_tensor_v2").mark();
    this.mark().text("storage").global("torch", "FloatStorage").text(key).text("cpu").int(count).tuple().op(0x51);
    this.int(0).mark().int(count).tuple().mark().int(1).tuple().op(0x89);
    this.global("collections", "OrderedDict").op(0x29).reduce();
    return this.tuple().reduce();
  }
  bytes() {
    return new Uint8Array([...this.parts, 0x2e]);
  }
}
const int32 = (value: number) => [value & 0xff, (value >>> 8) & 0xff, (value >>> 16) & 0xff, (value >>> 24) & 0xff];

// `count` storages of `each` zero bytes, deflated once and stored `count` times, under a document
// that is a voice model's ({'config': [], 'weight': {...}}) or is not ({'model': {...}}).
function storageBomb(count: number, each: number, voiceKeys: boolean): Uint8Array {
  const pickle = new PickleWriter().dict().mark();
  if (voiceKeys) pickle.text("config").list().text("weight");
  else pickle.text("model");
  pickle.dict().mark();
  for (let i = 0; i < count; i++) pickle.text(`layer${i}.weight`).tensor(String(i), each / 4);
  pickle.setItems().setItems();
  const zeros = new Uint8Array(deflateRawSync(new Uint8Array(each), { level: 9 }));
  return zip([
    { name: "archive/data.pkl", data: pickle.bytes() },
    ...Array.from({ length: count }, (_, i) => ({ name: `archive/data/${i}`, data: new Uint8Array(0), compressed: zeros, declaredSize: each })),
  ]);
}

describe("a checkpoint's memory", () => {
  it("four 256 MiB storages in a 1 MB file that is no voice model are refused before one is inflated", () => {
    const bomb = storageBomb(4, 256 * MiB, false);
    expect(bomb.length).toBeLessThan(1.1 * MiB);
    const budget = new ConversionBudget();
    expect(() => readCheckpoint(bomb, budget)).toThrow(NOT_RVC);
    expect(budget.charged).toBeLessThan(4096); // the object stream alone
  });

  it.each([
    ["within the bound", 40 * MiB, null],
    ["past the bound", 10 * MiB, TOO_LARGE],
  ])("a voice model's storages %s", (_name, limit, refusal) => {
    const bomb = storageBomb(4, 4 * MiB, true);
    const budget = new ConversionBudget(limit);
    if (refusal) {
      expect(() => readCheckpoint(bomb, budget)).toThrow(refusal);
      expect(budget.charged).toBeLessThanOrEqual(limit);
      expect(budget.charged).toBeGreaterThanOrEqual(8 * MiB); // two storages inflated before the third was refused
    } else {
      const checkpoint = readCheckpoint(bomb, budget);
      expect([...checkpoint.weights.values()].map((weight) => weight.data.length)).toEqual([MiB, MiB, MiB, MiB]);
      expect(budget.charged).toBeGreaterThanOrEqual(16 * MiB);
    }
  });
});
