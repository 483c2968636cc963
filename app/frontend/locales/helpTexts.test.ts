// The help centre sends the user only to controls this window has, by the names the window shows,
// and its troubleshooting says where the core model files go.
import { describe, expect, it } from "vitest";
import en from "./en.json";
import ru from "./ru.json";
import helpEn from "./help/en.json";
import helpRu from "./help/ru.json";

function texts(value: unknown, out: string[] = []): string[] {
  if (value !== null && typeof value === "object") for (const inner of Object.values(value)) texts(inner, out);
  else if (typeof value === "string") out.push(value);
  return out;
}

const languages = [
  {
    code: "en",
    help: helpEn,
    catalogue: en,
    // A quoted name opens after a blank or a bracket, so that "Kivo's" is no quote.
    quoted: /(?<=^|[\s(])'([^'\n]+?)'(?=$|[\s).,:;!?])/gm,
    // Controls and tools of other editions of this program.
    refused: ["'Listen'", "Load Models", "Models: Loaded", "Browse button", "Unload Models", "Debug panel", "Models section", "'Start'", "download_models.py"],
  },
  {
    code: "ru",
    help: helpRu,
    catalogue: ru,
    quoted: /«([^»\n]+)»/g,
    refused: ["«Прослушать»", "«Загрузить модели»", "«Обзор»", "«Выгрузить модели»", "панель отладки", "«Модели»", "«Старт»", "download_models.py"],
  },
];

describe.each(languages)("the $code help centre", ({ help, catalogue, quoted, refused }) => {
  const all = texts(help.faq);
  const shown = new Set(texts(catalogue));

  it("names no control this build lacks", () => {
    expect(refused.filter((phrase) => all.some((text) => text.includes(phrase)))).toEqual([]);
  });

  it("quotes only names the window shows", () => {
    const names = all.flatMap((text) => [...text.matchAll(quoted)].flatMap((match) => match[1].split(": ")));
    expect(names.length).toBeGreaterThan(0);
    expect(names.filter((name) => !shown.has(name))).toEqual([]);
  });

  it("says where the two core model files go", () => {
    const answer = help.faq.modelsNotLoaded.answer;
    for (const part of ["contentvec.onnx", "rmvpe.onnx", "~/.local/share/daze.marlquist.app/models/", "KIVORVC_MODELS_DIR"]) {
      expect({ part, named: answer.includes(part) }).toEqual({ part, named: true });
    }
  });
});
