// Points an audio element at a workspace file through its asset address. When the media engine
// cannot take the address as it is (it gets no media type from the asset scheme), the file is
// fetched once and played from a blob address that carries the type of its extension.

import { toAssetUrl } from "../shell/nativeClient";

const TYPES: Record<string, string> = { wav: "audio/wav", mp3: "audio/mpeg", flac: "audio/flac", ogg: "audio/ogg", oga: "audio/ogg" };

export function mediaTypeOf(path: string): string {
  const extension = path.split(".").pop()?.toLowerCase() ?? "";
  return TYPES[extension] ?? "audio/wav";
}

// Returns a release function that drops the blob address, if one was made.
export function attachMedia(audio: HTMLAudioElement, path: string): () => void {
  let blobUrl: string | null = null;
  let released = false;
  const address = toAssetUrl(path);
  const fallback = () => {
    audio.removeEventListener("error", fallback);
    void fetch(address)
      .then((response) => (response.ok ? response.blob() : Promise.reject(new Error(`asset ${response.status}`))))
      .then((blob) => {
        if (released) return;
        blobUrl = URL.createObjectURL(new Blob([blob], { type: mediaTypeOf(path) }));
        audio.src = blobUrl;
      })
      .catch((error) => console.error("Could not load the audio file:", error));
  };
  audio.addEventListener("error", fallback);
  audio.src = address;
  audio.load();
  return () => {
    released = true;
    audio.removeEventListener("error", fallback);
    if (blobUrl) URL.revokeObjectURL(blobUrl);
  };
}
