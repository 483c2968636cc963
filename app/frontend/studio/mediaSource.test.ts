// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { attachMedia, mediaTypeOf } from "./mediaSource";

// A media element whose engine refuses every address but a blob one, as WebKitGTK's refuses the
// asset scheme.
function refusingElement() {
  const audio = document.createElement("audio");
  Object.defineProperty(audio, "load", {
    value: () => {
      if (!audio.src.startsWith("blob:")) queueMicrotask(() => audio.dispatchEvent(new Event("error")));
    },
  });
  return audio;
}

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

describe("studio media source", () => {
  it("plays a file the asset scheme cannot give the engine from its bytes over the bridge, never by fetch", async () => {
    const fetched = vi.spyOn(globalThis, "fetch");
    const read: string[] = [];
    const audio = refusingElement();
    const release = attachMedia(audio, "/data/studio/inputs/take.MP3", async (path) => {
      read.push(path);
      return btoa("ID3 bytes");
    });
    expect(audio.src).not.toMatch(/^blob:/);
    await settle();
    expect(read).toEqual(["/data/studio/inputs/take.MP3"]);
    expect(audio.src).toBe("blob:kivo/1");
    expect(made[0]?.type).toBe("audio/mpeg");
    const text = await new Promise<string>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.readAsText(made[0] as Blob);
    });
    expect(text).toBe("ID3 bytes");
    expect(fetched).not.toHaveBeenCalled();
    release();
    expect(revoked).toEqual(["blob:kivo/1"]);
  });

  it("plays on from the blob address when the engine refused the asset address only at the play request", async () => {
    const audio = document.createElement("audio");
    const played: number[] = [];
    // This engine tries an address when asked to play; the blob address it takes at once.
    Object.defineProperty(audio, "load", { value: () => undefined });
    Object.defineProperty(audio, "readyState", { get: () => (audio.src.startsWith("blob:") ? 1 : 0) });
    Object.defineProperty(audio, "play", {
      value: () => {
        if (!audio.src.startsWith("blob:")) {
          audio.dispatchEvent(new Event("play"));
          queueMicrotask(() => audio.dispatchEvent(new Event("error")));
        } else played.push(audio.currentTime);
        return Promise.resolve();
      },
    });
    attachMedia(audio, "/data/studio/take.wav", async () => btoa("RIFF"));
    await settle();
    expect(played).toEqual([]);
    audio.currentTime = 1.5;
    void audio.play();
    await settle();
    expect(audio.src).toMatch(/^blob:/);
    expect(played).toEqual([1.5]);
  });

  it("reports a file that cannot be read, and nothing once released", async () => {
    const failures: unknown[] = [];
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    attachMedia(refusingElement(), "/data/studio/a.wav", async () => Promise.reject("File not found"), (error) => failures.push(error));
    const release = attachMedia(refusingElement(), "/data/studio/b.wav", async () => Promise.reject("gone"), (error) => failures.push(error));
    release();
    await settle();
    expect(failures).toEqual(["File not found"]);
    expect(mediaTypeOf("/x/y.oga")).toBe("audio/ogg");
  });
});
