// A stack machine for Python's pickle protocols 0 to 5 that only builds plain values. Classes and
// functions named by the stream are never looked up or called: a global is a reference, and
// applying one goes through a fixed table of known rebuilders, everything else staying a
// placeholder that records its arguments.

export interface GlobalRef {
  readonly kind: "global";
  module: string;
  name: string;
}

// An instance of a class we do not rebuild: its arguments and, once built, its state.
export class ObjectPlaceholder {
  state?: unknown;
  constructor(
    public module: string,
    public name: string,
    public args: unknown[],
    public kwargs: Record<string, unknown> = {},
  ) {}
}

export class PersistentPlaceholder {
  constructor(public id: unknown) {}
}

export type Reducer = (args: unknown[]) => unknown;

export interface UnpickleOptions {
  persistentLoad?: (id: unknown) => unknown;
  reducers?: Record<string, Reducer>;
  // Instances of these classes (by full name) are made by `instantiate` instead of a placeholder.
  instantiate?: (fullName: string, args: unknown[]) => unknown | undefined;
}

export const fullName = (ref: GlobalRef) => `${ref.module}.${ref.name}`;
export const isGlobal = (value: unknown): value is GlobalRef => typeof value === "object" && value !== null && (value as GlobalRef).kind === "global";

const MARK = Symbol("mark");
// Keys from the stream become own properties even when named like "__proto__".
const define = (target: object, name: string, value: unknown) =>
  Object.defineProperty(target, name, { value, writable: true, enumerable: true, configurable: true });
const latin1 = (bytes: Uint8Array) => {
  let text = "";
  for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return text;
};
const utf8 = new TextDecoder("utf-8");
const asNumber = (value: bigint): number | bigint => (value >= BigInt(Number.MIN_SAFE_INTEGER) && value <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(value) : value);

// A little-endian two's-complement integer of any length.
function littleEndianInteger(bytes: Uint8Array): number | bigint {
  if (bytes.length === 0) return 0;
  let value = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) value = (value << 8n) | BigInt(bytes[i]);
  if (bytes[bytes.length - 1] & 0x80) value -= 1n << BigInt(bytes.length * 8);
  return asNumber(value);
}

function decimalInteger(text: string): number | bigint {
  return asNumber(BigInt(text.trim()));
}

// The escapes of protocol 0's quoted STRING.
function unescapeString(text: string): string {
  let body = text;
  if (body.length >= 2 && (body[0] === "'" || body[0] === '"') && body[body.length - 1] === body[0]) body = body.slice(1, -1);
  return body.replace(/\\(x[0-9a-fA-F]{2}|.)/g, (whole, code: string) => {
    if (code[0] === "x" && code.length === 3) return String.fromCharCode(parseInt(code.slice(1), 16));
    const simple: Record<string, string> = { n: "\n", r: "\r", t: "\t", "\\": "\\", "'": "'", '"': '"' };
    return simple[code] ?? whole;
  });
}

// The escapes of protocol 0's raw-unicode UNICODE.
function unescapeUnicode(text: string): string {
  return text.replace(/\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|x[0-9a-fA-F]{2}|.)/g, (whole, code: string) => {
    if (code.length > 1) return String.fromCodePoint(parseInt(code.slice(1), 16));
    const simple: Record<string, string> = { n: "\n", r: "\r", t: "\t", "\\": "\\" };
    return simple[code] ?? whole;
  });
}

