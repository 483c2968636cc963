import { describe, expect, it } from "vitest";
import {
  type AudioDevice,
  acceptLegacy,
  chooseListeningDevice,
  chooseMicrophone,
  deviceListsOf,
  findSavedChoice,
  inputKind,
  microphoneScore,
  outputKind,
  resolveDevice,
} from "./deviceRules";

const dev = (name: string, extra: Partial<AudioDevice> = {}): AudioDevice => ({ name, ...extra });
const cable = dev("CABLE Input (VB-Audio Virtual Cable)");

describe("device kinds", () => {
  it.each([
    ["Stereo Mix (Realtek Audio)", "loopback"],
    ["Monitor of Kivo Test Mic", "loopback"],
    ["CABLE Output (VB-Audio Virtual Cable)", "virtual"],
    ["Kivo Daze virtual microphone", "virtual"],
    ["Microphone (NVIDIA Broadcast)", "voice_processor"],
    ["Headset (Jabra Evolve Hands-Free AG Audio)", "bluetooth_hfp"],
    ["Microphone (2- Arctis 7)", "headset"],
    ["Analogue 1 + 2 (Focusrite USB Audio)", "interface"],
    ["Microphone (Yeti Stereo Microphone)", "usb_mic"],
    ["Microphone (C922 Pro Stream Webcam)", "webcam"],
    ["Line In (Realtek Audio)", "line"],
    ["Microphone Array (Realtek Audio)", "builtin"],
    ["Microphone (3- USB Audio)", "usb_audio"],
    ["Some Device", "unknown"],
  ])("input %s is %s", (name, kind) => {
    expect(inputKind(dev(name))).toBe(kind);
  });

  it("reads the transport hint when the name says nothing", () => {
    expect(inputKind(dev("Mic 1", { hints: { transport: "internal" } }))).toBe("builtin");
    expect(inputKind(dev("Thing", { hints: { transport: "bluetooth" } }))).toBe("headset");
    expect(inputKind(dev("Remap", { hints: { isVirtualCable: true } }))).toBe("virtual");
  });

  it.each([
    ["Speakers (2- Yeti Stereo Microphone)", "mic_passthrough", []],
    ["Headset Earphone (2- Arctis 7)", "headset", []],
    ["DELL U2720Q (NVIDIA High Definition Audio)", "hdmi", []],
    ["Headphones (WH-1000XM4 Stereo)", "headphones", []],
    ["Speakers (Realtek(R) Audio)", "speaker", []],
    ["Kivo Test Headphones", "headphones", []],
    ["Speakers (Podcast Thing)", "mic_passthrough", [dev("Yeti X", { hints: { deviceGroup: "g" } })]],
    ["Speakers (Podcast Thing)", "speaker", [dev("Yeti X", { hints: { deviceGroup: "g" } }), dev("Line In", { hints: { deviceGroup: "g" } })]],
  ] as const)("output %s is %s", (name, kind, inputs) => {
    expect(outputKind(dev(name, { hints: { deviceGroup: "g" } }), inputs)).toBe(kind);
  });

  it("gives builtin microphones without a telling word the lower score", () => {
    expect(microphoneScore(dev("Microphone Array (Realtek Audio)"))).toBe(50);
    expect(microphoneScore(dev("Microphone (Realtek Audio)"))).toBe(38);
  });
});

