import { expect } from "vitest";

// toEqual walks a byte array one element at a time through the generic equality (150,000 bytes
// took over a second, enough to time a test out on a loaded machine); two byte arrays of the same
// kind compare here in one pass. Anything else, a Buffer against a Uint8Array included, goes on to
// the generic equality, and a failure still prints its usual difference.
function sameBytes(a: unknown, b: unknown): boolean | undefined {
  if (!(a instanceof Uint8Array) || !(b instanceof Uint8Array) || a.constructor !== b.constructor) return undefined;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

expect.addEqualityTesters([sameBytes]);
