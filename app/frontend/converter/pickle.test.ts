import { describe, expect, it } from "vitest";
import { REDUCERS } from "./checkpoint";
import { ObjectPlaceholder, unpickle } from "./pickle";

// Python's own pickle.dumps of one value at every protocol:
// {"n": [1, -2, 300, -70000, 2**40, -(2**70), 2.5], "s": ("t\u00e9xt", "a\nb"), "b": b"\x00\xff",
//  "t": True, "f": False, "z": None, "set": {3}, 7: "seven"}
const SAME_VALUE = [
  [0, "286470300a566e0a70310a286c70320a49310a61492d320a61493330300a61492d37303030300a614c313039393531313632373737364c0a614c2d313138303539313632303731373431313330333432344c0a6146322e350a617356730a70330a285674e978740a70340a56615c7530303061620a70350a7470360a7356620a70370a635f636f646563730a656e636f64650a70380a28565c7530303030ff0a70390a566c6174696e310a7031300a747031310a527031320a7356740a7031330a4930310a7356660a7031340a4930300a73567a0a7031350a4e73567365740a7031360a635f5f6275696c74696e5f5f0a7365740a7031370a28286c7031380a49330a61747031390a527032300a7349370a56736576656e0a7032310a732e"],
  [1, "7d71002858010000006e71015d7102284b014afeffffff4d2c014a90eefeff4c313039393531313632373737364c0a4c2d313138303539313632303731373431313330333432344c0a47400400000000000065580100000073710328580500000074c3a9787471045803000000610a6271057471065801000000627107635f636f646563730a656e636f64650a710828580300000000c3bf710958060000006c6174696e31710a74710b52710c580100000074710d4930310a580100000066710e4930300a58010000007a710f4e58030000007365747110635f5f6275696c74696e5f5f0a7365740a7111285d71124b03617471135271144b075805000000736576656e7115752e"],
  [2, "80027d71002858010000006e71015d7102284b014afeffffff4d2c014a90eefeff8a060000000000018a090000000000000000c0474004000000000000655801000000737103580500000074c3a9787471045803000000610a6271058671065801000000627107635f636f646563730a656e636f64650a7108580300000000c3bf710958060000006c6174696e31710a86710b52710c580100000074710d88580100000066710e8958010000007a710f4e58030000007365747110635f5f6275696c74696e5f5f0a7365740a71115d71124b03618571135271144b075805000000736576656e7115752e"],
  [3, "80037d71002858010000006e71015d7102284b014afeffffff4d2c014a90eefeff8a060000000000018a090000000000000000c0474004000000000000655801000000737103580500000074c3a9787471045803000000610a6271058671065801000000627107430200ff7108580100000074710988580100000066710a8958010000007a710b4e5803000000736574710c636275696c74696e730a7365740a710d5d710e4b036185710f5271104b075805000000736576656e7111752e"],
  [4, "8004957a000000000000007d94288c016e945d94284b014afeffffff4d2c014a90eefeff8a060000000000018a090000000000000000c0474004000000000000658c0173948c0574c3a97874948c03610a629486948c016294430200ff948c017494888c016694898c017a944e8c03736574948f94284b03904b078c05736576656e94752e"],
  [5, "8005957a000000000000007d94288c016e945d94284b014afeffffff4d2c014a90eefeff8a060000000000018a090000000000000000c0474004000000000000658c0173948c0574c3a97874948c03610a629486948c016294430200ff948c017494888c016694898c017a944e8c03736574948f94284b03904b078c05736576656e94752e"],
] as const;

const hex = (text: string) => Uint8Array.from(text.match(/../g) ?? [], (pair) => parseInt(pair, 16));
const bytes = (...values: number[]) => Uint8Array.from(values);

describe("the pickle machine", () => {
  it.each(SAME_VALUE)("protocol %i decodes to the same plain value", (_protocol, stream) => {
    expect(unpickle(hex(stream), { reducers: REDUCERS })).toEqual({
      n: [1, -2, 300, -70000, 2 ** 40, -(2n ** 70n), 2.5],
      s: ["t\u00e9xt", "a\nb"],
      b: bytes(0, 0xff),
      t: true,
      f: false,
      z: null,
      set: new Set([3]),
      "7": "seven",
    });
  });

  it.each([
    ["protocol 2", "800263706f7369780a73797374656d0a71005810000000746f756368202f746d702f70776e656471018571025271032e"],
    ["protocol 4, inside a list", "8004952e000000000000005d948c05706f736978948c0673797374656d9493948c10746f756368202f746d702f70776e65649485945294612e"],
  ])("a call of os.system stays a placeholder with its arguments (%s)", (_name, stream) => {
    const value = unpickle(hex(stream), { reducers: REDUCERS });
    const placeholder = (Array.isArray(value) ? value[0] : value) as ObjectPlaceholder;
    expect(placeholder).toBeInstanceOf(ObjectPlaceholder);
    expect([placeholder.module, placeholder.name, placeholder.args]).toEqual(["posix", "system", ["touch /tmp/pwned"]]);
  });

  it.each([
    ["an opcode outside the protocols", bytes(0x80, 0x02, 0xff), "Unknown pickle opcode: 0xff (char: \u00ff) at position 2"],
    ["a stream without STOP", bytes(0x80, 0x02, 0x4b, 0x01), "Unexpected end of pickle data (missing STOP opcode)"],
    ["a value cut short", bytes(0x80, 0x02, 0x4a, 0x01), "Unexpected end of pickle data (missing STOP opcode)"],
    ["an out-of-band buffer", bytes(0x80, 0x05, 0x97, 0x2e), "No more buffers available for NEXT_BUFFER"],
    ["an extension code", bytes(0x80, 0x02, 0x82, 0x05, 0x2e), "Unknown extension code: 5"],
    ["a four-byte extension code", bytes(0x80, 0x02, 0x84, 0x00, 0x01, 0x00, 0x00, 0x2e), "Unknown extension code: 256"],
  ])("refuses %s", (_name, stream, message) => {
    expect(() => unpickle(stream)).toThrow(message);
  });

  it("a key named __proto__ stays an own key and changes no prototype", () => {
    // pickle of {"__proto__": {"polluted": 1}, "config": 2} at protocol 2
    const value = unpickle(hex("80027d71002858090000005f5f70726f746f5f5f71017d71025808000000706f6c6c7574656471034b01735806000000636f6e66696771044b02752e")) as Record<string, unknown>;
    expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
    expect(Object.keys(value)).toEqual(["__proto__", "config"]);
    expect(Object.getOwnPropertyDescriptor(value, "__proto__")?.value).toEqual({ polluted: 1 });
    expect("polluted" in value).toBe(false);
  });

  it("reads protocol 0's quoted strings, text escapes and memo by text", () => {
    const stream = new TextEncoder().encode("(S'a\\nb\\x41\\''\np0\nVc\\u00e9\\U0001F600\np1\ng0\nI00\nL5L\ntp2\n.");
    expect(unpickle(stream)).toEqual(["a\nbA'", "c\u00e9\u{1F600}", "a\nbA'", false, 5]);
  });
});
