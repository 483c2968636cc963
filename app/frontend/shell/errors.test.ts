import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { toastView } from "./toasts";
import { anyErrorCodeOf, displayMessageOf, errorCodeOf, errorDetailOf, errorText, shownErrorText } from "./errors";

describe("errorCodeOf", () => {
  it.each([
    ["a code behind the text form's Error:", String(new Error("[AUDIO_ROUTE_BUSY] The audio route is busy.")), "AUDIO_ROUTE_BUSY"],
    ["a leading code after blanks", "  [VOICE_ACTIVATION_BUSY] Busy.", "VOICE_ACTIVATION_BUSY"],
    ["a code behind a full-width colon", "失敗：[AUTH_TOKEN_REJECTED] x", "AUTH_TOKEN_REJECTED"],
    ["lower-case letters after the colon", "Error: [Audio_route_busy] The audio route is busy.", null],
    ["a two-letter word at the start", "[AB] Too short.", null],
    ["a code of 65 characters", `[A${"B".repeat(64)}] Too long.`, null],
    ["a code in the middle without a colon", "Failed [AUDIO_ROUTE_BUSY] now", null],
    ["an empty text", "", null],
    ["no text at all", 42, null],
  ])("%s", (_name, text, code) => {
    expect(errorCodeOf(text)).toBe(code);
  });
});

describe("the other helpers", () => {
  const diskFull =
    "[DOWNLOAD_DISK_FULL][DISK_FREE_UP_BYTES=1048576][DISK_SIZE_BYTES=524288000] Free up some disk space and try again.";

  it("displayMessageOf keeps only the sentence of a disk-full text", () => {
    expect(displayMessageOf(diskFull)).toBe("Free up some disk space and try again.");
    expect(displayMessageOf("Plain sentence.")).toBe("Plain sentence.");
  });

  // The native side puts the code at the start or, where a caller wraps a failure, behind a colon;
  // neither reaches the screen.
  it.each([
    ["a leading code", "[DOWNLOAD_NOT_SET_UP] Downloads are not set up in this build.", "Downloads are not set up in this build."],
    [
      "a wrapped failure",
      "Failed to download starter voices: [DOWNLOAD_NOT_SET_UP] The starter voice Female Demo can't be downloaded.",
      "Failed to download starter voices: The starter voice Female Demo can't be downloaded.",
    ],
    [
      "a failure wrapped twice",
      "Error: Failed to load ONNX model: [CONTENTVEC_SESSION_CREATE_FAILED] contentvec.onnx is not a valid model.",
      "Error: Failed to load ONNX model: contentvec.onnx is not a valid model.",
    ],
    ["a code with a route annotation", "[AUDIO_ROUTE_BUSY][AUDIO_ROUTE_ROLE=input] Busy.", "Busy."],
  ])("the shown text of %s has no code", (_name, text, shown) => {
    expect(shownErrorText(text)).toBe(shown);
  });

  it("an error toast of a wrapped failure shows no code", () => {
    const view = toastView(
      { type: "error", message: "Failed to download starter voices: [DOWNLOAD_NOT_SET_UP] The starter voice can't be downloaded." },
      (key) => key,
    );
    expect(view.message).not.toMatch(/\[[A-Z][A-Z0-9_]{2,63}\]/);
  });

  it("no catalogue text carries a bracketed code", () => {
    const folder = fileURLToPath(new URL("../locales/", import.meta.url));
    const coded: string[] = [];
    const walk = (value: unknown, path: string) => {
      if (typeof value === "string") {
        if (/\[[A-Z][A-Z0-9_]{2,63}\]/.test(value)) coded.push(`${path}: ${value}`);
      } else if (value && typeof value === "object") {
        for (const [key, inner] of Object.entries(value)) walk(inner, `${path}.${key}`);
      }
    };
    for (const name of readdirSync(folder).filter((file) => file.endsWith(".json"))) {
      walk(JSON.parse(readFileSync(`${folder}${name}`, "utf8")), name);
    }
    expect(coded).toEqual([]);
  });

  it("errorDetailOf reads the sub-case right behind the code", () => {
    expect(errorDetailOf("[AUDIO_ROUTE_FAILED][ERROR_DETAIL=device_lost] Lost.")).toBe("device_lost");
    expect(errorDetailOf("Error: [AUDIO_ROUTE_FAILED][ERROR_DETAIL=device_lost] Lost.")).toBe("device_lost");
    expect(errorDetailOf("[AUDIO_ROUTE_FAILED] Lost. [ERROR_DETAIL=device_lost]")).toBeNull();
  });

  it("anyErrorCodeOf finds the first code anywhere in a message", () => {
    expect(anyErrorCodeOf(new Error("Starting failed: see [AUDIO_PRIMARY_OUTPUT_DEGRADED] now"))).toBe(
      "AUDIO_PRIMARY_OUTPUT_DEGRADED",
    );
    expect(anyErrorCodeOf("nothing here")).toBeNull();
  });

  it("errorText reads an error object as its text form", () => {
    expect(errorText(new Error("[X_Y_Z] boom"))).toBe("Error: [X_Y_Z] boom");
    expect(errorText("[X_Y_Z] boom")).toBe("[X_Y_Z] boom");
  });
});
