import { describe, expect, it } from "vitest";
import {
  DEFAULT_DOWNLOAD_MESSAGE,
  DownloadFailureRecorder,
  checkDownloadCapacity,
  downloadFailureMessage,
  failureCodeOf,
  formatDownloadSize,
  normaliseFailure,
  parseDownloadFailure,
} from "./downloadFailures";

const GIB = 1024 ** 3;

// Renders keys with their values so the chosen key and the formatted sizes are both visible.
const translate = (key: string, values?: Record<string, string>) => (values ? `${key} ${JSON.stringify(values)}` : key);

describe("parseDownloadFailure", () => {
  it.each([
    {
      name: "a disk-full text with both byte counts",
      input: "[DOWNLOAD_DISK_FULL][DISK_FREE_UP_BYTES=1048576][DISK_SIZE_BYTES=2147483648] Not enough space.",
      want: { code: "DOWNLOAD_DISK_FULL", stage: "storage", message: "Not enough space.", freeUpBytes: 1048576, sizeBytes: 2147483648 },
    },
    {
      name: "a text without any bracket",
      input: "socket closed",
      want: { code: "DOWNLOAD_UNKNOWN", stage: "request", message: DEFAULT_DOWNLOAD_MESSAGE },
    },
    {
      name: "a code with nothing behind it",
      input: new Error("[DOWNLOAD_STREAM_INTERRUPTED]"),
      want: { code: "DOWNLOAD_STREAM_INTERRUPTED", stage: "stream", message: DEFAULT_DOWNLOAD_MESSAGE },
    },
    {
      name: "a verification code",
      input: "[DOWNLOAD_CATALOG_MISMATCH] Hash differs.",
      want: { code: "DOWNLOAD_CATALOG_MISMATCH", stage: "verification", message: "Hash differs." },
    },
    {
      name: "the library's save code",
      input: "[VOICE_LIBRARY_SAVE_FAILED] Could not save.",
      want: { code: "VOICE_LIBRARY_SAVE_FAILED", stage: "import" },
    },
    {
      name: "an unlisted download code",
      input: "[DOWNLOAD_HTTP_STATUS] Server said no.",
      want: { code: "DOWNLOAD_HTTP_STATUS", stage: "request" },
    },
    {
      name: "a code outside downloads",
      input: "[AUDIO_ROUTE_BUSY] Busy.",
      want: { code: "AUDIO_ROUTE_BUSY", stage: "unknown" },
    },
    {
      name: "an annotation before the code and a sentence around the code",
      input: "[DOWNLOAD_SOURCE=mirror] Failed: [DOWNLOAD_STREAM_INTERRUPTED] cut off",
      want: { code: "DOWNLOAD_STREAM_INTERRUPTED", message: "Failed: cut off", downloadSource: "mirror" },
    },
    {
      name: "a later annotation replacing an earlier one",
      input: "[DOWNLOAD_X][DOWNLOAD_SOURCE=other][DOWNLOAD_SOURCE=huggingface] x",
      want: { downloadSource: "huggingface" },
    },
    {
      name: "a source other than the two known ones",
      input: "[DOWNLOAD_X][DOWNLOAD_SOURCE=cdn] x",
      want: { downloadSource: null },
    },
    {
      name: "an annotation value with an upper-case letter stays in the text",
      input: "[DOWNLOAD_DISK_FULL][DISK_FREE_UP_BYTES=12A] x",
      want: { code: "DOWNLOAD_DISK_FULL", freeUpBytes: null },
    },
    {
      name: "byte counts of 16 digits and of 0",
      input: "[DOWNLOAD_DISK_FULL][DISK_FREE_UP_BYTES=1234567890123456][DISK_SIZE_BYTES=0] x",
      want: { freeUpBytes: null, sizeBytes: null },
    },
    { name: "no text at all", input: 42, want: { code: "DOWNLOAD_UNKNOWN", message: DEFAULT_DOWNLOAD_MESSAGE } },
  ])("$name", ({ input, want }) => {
    expect(parseDownloadFailure(input)).toMatchObject(want);
  });
});

describe("formatDownloadSize", () => {
  it.each([
    [1, "1 MB"],
    [1048576, "1 MB"],
    [1048577, "2 MB"],
    [135_000_000, "129 MB"],
    [GIB - 1, "1024 MB"],
    [GIB, "1.0 GB"],
    [1.5 * GIB, "1.5 GB"],
    [2147483648, "2.0 GB"],
  ])("%d bytes read as %s", (bytes, text) => {
    expect(formatDownloadSize(bytes)).toBe(text);
  });
});

