// Points an audio element at a workspace file. The element first takes the file's asset address;
// where the media engine cannot load that scheme (WebKitGTK's player takes only http(s), blob and
// file addresses), the file's bytes come over the command bridge, which the page's policy allows,
// and play from a blob address that carries the type of its extension.

import { toAssetUrl } from "../shell/nativeClient";

const TYPES: Record<string, string> = { wav: "audio/wav", mp3: "audio/mpeg", flac: "audio/flac", ogg: "audio/ogg", oga: "audio/ogg" };

export function mediaTypeOf(path: string): string {
  const extension = path.split(".").pop()?.toLowerCase() ?? "";
  return TYPES[extension] ?? "audio/wav";
}

// The file's bytes as base64 (the native `read_file_as_base64`).
export type ReadFile = (path: string) => Promise<string>;

function bytesOf(base64: string): Uint8Array<ArrayBuffer> {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// Returns a release function that drops the blob address, if one was made. `onFailure` hears a
// file that could be loaded neither way.
export function attachMedia(audio: HTMLAudioElement, path: string, readFile: ReadFile, onFailure?: (error: unknown) => void): () => void {
  let blobUrl: string | null = null;
  let released = false;
  // The engine may try the address only once it is asked to play: that request, and the position
  // it was made at, carry over to the blob address.
  let playRequested = false;
  const requested = () => {
    playRequested = true;
  };
  const fallback = () => {
    audio.removeEventListener("error", fallback);
    audio.removeEventListener("play", requested);
    const resume = playRequested || !audio.paused;
    const position = audio.currentTime;
    readFile(path)
      .then((base64) => {
        if (released) return;
        blobUrl = URL.createObjectURL(new Blob([bytesOf(base64)], { type: mediaTypeOf(path) }));
        audio.src = blobUrl;
        audio.load();
        if (!resume) return;
        const start = () => {
          audio.currentTime = position;
          audio.play().catch((error) => onFailure?.(error));
        };
        if (audio.readyState >= 1) start();
        else audio.addEventListener("loadedmetadata", start, { once: true });
      })
      .catch((error) => {
        console.error("Could not load the audio file:", error);
        if (!released) onFailure?.(error);
      });
  };
  audio.addEventListener("error", fallback);
  audio.addEventListener("play", requested);
  audio.src = toAssetUrl(path);
  audio.load();
  return () => {
    released = true;
    audio.removeEventListener("error", fallback);
    audio.removeEventListener("play", requested);
    if (blobUrl) URL.revokeObjectURL(blobUrl);
  };
}
