// @vitest-environment jsdom
// The fast-voice cards in a German window: the built-in voices' descriptors, which the native
// side sends in English, are German; a descriptor the catalogue does not know is shown as sent.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../shell/localization";
import { LiveVoice } from "../voice/liveVoice";
import { FastVoicePanel } from "./FastVoicePanel";
import type { HyperliteVoice } from "./fastVoices";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;

const voice = (id: string, name: string, tone: string): HyperliteVoice => ({ id, name, tone, accent: "cyan", gender: "female", defaultPitchShift: 0, installed: true });

async function showCards(voices: HyperliteVoice[], downloadsAvailable = true) {
  const status = { activeVoiceId: null, downloadsAvailable, voices };
  const invoke = async (name: string) => (name === "get_hyperlite_status" ? status : null);
  const toasts = { showError: () => "", showSuccess: () => "", showWarning: () => "", addToast: () => "" };
  const live = new LiveVoice({ invoke, toasts, translate: (key) => key, log: () => {} });
  await act(async () => root.render(<FastVoicePanel voice={live} />));
  return [...container.querySelectorAll(".fast-voice-card")].map((card) => ({ name: card.querySelector("h3")?.textContent, tone: card.querySelector(".hint")?.textContent }));
}

beforeEach(async () => {
  await setLanguage("de");
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(async () => {
  act(() => root.unmount());
  container.remove();
  await setLanguage("en");
});

describe("the fast voices in a German window", () => {
  it("describe the built-in voices in German and keep a descriptor the catalogue does not know", async () => {
    const cards = await showCards([
      voice("jett", "Gamer Girl", "Clear · agile"),
      voice("morgan", "Narrator", "Velvet · composed"),
      voice("sponge", "Sponge", "Squeaky · new"),
      voice("nova", "Nova", "Airy · bright"),
    ]);
    expect(cards).toEqual([
      { name: "Gamer Girl", tone: "Klar · wendig" },
      { name: "Narrator", tone: "Samtig · gelassen" },
      { name: "Sponge", tone: "Squeaky · new" },
      { name: "Nova", tone: "Airy · bright" },
    ]);
  });
});

// A build without fast-voice downloads offers only the voices on this computer: the others say so
// and have nothing to press.
describe("fast voices a build cannot get", () => {
  it("are marked as not on this computer, and only the installed one can be chosen", async () => {
    await showCards([voice("jett", "Gamer Girl", "Clear · agile"), { ...voice("nova", "Nova", "Airy · bright"), installed: false }], false);
    const cards = [...container.querySelectorAll(".fast-voice-card")].map((card) => ({
      name: card.querySelector("h3")?.textContent,
      unavailable: card.getAttribute("aria-disabled") === "true",
      note: card.querySelector("[data-testid=fast-voice-unavailable]")?.textContent ?? null,
      buttons: [...card.querySelectorAll("button")].map((button) => button.getAttribute("aria-label")),
    }));
    expect(cards).toEqual([
      { name: "Gamer Girl", unavailable: false, note: null, buttons: ["Gamer Girl verwenden"] },
      { name: "Nova", unavailable: true, note: "Nicht auf diesem Computer", buttons: [] },
    ]);
  });
});