describe("checkDownloadCapacity", () => {
  it.each([
    { name: "enough space", capacity: { sufficient: true, availableBytes: 0, requiredBytes: GIB }, want: null },
    { name: "unknown free space", capacity: { sufficient: false, availableBytes: null, requiredBytes: GIB }, want: null },
  ])("$name passes", ({ capacity, want }) => {
    expect(checkDownloadCapacity(capacity)).toBe(want);
  });

  it("asks to free the difference and names the size less the reserve, in text that parses back", () => {
    const error = checkDownloadCapacity({ sufficient: false, availableBytes: GIB, requiredBytes: 3 * GIB });
    expect(error?.message).toBe(
      "[DOWNLOAD_DISK_FULL][DISK_FREE_UP_BYTES=2147483648][DISK_SIZE_BYTES=3087007744] Not enough disk space: " +
        "free up 2.0 GB to download AI voices (2.9 GB), then try again.",
    );
    expect(parseDownloadFailure(error)).toMatchObject({
      code: "DOWNLOAD_DISK_FULL",
      freeUpBytes: 2147483648,
      sizeBytes: 3087007744,
    });
  });

  it("never asks for less than one byte", () => {
    const error = checkDownloadCapacity({ sufficient: false, availableBytes: 5 * GIB, requiredBytes: 100 }, "speech models");
    expect(parseDownloadFailure(error)).toMatchObject({ freeUpBytes: 1, sizeBytes: 1 });
    expect(error?.message).toContain("to download speech models (1 MB)");
  });
});

describe("downloadFailureMessage", () => {
  it.each([
    {
      name: "disk full with both sizes",
      input: "[DOWNLOAD_DISK_FULL][DISK_FREE_UP_BYTES=1048576][DISK_SIZE_BYTES=2147483648] Native sentence.",
      want: 'errorToast.diskFullDesc {"freeUp":"1 MB","size":"2.0 GB"}',
    },
    { name: "disk full with one size", input: "[DOWNLOAD_DISK_FULL][DISK_SIZE_BYTES=5] Native.", want: "errorToast.diskFullUnknownDesc" },
    { name: "any other code", input: "[DOWNLOAD_STREAM_INTERRUPTED] The connection dropped.", want: "The connection dropped." },
  ])("$name", ({ input, want }) => {
    expect(downloadFailureMessage(parseDownloadFailure(input), translate)).toBe(want);
  });
});

describe("DownloadFailureRecorder", () => {
  const diskFull = { code: "DOWNLOAD_DISK_FULL" };
  const network = { code: "DOWNLOAD_STREAM_INTERRUPTED" };

  it("reports a stream of disk-full failures once a minute, counted from the first report", () => {
    const recorder = new DownloadFailureRecorder();
    expect(recorder.record("core_models", diskFull, 0)).toBe(true);
    expect(recorder.record("core_models", diskFull, 30_000)).toBe(false);
    expect(recorder.record("core_models", diskFull, 59_999)).toBe(false);
    expect(recorder.record("core_models", diskFull, 70_000)).toBe(true);
  });

  it("keeps keys apart", () => {
    const recorder = new DownloadFailureRecorder();
    expect(recorder.record("core_models", diskFull, 0)).toBe(true);
    expect(recorder.record("community_voice", diskFull, 1_000)).toBe(true);
  });

  it("forgets the key on another failure or when cleared", () => {
    const recorder = new DownloadFailureRecorder();
    recorder.record("core_models", diskFull, 0);
    expect(recorder.record("core_models", network, 10_000)).toBe(true);
    expect(recorder.record("core_models", network, 11_000)).toBe(true);
    expect(recorder.record("core_models", diskFull, 20_000)).toBe(true);
    recorder.clear("core_models");
    expect(recorder.record("core_models", diskFull, 21_000)).toBe(true);
  });
});

describe("failureCodeOf", () => {
  it.each([
    ["Request timed out while we tried to fetch", "timeout"],
    ["ENOSPC: write failed", "disk_full"],
    ["std::bad_alloc", "out_of_memory"],
    ["Access denied to folder", "permission"],
    ["Runtime not installed", "model_missing"],
    ["HTTP 502", "network"],
    ["Operation not supported here", "unsupported"],
    ["Something odd", "unknown"],
  ])("%s → %s", (text, code) => {
    expect(failureCodeOf(new Error(text))).toBe(code);
  });
});

describe("normaliseFailure", () => {
  it.each([
    [{ failure_code: "disk_full", failure_stage: "download" }, { failure_code: "disk_full", failure_stage: "download" }],
    [{ failure_code: "DISK_FULL", failure_stage: "install" }, { failure_code: "unknown", failure_stage: "unknown" }],
    [{}, { failure_code: "unknown", failure_stage: "unknown" }],
  ])("%o", (input, want) => {
    expect(normaliseFailure(input)).toEqual(want);
  });
});
