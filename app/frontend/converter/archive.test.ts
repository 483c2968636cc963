import { deflateRawSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { inflate, INVALID_ZIP, readDirectory, readEntry } from "./archive";
import { zip } from "./testZip";
import { convertCheckpoint, LEGACY_FORMAT, NO_PICKLE, NOT_RVC, openCheckpoint } from "./rvcConverter";

const noisy = (length: number) => {
  let seed = 7;
  return new Uint8Array(length).map(() => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 24) & 0xff);
};
const repetitive = (length: number) => new Uint8Array(length).map((_, i) => "voice data "[i % 11].charCodeAt(0));

describe("checkpoint archive", () => {
  it.each([
    ["stored", false, noisy(5_000)],
    ["deflated text", true, repetitive(120_000)],
    ["deflated noise", true, noisy(70_000)],
    ["empty", true, new Uint8Array(0)],
  ])("reads a %s entry byte for byte", (_name, deflate, data) => {
    const archive = zip([{ name: "model/data.pkl", data, deflate }]);
    const [entry] = readDirectory(archive);
    expect(entry.name).toBe("model/data.pkl");
    expect(readEntry(archive, entry)).toEqual(data);
  });

  it("finds the object stream and its storage folder", () => {
    const archive = zip([
      { name: "archive/version", data: repetitive(2) },
      { name: "archive/data.pkl", data: repetitive(40), deflate: true },
      { name: "archive/data/0", data: noisy(16) },
    ]);
    const opened = openCheckpoint(archive);
    expect(opened.storageFolder).toBe("archive/data/");
    expect(opened.pickle).toEqual(repetitive(40));
  });

  it.each([
    ["a file that is no zip", new Uint8Array([0x80, 0x02, 0x7d, 0x71]), LEGACY_FORMAT],
    ["a zip without a pickle", zip([{ name: "weights.bin", data: noisy(10) }]), NO_PICKLE],
    ["a zip with a cut directory", zip([{ name: "data.pkl", data: noisy(10) }]).subarray(0, 40), INVALID_ZIP],
  ])("refuses %s", (_name, bytes, message) => {
    expect(() => convertCheckpoint(bytes)).toThrow(message);
  });

  it("a readable object stream that is no RVC checkpoint says so", () => {
    // pickle of {} at protocol 2
    const emptyDict = new Uint8Array([0x80, 0x02, 0x7d, 0x71, 0x00, 0x2e]);
    expect(() => convertCheckpoint(zip([{ name: "m/data.pkl", data: emptyDict, deflate: true }]))).toThrow(NOT_RVC);
  });
});

describe("declared sizes", () => {
  it.each([
    ["4 GiB", 4 * 1024 ** 3],
    ["just over 1 GiB", 1024 ** 3 + 1],
    ["more than deflate can expand", 0],
  ])("an entry declaring %s is refused before anything is allocated", (_name, declared) => {
    const data = repetitive(1000);
    const archive = zip([{ name: "data.pkl", data, deflate: true }]);
    const [entry] = readDirectory(archive);
    const size = declared || entry.compressedSize * 1032 + 1;
    const lying = zip([{ name: "data.pkl", data, deflate: true, declaredSize: size }]);
    const [read] = readDirectory(lying);
    expect(read.size).toBe(size);
    expect(() => readEntry(lying, read)).toThrow(INVALID_ZIP);
  });

  it.each([
    ["smaller", 999],
    ["larger", 1001],
  ])("inflating to a size %s than declared is invalid", (_name, declared) => {
    const lying = zip([{ name: "data.pkl", data: repetitive(1000), deflate: true, declaredSize: declared }]);
    expect(() => readEntry(lying, readDirectory(lying)[0])).toThrow(INVALID_ZIP);
  });

  it.each([
    ["stored blocks only", 0, () => noisy(150_000)],
    ["text, noise and text again", 6, () => new Uint8Array([...repetitive(70_000), ...noisy(70_000), ...repetitive(70_000)])],
    ["fast compression", 1, () => new Uint8Array([...noisy(3_000), ...repetitive(90_000)])],
    ["best compression", 9, () => new Uint8Array([...repetitive(50_000), ...noisy(50_000)])],
  ])("inflates %s byte for byte", (_name, level, make) => {
    const data = make();
    expect(inflate(new Uint8Array(deflateRawSync(data, { level })), data.length)).toEqual(data);
  });

  it("a stored block right after a compressed one (a sync flush) keeps every byte", () => {
    // Python's zlib: compress, flush with Z_SYNC_FLUSH (an empty stored block), compress again
    const stream = Uint8Array.from("2acbcf4c4e5548492c49542823c404000000ffffcbcd2f4a45e2eb289464a4e6810885d4bc1400".match(/../g) ?? [], (pair) => parseInt(pair, 16));
    const text = "voice data voice data voice data voice data more voice data, then the end";
    expect(new TextDecoder().decode(inflate(stream, text.length))).toBe(text);
  });

  it("a truncated deflate stream is invalid", () => {
    const full = deflateRawSync(repetitive(10_000));
    expect(() => inflate(new Uint8Array(full.subarray(0, full.length - 4)), 10_000)).toThrow(INVALID_ZIP);
  });
});
