// Loads a workspace file into an audio element. The window's media engine (WebKitGTK's GStreamer
// player) takes only http(s), blob, data and file addresses, never the asset scheme, so the file's
// bytes come over the command bridge in pieces (`studio_read_media`, at most a mebibyte each, so that
// no reply carries a whole five-minute recording) and play from a blob address that carries the
// type of the file's extension. The reading starts as soon as a file is attached, and a play asked
// for before the element can play waits for it rather than racing the load.

const TYPES: Record<string, string> = { wav: "audio/wav", mp3: "audio/mpeg", flac: "audio/flac", ogg: "audio/ogg", oga: "audio/ogg" };

export function mediaTypeOf(path: string): string {
  const extension = path.split(".").pop()?.toLowerCase() ?? "";
  return TYPES[extension] ?? "audio/wav";
}

// The bytes asked for per piece; the native side hands out no more than this.
export const PIECE_BYTES = 1 << 20;

// One piece of the file (the native `studio_read_media`): the file's length in bytes and the
// piece's bytes as base64.
export interface MediaPiece {
  size: number;
  data: string;
}
export type ReadPiece = (path: string, offset: number, length: number) => Promise<MediaPiece>;

function bytesOf(base64: string): Uint8Array<ArrayBuffer> {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// The whole file as a blob, read piece by piece; stops early (null) once `cancelled` says so.
export async function readMedia(path: string, readPiece: ReadPiece, cancelled: () => boolean): Promise<Blob | null> {
  const parts: Uint8Array<ArrayBuffer>[] = [];
  let offset = 0;
  for (;;) {
    const piece = await readPiece(path, offset, PIECE_BYTES);
    if (cancelled()) return null;
    const bytes = bytesOf(piece.data);
    parts.push(bytes);
    offset += bytes.length;
    // A file that shrank while it was read ends at its last piece.
    if (bytes.length === 0 || offset >= piece.size) break;
  }
  return new Blob(parts, { type: mediaTypeOf(path) });
}

// A file attached to an element.
export interface AttachedMedia {
  // Runs `start` once the element can play the file (its address set and data to play loaded): at
  // once when it can, else as soon as it can; the first start after the address was set loads the
  // element again and runs once that load can play. A later call replaces a waiting one.
  whenPlayable(start: () => void): void;
  // Drops a waiting `start`; whether there was one.
  cancelWaiting(): boolean;
  // Drops the blob address and whatever still waits.
  release(): void;
}

// HTMLMediaElement.HAVE_FUTURE_DATA: the element has data to play from its position on, so that the
// press starts what is already loaded.
const CAN_PLAY = 3;

// `onFailure` hears a file that could not be read, or the engine's MediaError for one it could not
// play.
export function attachMedia(audio: HTMLAudioElement, path: string, readPiece: ReadPiece, onFailure?: (error: unknown) => void): AttachedMedia {
  let blobUrl: string | null = null;
  let released = false;
  let waiting: (() => void) | null = null;
  // Whether the element has been started since its address was set. WebKit's media engine holds
  // the first start of an element back by about as long as the element has sat loaded (seconds
  // after a file waited seconds, nothing for a quarter of a minute after half a minute), while a
  // fresh load of the same blob plays within milliseconds; so the first start loads again first.
  let started = false;
  const playable = () => blobUrl !== null && audio.readyState >= CAN_PLAY;
  const runWaiting = () => {
    if (!waiting || !playable()) return;
    const start = waiting;
    waiting = null;
    started = true;
    start();
  };
  const failed = () => {
    if (!blobUrl || released) return;
    waiting = null;
    onFailure?.(audio.error);
  };
  audio.addEventListener("canplay", runWaiting);
  audio.addEventListener("error", failed);
  audio.removeAttribute("src");
  // The element loads the blob as soon as it has its address, so that the first press plays at once.
  audio.preload = "auto";
  readMedia(path, readPiece, () => released)
    .then((blob) => {
      if (!blob || released) return;
      blobUrl = URL.createObjectURL(blob);
      audio.src = blobUrl;
      audio.load();
      runWaiting();
    })
    .catch((error) => {
      console.error("Could not load the audio file:", error);
      if (!released) {
        waiting = null;
        onFailure?.(error);
      }
    });
  return {
    whenPlayable(start) {
      if (blobUrl !== null && !started) {
        started = true;
        // The load sets the position back to 0: the start goes on from where the user left it.
        const position = audio.currentTime;
        waiting = () => {
          if (position > 0) audio.currentTime = position;
          start();
        };
        audio.load();
        return;
      }
      waiting = start;
      runWaiting();
    },
    cancelWaiting() {
      const had = waiting !== null;
      waiting = null;
      return had;
    },
    release() {
      released = true;
      waiting = null;
      audio.removeEventListener("canplay", runWaiting);
      audio.removeEventListener("error", failed);
      if (blobUrl) URL.revokeObjectURL(blobUrl);
    },
  };
}
