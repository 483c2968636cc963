// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { supportFileName } from "./GpuRecoveryCard";
import { VoiceLibraryPanel } from "./VoiceLibraryPanel";
import { voiceCache } from "./voiceLibrary";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  voiceCache.voices = null;
  voiceCache.avatars.clear();
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 10)));
const button = (text: string) => [...container.querySelectorAll("button")].find((element) => element.textContent?.includes(text));

describe("voice library panel", () => {
  it("a GPU failure shows the recovery card; using the processor activates the voice again", async () => {
    const calls: string[] = [];
    let attempts = 0;
    let switched = 0;
    const selected: unknown[] = [];
    const invoke = (async (name: string) => {
      calls.push(name);
      switch (name) {
        case "list_rvc_voices":
          return [{ id: "nova", name: "Nova", pitchShift: 0 }];
        case "get_active_rvc_voice":
          return null;
        case "get_rvc_enabled":
        case "check_starter_voices":
          return true;
        case "check_models_status":
          return { ready: true };
        case "probe_gpu_compatibility":
          return { adapters: [] };
        case "activate_rvc_voice":
          if (attempts++ === 0) throw new Error("rvc_session_create_failed: gpu_provider 887A0005");
          return { pitchShift: 2, modelPath: "/v/nova.onnx" };
        case "control_get_state":
          return { ai: { engine: "rvc", id: "nova" } };
        default:
          return null;
      }
    }) as never;
    const toasts: string[] = [];
    await act(async () =>
      root.render(
        <VoiceLibraryPanel
          invoke={invoke}
          onVoiceSelected={(voice) => selected.push(voice)}
          onError={(text) => toasts.push(text)}
          onSuccess={(text) => toasts.push(text)}
          onBrowseCommunityVoices={() => {}}
          onBrowseVocarium={() => {}}
          onSwitchToCpu={async () => void switched++}
          refreshKey={0}
          externallyActive={false}
        />,
      ),
    );
    await settle();
    await act(async () => button("Nova")?.click());
    await settle();
    expect(container.querySelector(".gpu-recovery")?.textContent).toContain("Your graphics driver restarted");
    expect(toasts).toEqual([]);
    await act(async () => button("Use CPU instead")?.click());
    await settle();
    expect(switched).toBe(1);
    expect(calls.filter((name) => name === "activate_rvc_voice")).toHaveLength(2);
    expect(container.querySelector(".gpu-recovery")).toBeNull();
    expect(selected).toEqual([{ id: "nova", name: "Nova", pitchShift: 2 }]);
    expect(toasts).toEqual(["Voice active: Nova"]);
    expect(container.textContent).toContain("✓ ACTIVE");
  });

  it.each([
    { name: "the AI voice on", enabled: true, active: "✓ ACTIVE" },
    { name: "the AI voice off", enabled: false, active: "Off" },
  ])("marks the voice the native side names active, with $name", async ({ enabled, active }) => {
    const invoke = (async (name: string) => {
      switch (name) {
        case "list_rvc_voices":
          return [{ id: "nova", name: "Nova", pitchShift: 0 }];
        case "get_active_rvc_voice":
          return "nova";
        case "get_rvc_enabled":
          return enabled;
        case "check_starter_voices":
          return true;
        default:
          return null;
      }
    }) as never;
    await act(async () =>
      root.render(
        <VoiceLibraryPanel
          invoke={invoke}
          onVoiceSelected={() => {}}
          onError={() => {}}
          onSuccess={() => {}}
          onBrowseCommunityVoices={() => {}}
          onBrowseVocarium={() => {}}
          onSwitchToCpu={async () => {}}
          refreshKey={0}
          externallyActive={true}
        />,
      ),
    );
    await settle();
    const marked = [...container.querySelectorAll(".voice-card--active")].map((card) => card.textContent);
    expect(marked).toHaveLength(1);
    expect(marked[0]).toContain(active);
  });

  it("reads the list once per refresh counter, however often the host draws it again", async () => {
    const calls: string[] = [];
    const draw = (refreshKey: number) => {
      // A fresh function on each draw, as the voice workspace hands it.
      const invoke = (async (name: string) => {
        calls.push(name);
        return name === "list_rvc_voices" ? [{ id: "nova", name: "Nova", pitchShift: 0 }] : null;
      }) as never;
      return act(async () =>
        root.render(
          <VoiceLibraryPanel
            invoke={invoke}
            onVoiceSelected={() => {}}
            onError={() => {}}
            onSuccess={() => {}}
            onBrowseCommunityVoices={() => {}}
            onBrowseVocarium={() => {}}
            onSwitchToCpu={async () => {}}
            refreshKey={refreshKey}
            externallyActive={false}
          />,
        ),
      );
    };
    const lists = () => calls.filter((name) => name === "list_rvc_voices" || name === "check_starter_voices").length;
    await draw(0);
    await settle();
    expect(lists()).toBe(2);
    for (let second = 0; second < 10; second++) await draw(0);
    await settle();
    expect(lists()).toBe(2);
    await draw(1);
    await settle();
    expect(lists()).toBe(4);
  });

  it("names the support file after the time without ':' or '.'", () => {
    expect(supportFileName(new Date("2026-12-18T13:30:05.123Z"))).toBe("kivo-live-support-2026-12-18T13-30-05-123Z.json");
  });
});

// The starter voices and the outside catalogue are offered only where the build names their hosts;
// otherwise the cards say so and lead nowhere.
describe("voice library panel without a service's host", () => {
  afterEach(() => {
    delete window.__KIVO_BUILD_SETTINGS__;
  });

  it.each([
    { name: "every host set", settings: { starterVoiceHost: "cdn.test", voiceSearchHost: "catalog.test", communityVoiceHost: "voices.test" }, starters: true, search: true, community: true },
    { name: "no host set", settings: {}, starters: false, search: false, community: false },
  ])("with $name", async ({ settings, starters, search, community }) => {
    window.__KIVO_BUILD_SETTINGS__ = settings as never;
    const calls: string[] = [];
    let browsed = 0;
    const invoke = (async (name: string) => {
      calls.push(name);
      if (name === "list_rvc_voices") return [];
      if (name === "check_starter_voices") return false;
      return null;
    }) as never;
    await act(async () =>
      root.render(
        <VoiceLibraryPanel
          invoke={invoke}
          onVoiceSelected={() => {}}
          onError={() => {}}
          onSuccess={() => {}}
          onBrowseCommunityVoices={() => {}}
          onBrowseVocarium={() => void browsed++}
          onSwitchToCpu={async () => {}}
          refreshKey={0}
          externallyActive={false}
        />,
      ),
    );
    await settle();
    expect(!!button("Download Starter Voices")).toBe(starters);
    expect(!!container.querySelector('[data-testid="starters-not-in-build"]')).toBe(!starters);
    expect(container.textContent?.includes("New: Browse Vocarium inside Kivo")).toBe(search);
    const card = button("Import Vocarium Voice") as HTMLButtonElement;
    expect(card.disabled).toBe(!search);
    expect(card.textContent?.includes("Voice search is not enabled in this build.")).toBe(!search);
    await act(async () => card.click());
    expect(browsed).toBe(search ? 1 : 0);
    expect(calls).not.toContain("download_starter_voices");
    // The FREE tile leads to community voices to add, so it exists only where they can be added.
    expect(!!button("Add Free Voice")).toBe(community);
  });
});
