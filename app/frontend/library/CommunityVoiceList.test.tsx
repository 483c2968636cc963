// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CommunityVoiceList } from "./CommunityVoiceList";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  window.localStorage.clear();
  window.__KIVO_BUILD_SETTINGS__ = { communityVoiceHost: "models.community.test" } as never;
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete window.__KIVO_BUILD_SETTINGS__;
});

describe("community voice list", () => {
  it("offline without a cache shows the eleven built-in voices and downloads from the community model host", async () => {
    const calls: Array<[string, Record<string, unknown> | undefined]> = [];
    const imported: unknown[] = [];
    const invoke = async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (name === "list_rvc_voices") return [];
      if (name === "download_community_voice") return { id: args?.voiceId, name: args?.voiceName };
      throw new Error(`Command ${name} not found`);
    };
    await act(async () =>
      root.render(<CommunityVoiceList invoke={invoke} onVoiceImported={(voice) => imported.push(voice)} onError={() => {}} onSuccess={() => {}} />),
    );
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(container.querySelectorAll(".community-card")).toHaveLength(11);
    expect(container.textContent).toContain("11 available");
    const hana = [...container.querySelectorAll(".community-card")].find((card) => card.textContent?.includes("Hana"));
    expect(hana?.querySelector("strong")?.textContent).toBe("Hana");
    expect(hana?.textContent).toContain("Japanese");

    const download = container.querySelector<HTMLButtonElement>('button[aria-label="Download Nova"]');
    await act(async () => download?.click());
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    const sent = calls.find(([name]) => name === "download_community_voice")?.[1];
    expect(sent).toMatchObject({
      voiceId: "kivo-nova",
      voiceName: "Nova",
      downloadUrl: "https://models.community.test/kivo-nova.onnx",
      imageUrl: null,
      defaultPitchShift: 0,
    });
    expect(imported).toEqual([{ id: "kivo-nova", name: "Nova" }]);
    expect(container.textContent).toContain("10 available");
  });
  it("in a build without the community file host lists the voices without download buttons and says so", async () => {
    window.__KIVO_BUILD_SETTINGS__ = {} as never;
    const calls: string[] = [];
    const invoke = async (name: string) => {
      calls.push(name);
      if (name === "list_rvc_voices") return [];
      throw new Error(`Command ${name} not found`);
    };
    await act(async () => root.render(<CommunityVoiceList invoke={invoke} onVoiceImported={() => {}} onError={() => {}} onSuccess={() => {}} />));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(container.querySelectorAll(".community-card")).toHaveLength(11);
    expect(container.querySelectorAll('button[aria-label^="Download"]')).toHaveLength(0);
    expect(container.querySelector('[data-testid="community-not-in-build"]')?.textContent).toBe(
      "Community voice downloads are not set up in this build. You can add a voice file of your own (.onnx or .pth) instead.",
    );
    expect(calls).not.toContain("download_community_voice");
    // Nothing is counted as available where nothing can be added.
    expect(container.textContent).not.toMatch(/\d+ available/);
  });
});
