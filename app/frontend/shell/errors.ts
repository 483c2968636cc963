// The error text grammar shared by the native side and the front end:
//   an optional leading code "[AUDIO_ROUTE_BUSY]" (an upper-snake word of 3 to 64 characters),
//   directly behind it optional annotations "[KEY=value]" (KEY 2 to 41 upper-snake characters,
//   value 1 to 48 of a-z, 0-9 and underscore), then a sentence for the user.
// An error object's text form puts "Error: " in front, so a code may also stand behind a colon.
// Screens decide by the code, never by the wording.

const CODE = "[A-Z][A-Z0-9_]{2,63}";
const ANNOTATION = /\[[A-Z][A-Z0-9_]{1,40}=[a-z0-9_]{1,48}\]/g;
const LEADING_CODE = new RegExp(`^\\s*\\[(${CODE})\\]`);
const COLON_CODE = new RegExp(`[:\\uFF1A]\\s*\\[(${CODE})\\]`);
const ANY_CODE = new RegExp(`\\[(${CODE})\\]`);
const LEADING_DETAIL = new RegExp(`^\\s*\\[${CODE}\\]\\[ERROR_DETAIL=([a-z0-9_]{1,48})\\]`);
const COLON_DETAIL = new RegExp(`[:\\uFF1A]\\s*\\[${CODE}\\]\\[ERROR_DETAIL=([a-z0-9_]{1,48})\\]`);
const LEADING_CODE_WITH_BLANKS = new RegExp(`^\\s*\\[${CODE}\\]\\s*`);
const COLON_CODE_WITH_BLANKS = new RegExp(`([:\\uFF1A])\\s*\\[${CODE}\\]\\s*`, "g");

// The text a rejected command or a thrown error reads as ("Error: " before an error's message).
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return String(error);
  if (error && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

// The code at the start of the text, or directly behind a colon (":" or "："); null otherwise.
export function errorCodeOf(text: unknown): string | null {
  if (typeof text !== "string" || text.length === 0) return null;
  const match = LEADING_CODE.exec(text) ?? COLON_CODE.exec(text);
  return match ? match[1] : null;
}

// The first bracketed code anywhere in an error's message or a text.
export function anyErrorCodeOf(error: unknown): string | null {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : errorText(error);
  const match = ANY_CODE.exec(text);
  return match ? match[1] : null;
}

// The ERROR_DETAIL annotation right behind a leading (or colon-led) code.
export function errorDetailOf(text: unknown): string | null {
  if (typeof text !== "string" || text.length === 0) return null;
  const match = LEADING_DETAIL.exec(text) ?? COLON_DETAIL.exec(text);
  return match ? match[1] : null;
}

// The sentence alone: annotations and the codes at the start or behind a colon removed, trimmed.
// A wrapped failure ("Failed to download starter voices: [CODE] sentence") reads
// "Failed to download starter voices: sentence".
export function displayMessageOf(text: string): string {
  return text.replace(ANNOTATION, "").replace(LEADING_CODE_WITH_BLANKS, "").replace(COLON_CODE_WITH_BLANKS, "$1 ").trim();
}

// What a screen shows of a failure: its sentence, without the codes that only steer the screen.
export function shownErrorText(error: unknown): string {
  const text = errorText(error);
  return displayMessageOf(text) || text;
}
