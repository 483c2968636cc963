// The help centre sends the user only to controls this window has, by the names the window shows,
// and its troubleshooting says where the core model files go.
import { describe, expect, it } from "vitest";
import { RESPONSE_MODES } from "../ai/responseModes";
import de from "./de.json";
import en from "./en.json";
import es from "./es.json";
import fr from "./fr.json";
import helpDe from "./help/de.json";
import helpEn from "./help/en.json";
import helpEs from "./help/es.json";
import helpFr from "./help/fr.json";
import helpIt from "./help/it.json";
import helpJa from "./help/ja.json";
import helpKo from "./help/ko.json";
import helpPl from "./help/pl.json";
import helpPt from "./help/pt.json";
import helpRu from "./help/ru.json";
import helpTr from "./help/tr.json";
import helpZhCn from "./help/zh-cn.json";
import helpZhTw from "./help/zh-tw.json";
import it_ from "./it.json";
import ja from "./ja.json";
import ko from "./ko.json";
import pl from "./pl.json";
import pt from "./pt.json";
import ru from "./ru.json";
import tr from "./tr.json";
import zhCn from "./zh-cn.json";
import zhTw from "./zh-tw.json";

function texts(value: unknown, out: string[] = []): string[] {
  if (value !== null && typeof value === "object") for (const inner of Object.values(value)) texts(inner, out);
  else if (typeof value === "string") out.push(value);
  return out;
}

// Controls and tools of other editions of this program, as any language would still spell them.
const otherEditions = ["Load Models", "Models: Loaded", "Unload Models", "Debug panel", "download_models.py", "macOS", "Windows"];

// Each language quotes a control's name with its own marks.
const languages = [
  {
    code: "en",
    help: helpEn,
    catalogue: en,
    // A quoted name opens after a blank or a bracket, so that "Kivo's" is no quote.
    quoted: /(?<=^|[\s(])'([^'\n]+?)'(?=$|[\s).,:;!?])/gm,
    refused: ["'Listen'", "Browse button", "Models section", "'Start'", ...otherEditions],
  },
  {
    code: "ru",
    help: helpRu,
    catalogue: ru,
    quoted: /«([^»\n]+)»/g,
    refused: ["«Прослушать»", "«Загрузить модели»", "«Обзор»", "«Выгрузить модели»", "панель отладки", "«Модели»", "«Старт»", ...otherEditions],
  },
  { code: "de", help: helpDe, catalogue: de, quoted: /„([^“\n]+)“/g, refused: otherEditions },
  { code: "es", help: helpEs, catalogue: es, quoted: /«([^»\n]+)»/g, refused: otherEditions },
  { code: "fr", help: helpFr, catalogue: fr, quoted: /«\u00a0([^»\n]+)\u00a0»/g, refused: otherEditions },
  { code: "pt", help: helpPt, catalogue: pt, quoted: /“([^”\n]+)”/g, refused: otherEditions },
  { code: "ja", help: helpJa, catalogue: ja, quoted: /「([^」\n]+)」/g, refused: otherEditions },
  { code: "ko", help: helpKo, catalogue: ko, quoted: /‘([^’\n]+)’/g, refused: otherEditions },
  { code: "zh-tw", help: helpZhTw, catalogue: zhTw, quoted: /「([^」\n]+)」/g, refused: otherEditions },
  { code: "zh-cn", help: helpZhCn, catalogue: zhCn, quoted: /“([^”\n]+)”/g, refused: otherEditions },
  { code: "pl", help: helpPl, catalogue: pl, quoted: /„([^”\n]+)”/g, refused: otherEditions },
  { code: "it", help: helpIt, catalogue: it_, quoted: /«([^»\n]+)»/g, refused: otherEditions },
  { code: "tr", help: helpTr, catalogue: tr, quoted: /“([^”\n]+)”/g, refused: otherEditions },
];

const blockSizes = new Set(RESPONSE_MODES.map((mode) => mode.blockSize));

function keysOf(value: unknown, prefix = ""): string[] {
  if (value === null || typeof value !== "object") return [prefix];
  return Object.entries(value).flatMap(([key, inner]) => keysOf(inner, prefix ? `${prefix}.${key}` : key));
}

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

  it("advises a Chunk Size the control offers", () => {
    const counts = [...help.faq.chunkSize.answer.matchAll(/\d{3,}/g)].map((match) => Number(match[0])).filter((n) => n >= 1000);
    expect(counts.length).toBeGreaterThan(0);
    expect(counts.filter((count) => !blockSizes.has(count))).toEqual([]);
  });

  it("has every English key and no other", () => {
    expect(keysOf(help).sort()).toEqual(keysOf(helpEn).sort());
  });
});