export function unpickle(bytes: Uint8Array, options: UnpickleOptions = {}): unknown {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const stack: unknown[] = [];
  const marks: number[] = [];
  const memo = new Map<string | number, unknown>();
  let at = 0;

  const need = (count: number) => {
    if (at + count > bytes.length) throw new Error("Unexpected end of pickle data (missing STOP opcode)");
  };
  const take = (count: number) => {
    need(count);
    const slice = bytes.subarray(at, at + count);
    at += count;
    return slice;
  };
  const u8 = () => take(1)[0];
  const u16 = () => (need(2), (at += 2), view.getUint16(at - 2, true));
  const i32 = () => (need(4), (at += 4), view.getInt32(at - 4, true));
  const u32 = () => (need(4), (at += 4), view.getUint32(at - 4, true));
  const u64 = () => {
    need(8);
    const value = view.getBigUint64(at, true);
    at += 8;
    if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error("Unexpected end of pickle data (missing STOP opcode)");
    return Number(value);
  };
  const line = () => {
    const end = bytes.indexOf(0x0a, at);
    if (end < 0) throw new Error("Unexpected end of pickle data (missing STOP opcode)");
    const text = latin1(bytes.subarray(at, end));
    at = end + 1;
    return text.endsWith("\r") ? text.slice(0, -1) : text;
  };
  const pop = () => {
    if (stack.length === 0) throw new Error("pickle stack underflow");
    return stack.pop();
  };
  const top = () => {
    if (stack.length === 0) throw new Error("pickle stack underflow");
    return stack[stack.length - 1];
  };
  const popMark = () => {
    const mark = marks.pop();
    if (mark === undefined) throw new Error("pickle mark missing");
    return stack.splice(mark).slice(1);
  };
  const key = (value: unknown) => String(value);
  const setItems = (target: unknown, items: unknown[]) => {
    if (typeof target !== "object" || target === null) throw new Error("pickle SETITEM on a non-dictionary");
    for (let i = 0; i + 1 < items.length; i += 2) define(target, key(items[i]), items[i + 1]);
  };
  const appendItems = (target: unknown, items: unknown[]) => {
    if (Array.isArray(target)) target.push(...items);
    else if (!(target instanceof ObjectPlaceholder)) throw new Error("pickle APPEND on a non-list");
  };
  // Streams of older protocols name the built-ins by their former module.
  const global = (module: string, name: string): GlobalRef => ({ kind: "global", module: module === "__builtin__" ? "builtins" : module, name });
  const instance = (cls: unknown, args: unknown[], kwargs: Record<string, unknown> = {}) => {
    const ref = isGlobal(cls) ? cls : global("", String(cls));
    const made = options.instantiate?.(fullName(ref), args);
    return made !== undefined ? made : new ObjectPlaceholder(ref.module, ref.name, args, kwargs);
  };
  const reduce = (callable: unknown, args: unknown) => {
    const list = Array.isArray(args) ? args : [];
    if (isGlobal(callable)) {
      const name = fullName(callable);
      const reducer = options.reducers && Object.hasOwn(options.reducers, name) ? options.reducers[name] : undefined;
      if (reducer) return reducer(list);
      return new ObjectPlaceholder(callable.module, callable.name, list);
    }
    return new ObjectPlaceholder("", "reduce", list);
  };
  const build = (target: unknown, state: unknown) => {
    if (target instanceof ObjectPlaceholder) {
      target.state = state;
      return;
    }
    if (typeof target !== "object" || target === null || Array.isArray(target)) return;
    const parts = Array.isArray(state) && state.length === 2 ? state : [state];
    for (const part of parts) {
      if (typeof part === "object" && part !== null && !Array.isArray(part)) for (const [name, value] of Object.entries(part)) define(target, name, value);
    }
  };
  const persistent = (id: unknown) => (options.persistentLoad ? options.persistentLoad(id) : new PersistentPlaceholder(id));

  for (;;) {
    if (at >= bytes.length) throw new Error("Unexpected end of pickle data (missing STOP opcode)");
    const position = at;
    const op = bytes[at++];
    switch (op) {
      case 0x80: // PROTO
        u8();
        break;
      case 0x95: // FRAME
        take(8);
        break;
      case 0x2e: // STOP
        return pop();
      case 0x28: // MARK
        marks.push(stack.length);
        stack.push(MARK);
        break;
      case 0x30: // POP
        if (top() === MARK) marks.pop();
        pop();
        break;
      case 0x31: // POP_MARK
        popMark();
        break;
      case 0x32: // DUP
        stack.push(top());
        break;
      case 0x4e: // NONE
        stack.push(null);
        break;
      case 0x88: // NEWTRUE
        stack.push(true);
        break;
      case 0x89: // NEWFALSE
        stack.push(false);
        break;
      case 0x49: {
        // INT
        const text = line();
        stack.push(text === "00" ? false : text === "01" ? true : decimalInteger(text));
        break;
      }
      case 0x4a: // BININT
        stack.push(i32());
        break;
      case 0x4b: // BININT1
        stack.push(u8());
        break;
      case 0x4d: // BININT2
        stack.push(u16());
        break;
      case 0x4c: {
        // LONG
        const text = line();
        stack.push(decimalInteger(text.endsWith("L") ? text.slice(0, -1) : text));
        break;
      }
      case 0x8a: // LONG1
        stack.push(littleEndianInteger(take(u8())));
        break;
      case 0x8b: {
        // LONG4
        const length = i32();
        if (length < 0) throw new Error("pickle LONG4 with a negative length");
        stack.push(littleEndianInteger(take(length)));
        break;
      }
      case 0x46: // FLOAT
        stack.push(parseFloat(line()));
        break;
      case 0x47: // BINFLOAT
        need(8);
        stack.push(view.getFloat64(at, false));
        at += 8;
        break;
      case 0x53: // STRING
        stack.push(unescapeString(line()));
        break;
      case 0x54: {
        // BINSTRING
        const length = i32();
        if (length < 0) throw new Error("pickle BINSTRING with a negative length");
        stack.push(latin1(take(length)));
        break;
      }
      case 0x55: // SHORT_BINSTRING
        stack.push(latin1(take(u8())));
        break;
      case 0x56: // UNICODE
        stack.push(unescapeUnicode(line()));
        break;
      case 0x58: // BINUNICODE
        stack.push(utf8.decode(take(u32())));
        break;
      case 0x8c: // SHORT_BINUNICODE
        stack.push(utf8.decode(take(u8())));
        break;
      case 0x8d: // BINUNICODE8
        stack.push(utf8.decode(take(u64())));
        break;
      case 0x42: // BINBYTES
        stack.push(take(u32()).slice());
        break;
      case 0x43: // SHORT_BINBYTES
        stack.push(take(u8()).slice());
        break;
      case 0x8e: // BINBYTES8
      case 0x96: // BYTEARRAY8
        stack.push(take(u64()).slice());
        break;
      case 0x97: // NEXT_BUFFER
        throw new Error("No more buffers available for NEXT_BUFFER");
      case 0x98: // READONLY_BUFFER
        break;
      case 0x29: // EMPTY_TUPLE
      case 0x5d: // EMPTY_LIST
        stack.push([]);
        break;
      case 0x7d: // EMPTY_DICT
        stack.push({});
        break;
      case 0x8f: // EMPTY_SET
        stack.push(new Set());
        break;
      case 0x85: // TUPLE1
        stack.push([pop()]);
        break;
      case 0x86: {
        // TUPLE2
        const b = pop();
        stack.push([pop(), b]);
        break;
      }
      case 0x87: {
        // TUPLE3
        const c = pop();
        const b = pop();
        stack.push([pop(), b, c]);
        break;
      }
      case 0x74: // TUPLE
      case 0x6c: // LIST
        stack.push(popMark());
        break;
      case 0x64: {
        // DICT
        const dict = {};
        setItems(dict, popMark());
        stack.push(dict);
        break;
      }
      case 0x91: // FROZENSET
        stack.push(new Set(popMark()));
        break;
      case 0x61: {
        // APPEND
        const item = pop();
        appendItems(top(), [item]);
        break;
      }
      case 0x65: {
        // APPENDS
        const items = popMark();
        appendItems(top(), items);
        break;
      }
      case 0x73: {
        // SETITEM
        const value = pop();
        const name = pop();
        setItems(top(), [name, value]);
        break;
      }
      case 0x75: {
        // SETITEMS
        const items = popMark();
        setItems(top(), items);
        break;
      }
      case 0x90: {
        // ADDITEMS
        const items = popMark();
        const target = top();
        if (!(target instanceof Set)) throw new Error("pickle ADDITEMS on a non-set");
        for (const item of items) target.add(item);
        break;
      }
      case 0x70: // PUT
        memo.set(line(), top());
        break;
      case 0x71: // BINPUT
        memo.set(u8(), top());
        break;
      case 0x72: // LONG_BINPUT
        memo.set(u32(), top());
        break;
      case 0x94: // MEMOIZE
        memo.set(memo.size, top());
        break;
      case 0x67: {
        // GET
        const text = line();
        if (memo.has(text)) stack.push(memo.get(text));
        else if (memo.has(Number(text))) stack.push(memo.get(Number(text)));
        else throw new Error(`pickle memo has no entry ${text}`);
        break;
      }
      case 0x68: // BINGET
      case 0x6a: {
        // LONG_BINGET
        const index = op === 0x68 ? u8() : u32();
        if (!memo.has(index)) throw new Error(`pickle memo has no entry ${index}`);
        stack.push(memo.get(index));
        break;
      }
      case 0x63: {
        // GLOBAL
        const module = line();
        stack.push(global(module, line()));
        break;
      }
      case 0x93: {
        // STACK_GLOBAL
        const name = String(pop());
        stack.push(global(String(pop()), name));
        break;
      }
      case 0x52: {
        // REDUCE
        const args = pop();
        stack.push(reduce(pop(), args));
        break;
      }
      case 0x81: {
        // NEWOBJ
        const args = pop();
        stack.push(instance(pop(), Array.isArray(args) ? args : []));
        break;
      }
      case 0x92: {
        // NEWOBJ_EX
        const kwargs = pop();
        const args = pop();
        stack.push(instance(pop(), Array.isArray(args) ? args : [], (kwargs ?? {}) as Record<string, unknown>));
        break;
      }
      case 0x69: {
        // INST
        const module = line();
        const name = line();
        stack.push(instance(global(module, name), popMark()));
        break;
      }
      case 0x6f: {
        // OBJ
        const [cls, ...args] = popMark();
        stack.push(instance(cls, args));
        break;
      }
      case 0x62: {
        // BUILD
        const state = pop();
        build(top(), state);
        break;
      }
      case 0x50: // PERSID
        stack.push(persistent(line()));
        break;
      case 0x51: // BINPERSID
        stack.push(persistent(pop()));
        break;
      case 0x82: // EXT1
        throw new Error(`Unknown extension code: ${u8()}`);
      case 0x83: // EXT2
        throw new Error(`Unknown extension code: ${u16()}`);
      case 0x84: // EXT4
        throw new Error(`Unknown extension code: ${i32()}`);
      default:
        throw new Error(`Unknown pickle opcode: 0x${op.toString(16).padStart(2, "0")} (char: ${String.fromCharCode(op)}) at position ${position}`);
    }
  }
}
