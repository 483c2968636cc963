// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CatalogItem } from "./catalog";
import CatalogScreen from "./CatalogScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const item = (catalogId: string, state: CatalogItem["import"]["state"]): CatalogItem => ({
  catalogId,
  suggestedName: `Voice ${catalogId}`,
  creator: { name: "Mira" },
  framework: { version: catalogId === "a" ? "v2" : "v1" },
  languages: ["English", "Japanese"],
  license: { label: "CC-BY" },
  pageUrl: `https://catalog.test/${catalogId}`,
  import: { state },
});

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

describe("catalogue screen", () => {
  it("browses on open; browse-only items open their page but cannot be imported; a one-character query sends nothing", async () => {
    const calls: Array<[string, unknown]> = [];
    const imported: CatalogItem[] = [];
    const invoke = (async (name: string, args?: unknown) => {
      calls.push([name, args]);
      if (name === "search_vocarium_catalog") return { items: [item("a", "ready"), item("b", "unavailable")], nextCursor: null, stale: false };
      return null;
    }) as never;
    await act(async () => root.render(<CatalogScreen invoke={invoke} onBack={() => {}} onImport={(chosen) => imported.push(chosen)} />));
    await settle();
    const cards = [...container.querySelectorAll(".catalog-card")];
    expect(cards.map((card) => card.querySelector(".voice-badge")?.textContent)).toEqual(["RVC v2", "RVC"]);
    expect(cards[1].textContent).toContain("Browse only");
    expect(cards[0].textContent).toContain("English, Japanese");
    const [importA, importB] = cards.map((card) => [...card.querySelectorAll("button")].find((b) => b.textContent === "Import voice")!);
    expect(importB.disabled).toBe(true);
    await act(async () => importA.click());
    expect(imported.map((chosen) => chosen.catalogId)).toEqual(["a"]);
    const page = [...cards[1].querySelectorAll("button")].find((b) => b.textContent === "View on Vocarium")!;
    await act(async () => page.click());
    expect(calls.at(-1)).toEqual(["plugin:opener|open_url", { url: "https://catalog.test/b" }]);

    const field = container.querySelector<HTMLInputElement>('input[type="search"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(field, " x ");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const before = calls.length;
    await act(async () => container.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await settle();
    expect(calls.length).toBe(before);
    expect(container.querySelector('[role="alert"]')?.textContent).toContain("Use between 2 and 80 characters");
  });
  it("in a build without the catalogue says search is not enabled, offers no retry or search, and hides page links it has no address for", async () => {
    const noSearch = (async () => Promise.reject("VOCARIUM_CATALOG_UNAVAILABLE")) as never;
    await act(async () => root.render(<CatalogScreen invoke={noSearch} onBack={() => {}} onImport={() => {}} />));
    await settle();
    expect(container.querySelector('[role="alert"]')?.textContent).toContain("Voice search is not enabled in this build.");
    const buttons = [...container.querySelectorAll("button")].map((button) => button.textContent);
    expect(buttons).not.toContain("Try again");
    expect(container.querySelector('form[role="search"]')).toBeNull();
    expect(container.textContent).not.toMatch(/reconnect|connection/i);

    const saved = (async () => ({ items: [{ ...item("a", "ready"), pageUrl: "" }], nextCursor: null, stale: false })) as never;
    await act(async () => root.render(<CatalogScreen key="saved" invoke={saved} onBack={() => {}} onImport={() => {}} />));
    await settle();
    const card = container.querySelector(".catalog-card")!;
    expect([...card.querySelectorAll("button")].map((button) => button.textContent)).toEqual(["Import voice"]);
  });
});
