// The zip archive of a PyTorch checkpoint: its directory (zip64 included) and its entries, stored
// or deflated. A declared size is believed only within what deflate can produce, and inflating
// never writes past it, so a crafted file cannot make the page allocate gigabytes.

export const INVALID_ZIP = "invalid zip data";
const MAX_ENTRY_BYTES = 1024 * 1024 * 1024;
// The most deflate can expand: 258 bytes from every 2 bits, about 1,032 times.
const MAX_DEFLATE_RATIO = 1032;

export interface ZipEntry {
  name: string;
  method: number;
  compressedSize: number;
  size: number;
  offset: number;
}

const u16 = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8);
const u32 = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
const u64 = (b: Uint8Array, at: number) => u32(b, at) + u32(b, at + 4) * 2 ** 32;

function fail(): never {
  throw new Error(INVALID_ZIP);
}

export function readDirectory(bytes: Uint8Array): ZipEntry[] {
  let end = -1;
  for (let at = bytes.length - 22; at >= 0 && at >= bytes.length - 65_558; at--) {
    if (u32(bytes, at) === 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end < 0) fail();
  let count = u16(bytes, end + 10);
  let start = u32(bytes, end + 16);
  const locator = end - 20;
  if (locator >= 0 && u32(bytes, locator) === 0x07064b50) {
    const record = u64(bytes, locator + 8);
    if (record + 56 > bytes.length || u32(bytes, record) !== 0x06064b50) fail();
    count = u64(bytes, record + 32);
    start = u64(bytes, record + 48);
  }
  const entries: ZipEntry[] = [];
  let at = start;
  for (let i = 0; i < count; i++) {
    if (at + 46 > bytes.length || u32(bytes, at) !== 0x02014b50) fail();
    const flags = u16(bytes, at + 8);
    const nameLength = u16(bytes, at + 28);
    const extraLength = u16(bytes, at + 30);
    const commentLength = u16(bytes, at + 32);
    const rawName = bytes.subarray(at + 46, at + 46 + nameLength);
    const name = flags & 0x800 ? new TextDecoder().decode(rawName) : String.fromCharCode(...rawName);
    let compressedSize = u32(bytes, at + 20);
    let size = u32(bytes, at + 24);
    let offset = u32(bytes, at + 42);
    // zip64 extra field: the 64-bit values, in order, of the fields that hold 0xFFFFFFFF.
    let extra = at + 46 + nameLength;
    const extraEnd = extra + extraLength;
    while (extra + 4 <= extraEnd) {
      const id = u16(bytes, extra);
      const length = u16(bytes, extra + 2);
      if (id === 0x0001) {
        let field = extra + 4;
        if (size === 0xffffffff) (size = u64(bytes, field)), (field += 8);
        if (compressedSize === 0xffffffff) (compressedSize = u64(bytes, field)), (field += 8);
        if (offset === 0xffffffff) offset = u64(bytes, field);
      }
      extra += 4 + length;
    }
    entries.push({ name, method: u16(bytes, at + 10), compressedSize, size, offset });
    at = extraEnd + commentLength;
  }
  return entries;
}

// --- inflate (RFC 1951) -------------------------------------------------------------------------

const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const CODE_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

interface Huffman {
  counts: Uint16Array;
  symbols: Uint16Array;
  // Codes of up to FAST_BITS bits, indexed by the next bits of the stream: symbol << 4 | length.
  fast: Uint16Array;
}

const FAST_BITS = 10;

function huffman(lengths: ArrayLike<number>): Huffman {
  const counts = new Uint16Array(16);
  for (let i = 0; i < lengths.length; i++) counts[lengths[i]]++;
  counts[0] = 0;
  const offsets = new Uint16Array(16);
  for (let i = 1; i < 16; i++) offsets[i] = offsets[i - 1] + counts[i - 1];
  const symbols = new Uint16Array(lengths.length);
  for (let i = 0; i < lengths.length; i++) if (lengths[i]) symbols[offsets[lengths[i]]++] = i;
  // Canonical codes in (length, symbol) order; the stream holds each code's bits reversed.
  const fast = new Uint16Array(1 << FAST_BITS);
  let code = 0;
  let index = 0;
  for (let length = 1; length <= FAST_BITS; length++) {
    for (let n = 0; n < counts[length]; n++, index++, code++) {
      if (code >= 1 << length) continue; // an over-full code set: left to the bit-by-bit decoder
      let reversed = 0;
      for (let bit = 0; bit < length; bit++) reversed |= ((code >> bit) & 1) << (length - 1 - bit);
      for (let slot = reversed; slot < fast.length; slot += 1 << length) fast[slot] = (symbols[index] << 4) | length;
    }
    code <<= 1;
  }
  return { counts, symbols, fast };
}

const FIXED_LITERALS = huffman(Array.from({ length: 288 }, (_, i) => (i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8)));
const FIXED_DISTANCES = huffman(new Array(30).fill(5));

// Inflates into exactly `size` bytes; more output, or data that ends early, is invalid.
export function inflate(input: Uint8Array, size: number): Uint8Array {
  const out = new Uint8Array(size);
  let outAt = 0;
  let inAt = 0;
  let bitBuffer = 0;
  let bitCount = 0;
  const bits = (n: number): number => {
    while (bitCount < n) {
      if (inAt >= input.length) fail();
      bitBuffer |= input[inAt++] << bitCount;
      bitCount += 8;
    }
    const value = bitBuffer & ((1 << n) - 1);
    bitBuffer >>>= n;
    bitCount -= n;
    return value;
  };
  const decode = (table: Huffman): number => {
    while (bitCount <= 24 && inAt < input.length) {
      bitBuffer |= input[inAt++] << bitCount;
      bitCount += 8;
    }
    const entry = table.fast[bitBuffer & ((1 << FAST_BITS) - 1)];
    if (entry !== 0 && (entry & 15) <= bitCount) {
      bitBuffer >>>= entry & 15;
      bitCount -= entry & 15;
      return entry >> 4;
    }
    let code = 0;
    let first = 0;
    let index = 0;
    for (let length = 1; length < 16; length++) {
      code |= bits(1);
      const count = table.counts[length];
      if (code - count < first) return table.symbols[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return fail();
  };
  const put = (byte: number) => {
    if (outAt >= size) fail();
    out[outAt++] = byte;
  };
  let last = 0;
  while (!last) {
    last = bits(1);
    const type = bits(2);
    if (type === 0) {
      // a stored block starts on a byte: whole bytes read ahead go back to the input
      inAt -= bitCount >> 3;
      bitBuffer = 0;
      bitCount = 0;
      if (inAt + 4 > input.length) fail();
      const length = u16(input, inAt);
      if ((length ^ 0xffff) !== u16(input, inAt + 2)) fail();
      inAt += 4;
      if (inAt + length > input.length || outAt + length > size) fail();
      out.set(input.subarray(inAt, inAt + length), outAt);
      inAt += length;
      outAt += length;
      continue;
    }
    let literals = FIXED_LITERALS;
    let distances = FIXED_DISTANCES;
    if (type === 2) {
      const literalCount = bits(5) + 257;
      const distanceCount = bits(5) + 1;
      const codeCount = bits(4) + 4;
      const codeLengths = new Uint8Array(19);
      for (let i = 0; i < codeCount; i++) codeLengths[CODE_ORDER[i]] = bits(3);
      const codes = huffman(codeLengths);
      const lengths = new Uint8Array(literalCount + distanceCount);
      for (let i = 0; i < lengths.length; ) {
        const symbol = decode(codes);
        if (symbol < 16) lengths[i++] = symbol;
        else {
          const [repeat, value] = symbol === 16 ? [3 + bits(2), i > 0 ? lengths[i - 1] : fail()] : symbol === 17 ? [3 + bits(3), 0] : [11 + bits(7), 0];
          if (i + repeat > lengths.length) fail();
          lengths.fill(value, i, i + repeat);
          i += repeat;
        }
      }
      literals = huffman(lengths.subarray(0, literalCount));
      distances = huffman(lengths.subarray(literalCount));
    } else if (type !== 1) fail();
    for (;;) {
      const symbol = decode(literals);
      if (symbol < 256) put(symbol);
      else if (symbol === 256) break;
      else {
        const lengthIndex = symbol - 257;
        if (lengthIndex >= 29) fail();
        const length = LENGTH_BASE[lengthIndex] + bits(LENGTH_EXTRA[lengthIndex]);
        const distanceIndex = decode(distances);
        if (distanceIndex >= 30) fail();
        const distance = DIST_BASE[distanceIndex] + bits(DIST_EXTRA[distanceIndex]);
        if (distance > outAt || outAt + length > size) fail();
        for (let i = 0; i < length; i++, outAt++) out[outAt] = out[outAt - distance];
      }
    }
  }
  if (outAt !== size) fail();
  return out;
}

// An entry's bytes; the declared sizes are checked before anything is allocated. `beforeInflate`
// hears the size a deflated entry is about to be inflated to, once it passed those checks, and
// may refuse it by throwing; a stored entry is a view and allocates nothing.
export function readEntry(bytes: Uint8Array, entry: ZipEntry, beforeInflate?: (size: number) => void): Uint8Array {
  const at = entry.offset;
  if (at + 30 > bytes.length || u32(bytes, at) !== 0x04034b50) fail();
  const start = at + 30 + u16(bytes, at + 26) + u16(bytes, at + 28);
  if (start + entry.compressedSize > bytes.length) fail();
  const data = bytes.subarray(start, start + entry.compressedSize);
  if (entry.method === 0) {
    if (entry.size !== entry.compressedSize) fail();
    return data;
  }
  if (entry.method !== 8) throw new Error(`unknown compression type ${entry.method}`);
  if (entry.size > MAX_ENTRY_BYTES || entry.size > entry.compressedSize * MAX_DEFLATE_RATIO) fail();
  beforeInflate?.(entry.size);
  return inflate(data, entry.size);
}