describe("automatic choice", () => {
  it("picks the USB microphone over a default Stereo Mix", () => {
    const inputs = [dev("Stereo Mix (Realtek Audio)", { isDefault: true }), dev("Microphone (Yeti Stereo Microphone)")];
    expect(chooseMicrophone(inputs, [])?.name).toBe("Microphone (Yeti Stereo Microphone)");
  });

  it("takes the headset's own microphone when the default input is virtual and the headset is the default output", () => {
    const inputs = [
      dev("CABLE Output (VB-Audio Virtual Cable)", { isDefault: true }),
      dev("Microphone Array (Realtek)"),
      dev("Microphone (2- Arctis 7)"),
    ];
    const outputs = [dev("Headset Earphone (2- Arctis 7)", { isDefault: true })];
    expect(chooseMicrophone(inputs, outputs)?.name).toBe("Microphone (2- Arctis 7)");
  });

  it("never chooses a microphone's own playback side as the listening device", () => {
    const outputs = [dev("Speakers (2- Yeti Stereo Microphone)", { isDefault: true })];
    expect(chooseListeningDevice(outputs, [dev("Microphone (2- Yeti Stereo Microphone)")])).toBeNull();
  });

  it.each([
    { name: "HDMI is the default", hdmiDefault: true, want: "DELL U2720Q (NVIDIA High Definition Audio)" },
    { name: "the cable is the default", hdmiDefault: false, want: null },
  ])("with only HDMI and a cable, when $name, chooses $want", ({ hdmiDefault, want }) => {
    const outputs = [dev("DELL U2720Q (NVIDIA High Definition Audio)", { isDefault: hdmiDefault }), { ...cable, isDefault: !hdmiDefault }];
    expect(chooseListeningDevice(outputs, [])?.name ?? null).toBe(want);
  });

  it("picks the test server's headphones over its other sinks", () => {
    const outputs = ["Kivo Test Sink", "Kivo Test Cable", "Kivo Test Headphones"].map((name) => dev(name));
    expect(chooseListeningDevice(outputs, [])?.name).toBe("Kivo Test Headphones");
  });
});

describe("saved choices", () => {
  it("finds no device for a name two inputs share, so the automatic choice runs", () => {
    const inputs = [dev("Microphone", { stableId: "a" }), dev("Microphone", { stableId: "b" })];
    expect(findSavedChoice(inputs, { name: "Microphone" })).toBeNull();
    expect(resolveDevice(inputs, { name: "Microphone" }, () => inputs[1])).toEqual({ device: inputs[1], source: "fallback" });
  });

  it("finds a renamed endpoint by its normalized name", () => {
    const inputs = [dev("Microphone (USB Audio)")];
    expect(findSavedChoice(inputs, { name: "Microphone (3- USB Audio)" })?.name).toBe("Microphone (USB Audio)");
  });

  it("prefers the stable id and stops at an unmatched coreaudio id", () => {
    const inputs = [dev("Mic", { stableId: "id-1" }), dev("Other", { stableId: "id-2" })];
    expect(findSavedChoice(inputs, { name: "Mic", id: "id-2" })?.name).toBe("Other");
    expect(findSavedChoice(inputs, { name: "Mic", id: "coreaudio:gone" })).toBeNull();
  });

  it("names the resolve source", () => {
    const inputs = [dev("A")];
    expect(resolveDevice(inputs, { name: "A" }, () => null).source).toBe("choice");
    expect(resolveDevice(inputs, null, () => inputs[0]).source).toBe("auto");
    expect(resolveDevice(inputs, null, () => null).source).toBe("none");
  });

  it("accepts a legacy microphone only when it could be chosen", () => {
    const inputs = [dev("Stereo Mix (Realtek Audio)"), dev("Microphone (Yeti Stereo Microphone)", { stableId: "y" })];
    const accept = (device: AudioDevice) => microphoneScore(device) >= 0;
    expect(acceptLegacy(inputs, { name: "Stereo Mix (Realtek Audio)" }, accept)).toBeNull();
    expect(acceptLegacy(inputs, { name: "Microphone (Yeti Stereo Microphone)" }, accept)).toEqual({
      name: "Microphone (Yeti Stereo Microphone)",
      id: "y",
    });
  });
});

it("reads the native side's device refresh in either form", () => {
  const inputs = [{ name: "Mic", is_default: true, stableId: "m" }];
  const outputs = [{ name: "Phones", isDefault: false }];
  for (const read of [[inputs, outputs], { inputs, outputs }]) {
    const lists = deviceListsOf(read);
    expect(lists.inputs[0]).toMatchObject({ name: "Mic", isDefault: true, stableId: "m" });
    expect(lists.outputs[0]).toMatchObject({ name: "Phones", isDefault: false });
  }
  expect(deviceListsOf(null)).toEqual({ inputs: [], outputs: [] });
});
