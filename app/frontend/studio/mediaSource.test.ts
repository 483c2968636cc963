// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { PIECE_BYTES, attachMedia, mediaTypeOf, type ReadPiece } from "./mediaSource";

const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

// jsdom has no object addresses.
const made: Blob[] = [];
const revoked: string[] = [];
Object.assign(URL, {
  createObjectURL: (blob: Blob) => {
    made.push(blob);
    return `blob:kivo/${made.length}`;
  },
  revokeObjectURL: (url: string) => revoked.push(url),
});

afterEach(() => {
  vi.restoreAllMocks();
  made.length = 0;
  revoked.length = 0;
});

// The native reader over `file`, noting each piece asked for.
function readerOf(file: Uint8Array, asked: Array<[number, number]>): ReadPiece {
  return async (_path, offset, length) => {
    asked.push([offset, length]);
    const piece = file.subarray(offset, Math.min(file.length, offset + Math.min(length, PIECE_BYTES)));
    let text = "";
    for (const byte of piece) text += String.fromCharCode(byte);
    return { size: file.length, data: btoa(text) };
  };
}

// An element that can play once told so, as a media engine that has loaded its address.
function element() {
  const audio = document.createElement("audio");
  let ready = 0;
  const played: number[] = [];
  const loads = { count: 0 };
  Object.defineProperty(audio, "readyState", { get: () => ready });
  // A load forgets what was loaded and the position, as the media element's load does.
  Object.defineProperty(audio, "load", {
    value: () => {
      loads.count += 1;
      ready = 0;
      audio.currentTime = 0;
    },
  });
  Object.defineProperty(audio, "play", {
    value: () => {
      played.push(audio.currentTime);
      return Promise.resolve();
    },
  });
  const canPlay = () => {
    ready = 4;
    audio.dispatchEvent(new Event("canplay"));
  };
  return { audio, played, canPlay, loads };
}

describe("studio media source", () => {
  it("reads the file in pieces into one blob of its type, never by fetch or the asset address", async () => {
    const fetched = vi.spyOn(globalThis, "fetch");
    const file = new Uint8Array(2 * PIECE_BYTES + 10).map((_, i) => (i * 7) & 0xff);
    const asked: Array<[number, number]> = [];
    const { audio } = element();
    const media = attachMedia(audio, "/data/studio/inputs/take.MP3", readerOf(file, asked));
    expect(audio.getAttribute("src")).toBeNull();
    await settle();
    expect(asked).toEqual([
      [0, PIECE_BYTES],
      [PIECE_BYTES, PIECE_BYTES],
      [2 * PIECE_BYTES, PIECE_BYTES],
    ]);
    expect(audio.src).toBe("blob:kivo/1");
    expect(made[0]?.type).toBe("audio/mpeg");
    const bytes = await new Promise<Uint8Array>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
      reader.readAsArrayBuffer(made[0] as Blob);
    });
    expect(bytes).toEqual(file);
    expect(fetched).not.toHaveBeenCalled();
    media.release();
    expect(revoked).toEqual(["blob:kivo/1"]);
  });

  it("plays a press made before the file loaded once the element can play, and a press after at once", async () => {
    const { audio, played, canPlay } = element();
    const media = attachMedia(audio, "/data/studio/outputs/studio_a.wav", readerOf(new Uint8Array(64), []));
    media.whenPlayable(() => {
      audio.currentTime = 1.5;
      void audio.play();
    });
    await settle();
    expect(played).toEqual([]);
    canPlay();
    expect(played).toEqual([1.5]);
    media.whenPlayable(() => void audio.play());
    expect(played).toEqual([1.5, 1.5]);
  });

  it("loads a file that sat loaded again before its first start, from where the user left it", async () => {
    const { audio, played, canPlay, loads } = element();
    const media = attachMedia(audio, "/data/studio/outputs/studio_a.wav", readerOf(new Uint8Array(64), []));
    await settle();
    canPlay();
    expect(loads.count).toBe(1);
    audio.currentTime = 2.25;
    media.whenPlayable(() => void audio.play());
    expect(loads.count).toBe(2);
    expect(played).toEqual([]);
    canPlay();
    expect(played).toEqual([2.25]);
    // Later starts play what is loaded at once.
    media.whenPlayable(() => void audio.play());
    expect(loads.count).toBe(2);
    expect(played).toEqual([2.25, 2.25]);
  });

  it("drops a waiting press on a second press and on release", async () => {
    const { audio, played, canPlay } = element();
    const media = attachMedia(audio, "/data/studio/a.wav", readerOf(new Uint8Array(8), []));
    media.whenPlayable(() => void audio.play());
    expect(media.cancelWaiting()).toBe(true);
    expect(media.cancelWaiting()).toBe(false);
    media.whenPlayable(() => void audio.play());
    media.release();
    await settle();
    canPlay();
    expect(played).toEqual([]);
    expect(audio.getAttribute("src")).toBeNull();
  });

  it("reports a file that cannot be read, and nothing once released", async () => {
    const failures: unknown[] = [];
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    attachMedia(element().audio, "/data/studio/a.wav", async () => Promise.reject("Studio media does not exist"), (error) => failures.push(error));
    const media = attachMedia(element().audio, "/data/studio/b.wav", async () => Promise.reject("gone"), (error) => failures.push(error));
    media.release();
    await settle();
    expect(failures).toEqual(["Studio media does not exist"]);
    expect(mediaTypeOf("/x/y.oga")).toBe("audio/ogg");
  });
});
