// @vitest-environment jsdom
// The Voice Lab in a German window: the effects the native side names in English are shown by
// their German names in the library, the chain and the tuning panel, and found by them.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../shell/localization";
import { VoiceLab } from "./VoiceLab";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;

// A draft as the native side sends it; "space_warp" is a type this page has never heard of.
const draft = {
  sourceId: null,
  draftName: "",
  effects: [
    { instanceId: "a", id: "reverb", name: "Reverb", enabled: true, params: {}, processingStage: 60 },
    { instanceId: "b", id: "robotifier", name: "Robotifier", enabled: false, params: {} },
    { instanceId: "c", id: "pitch_shift", name: "Pitch Shift", enabled: true, params: {}, processingStage: 10 },
    { instanceId: "d", id: "space_warp", name: "Space Warp", enabled: false, params: {} },
  ],
};

const invoke = async (name: string) => (name === "open_lab_draft" ? structuredClone(draft) : null);
const texts = (selector: string) => [...container.querySelectorAll(selector)].map((node) => node.textContent);

async function search(text: string) {
  const field = container.querySelector<HTMLInputElement>(".lab-search");
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
  await act(async () => {
    setter?.call(field, text);
    field?.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(async () => {
  await setLanguage("de");
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () =>
    root.render(
      <VoiceLab
        autoPreview={false}
        activeVoiceId={null}
        invoke={invoke}
        onVoiceSaved={() => {}}
        onBackToVoices={() => {}}
        onDraftApplied={() => {}}
        onVoiceDisabled={() => {}}
        onError={() => {}}
        onSuccess={() => {}}
      />,
    ),
  );
});

afterEach(async () => {
  act(() => root.unmount());
  container.remove();
  await setLanguage("en");
});

describe("the Voice Lab in a German window", () => {
  it("names the effects in German wherever they are shown, and an unknown one as the native side does", () => {
    expect(texts(".lab-card-name")).toEqual(["Tonhöhenverschiebung", "Hall", "Roboterstimme", "Space Warp"]);
    expect(texts(".lab-chain-item")).toEqual(["Tonhöhenverschiebung", "Hall"]);
    expect(texts(".lab-tuning-head h3")).toEqual(["Hall"]);
    expect(texts(".lab-tuning-head .hint")).toEqual(["Gib deiner Stimme einen Raum."]);
    expect(container.querySelector(".lab-card-select")?.getAttribute("aria-label")).toBe("Tonhöhenverschiebung einstellen");
  });

  it.each([
    { name: "by its German name", text: "roboter", want: ["Roboterstimme"] },
    { name: "by its German description", text: "raum", want: ["Hall"] },
    { name: "by its English name", text: "reverb", want: ["Hall"] },
    { name: "an unknown effect by its given name", text: "warp", want: ["Space Warp"] },
  ])("finds an effect $name", async ({ text, want }) => {
    const toggle = [...container.querySelectorAll("button")].find((button) => button.textContent === "Effekte suchen");
    await act(async () => toggle?.click());
    await search(text);
    expect(texts(".lab-card-name")).toEqual(want);
  });
});
