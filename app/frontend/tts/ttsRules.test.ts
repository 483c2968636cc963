import { describe, expect, it } from "vitest";
import {
  isTtsModelDownloadable,
  type TtsCatalog,
  chooseRvcVoice,
  clipTitle,
  detectLanguage,
  failureCode,
  initialChoice,
  initials,
  initialsSvg,
  letterCount,
  modelInUse,
  outputAfterDelete,
  putFirst,
  selectionAfterRemoval,
  soundName,
} from "./ttsRules";

const model = (id: string, installed: boolean, extra: Record<string, unknown> = {}) => ({
  id,
  name: id,
  installed,
  voices: [
    { id: `${id}-a`, label: "Ava", gender: "female" },
    { id: `${id}-b`, label: "Ben", gender: "male" },
  ],
  ...extra,
});

describe("text to speech language detection", () => {
  it.each([
    ["안녕하세요 여러분", "ko"],
    ["今日は良い天気ですね", "ja"],
    ["東京 is big and busy and loud and full of people です", "ja"],
    ["我们今天去公园", "zh"],
    ["Привет всем", "ru"],
    ["مرحبا بالعالم", "ar"],
    ["Καλημέρα κόσμε", "el"],
    ["नमस्ते दुनिया", "hi"],
    ["Hello world", "en"],
    ["1234 !!", "en"],
    ["Hello world, a bit of Привет", "en"],
  ])("%s is %s", (text, language) => {
    expect(detectLanguage(text)).toBe(language);
  });
});

describe("text to speech titles and names", () => {
  it.each([
    ["one two three four five six seven", "one two three four five six…"],
    ["short script", "short script"],
    ["", "TTS clip"],
    ["Supercalifragilisticexpialidocious andthensomemorewords here", "Supercalifragilisticexpialidocious andthen…"],
  ])("clip title of %j", (text, title) => {
    expect(clipTitle(text)).toBe(title);
  });

  it.each([
    ['"Hello there friend"', "Hello there"],
    ["(Extraordinarily long)", "Extraordinar"],
    ["   ", "TTS"],
  ])("sound name of %j", (text, name) => {
    expect(soundName(text)).toBe(name);
  });

  it.each([
    ["Deep Voice", "DV"],
    ["Robot", "RO"],
    ["", "K"],
    ["  anna   maria  lee ", "AM"],
  ])("initials of %j", (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it("draws the initials avatar as an escaped SVG", () => {
    expect(initialsSvg("Deep Voice")).toContain(">DV</text>");
    expect(initialsSvg("<b> &")).toContain("&#60;&#38;");
  });

  it("counts letters without white space", () => {
    expect(letterCount(" a b\n😀 ")).toBe(3);
  });

  it.each([
    ["Request timed out", "timeout"],
    ["ENOSPC while writing", "disk_full"],
    ["model not installed", "model_missing"],
    ["HTTP 500", "network"],
    ["weird", "unknown"],
  ])("failure code of %j", (text, code) => {
    expect(failureCode(text)).toBe(code);
  });
});

describe("text to speech choices", () => {
  const catalog: TtsCatalog = {
    models: [model("kokoro-fp32", true, { recommended: true }), model("supertonic-3", true, { defaultVoiceId: "supertonic-3-b" }), model("big", false)],
    lastModelId: "supertonic-3",
    lastVoiceId: "nobody",
    defaultModelId: "kokoro-fp32",
  };

  it("starts with the last model and its default speaker", () => {
    expect(initialChoice(catalog)).toEqual({ modelId: "supertonic-3", voiceId: "supertonic-3-b" });
  });

  it("takes the default model when none is installed", () => {
    const none = { ...catalog, models: catalog.models.map((entry) => ({ ...entry, installed: false })) };
    expect(initialChoice(none)).toEqual({ modelId: "kokoro-fp32", voiceId: "kokoro-fp32-a" });
    expect(modelInUse(none, null)?.id).toBe("kokoro-fp32");
  });

  it("selects the first remaining installed model after removing the selected one", () => {
    const after = { ...catalog, models: catalog.models.map((entry) => (entry.id === "kokoro-fp32" ? { ...entry, installed: false } : entry)) };
    expect(selectionAfterRemoval(after, "kokoro-fp32", "kokoro-fp32")).toBe("supertonic-3");
    expect(selectionAfterRemoval(after, "supertonic-3", "kokoro-fp32")).toBe("supertonic-3");
  });

  it("turns conversion on when an AI voice is chosen", () => {
    expect(chooseRvcVoice({ applyRvc: false, rvcVoiceId: "a" }, "b")).toEqual({ applyRvc: true, rvcVoiceId: "b" });
  });

  it("removes the output card when its clip is deleted", () => {
    expect(outputAfterDelete({ id: "1" }, "1")).toBeNull();
    expect(outputAfterDelete({ id: "2" }, "1")).toEqual({ id: "2" });
  });

  it("puts a new take first without a duplicate", () => {
    const item = (id: string) => ({ id, text: id, modelId: "m", voiceId: "v", outputPath: id, durationSecs: 1 });
    expect(putFirst([item("a"), item("b")], item("b")).map((entry) => entry.id)).toEqual(["b", "a"]);
  });
});

describe("whether a model can be downloaded in this build", () => {
  const digest = "a".repeat(64);
  const artifact = (url: string, sha256: string) => ({ url, sha256, file: "model.onnx", sizeBytes: 10 });
  it.each([
    ["every file has a host and a digest", [artifact("https://hub.test/m", digest)], [], true],
    ["no hub host: bare paths", [artifact("/repo/resolve/main/model.onnx", digest)], [], false],
    ["no pinned digests", [artifact("https://hub.test/m", "")], [], false],
    ["a voice file without a digest", [artifact("https://hub.test/m", digest)], [{ id: "af", label: "A", file: "voices/af.bin", url: "https://hub.test/v", sizeBytes: 5, sha256: "" }], false],
    ["a voice without a file of its own is not fetched", [artifact("https://hub.test/m", digest)], [{ id: "af", label: "A" }], true],
  ])("%s", (_name, artifacts, voices, want) => {
    expect(isTtsModelDownloadable({ artifacts, voices })).toBe(want);
  });
});
