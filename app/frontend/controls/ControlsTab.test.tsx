// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type FakeNative, installFakeNative } from "../shell/fakeNative";
import { forgetShortcutPauseSwitchForTesting } from "../shell/shortcuts";
import ControlsTab from "./ControlsTab";
import { forgetSharedControlSettingsForTesting } from "./controlRules";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
let native: FakeNative;

async function flush(times = 6) {
  for (let i = 0; i < times; i += 1) await act(async () => await Promise.resolve());
}

const buttons = (text: string) => [...container.querySelectorAll("button")].filter((b) => b.textContent?.trim() === text) as HTMLButtonElement[];

function script(extra: Record<string, unknown> = {}) {
  return {
    control_get_settings: { version: 1, combinations: {}, bindings: {} },
    control_get_catalog: { voices: [], sounds: [] },
    control_connection_status: { enabled: false, listening: false, clients: [], pending: null },
    sb_set_shortcuts_paused: null,
    ...extra,
  } as Record<string, unknown>;
}

async function mount(copied: string[] = []) {
  await act(async () => root.render(<ControlsTab invoke={native.invoke} copy={async (text) => void copied.push(text)} />));
  await flush();
}

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  forgetShortcutPauseSwitchForTesting();
  forgetSharedControlSettingsForTesting();
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  native?.uninstall();
});

describe("connection card", () => {
  it("shows a pairing request at once and lists the client after Allow connection", async () => {
    let status: Record<string, unknown> = { enabled: true, listening: true, clients: [], pending: null };
    native = installFakeNative(
      script({
        control_connection_status: () => status,
        control_begin_pairing: "KIVO-1234",
        control_approve_pairing: ({ allow }: Record<string, unknown>) => {
          status = { ...status, pending: null, clients: allow ? [{ id: "c1", name: "Stream Deck" }] : [] };
          return null;
        },
      }),
    );
    const copied: string[] = [];
    await mount(copied);
    await act(async () => buttons("Copy pairing code")[0].click());
    await flush();
    expect(copied).toEqual(["KIVO-1234"]);
    expect(container.textContent).toContain("The code expires after two minutes.");

    status = { ...status, pending: { id: "r1", name: "Stream Deck", scopes: ["catalog_read", "voice_control", "future_scope"] } };
    await act(async () => native.emit("control-pairing-request", { id: "r1" }));
    await flush();
    const request = container.querySelector("[role=group]");
    expect(request?.textContent).toContain("Stream Deck — requests permission to:");
    expect([...(request?.querySelectorAll("li") ?? [])].map((li) => li.textContent)).toEqual(["See your voices and sounds", "Change your voice", "future_scope"]);

    await act(async () => buttons("Allow connection")[0].click());
    await flush();
    expect(native.calls.find((c) => c.name === "control_approve_pairing")?.args).toEqual({ requestId: "r1", allow: true });
    expect(container.querySelector("[role=group]")).toBeNull();
    expect(buttons("Remove connection")).toHaveLength(1);
  });

  it("an enabled connection that does not listen says so", async () => {
    native = installFakeNative(script({ control_connection_status: { enabled: true, listening: false, clients: [], pending: null } }));
    await mount();
    expect(container.textContent).toContain("The connection is unavailable. Turn it off and on to try again.");
    expect(buttons("Copy pairing code")).toHaveLength(0);
  });
});

describe("voice combinations", () => {
  it("a combination whose voices were deleted is listed with Use this voice disabled, and the voice card shows why", async () => {
    native = installFakeNative(
      script({
        control_get_settings: { version: 1, combinations: { k1: { id: "k1", name: "Night mode" }, k2: { id: "k2", name: "Day mode" } }, bindings: {} },
        control_get_catalog: {
          voices: [
            { target: { kind: "combination", id: "k1" }, name: "Night mode", available: false, reason: "Its voices were deleted." },
            { target: { kind: "combination", id: "k2" }, name: "Day mode", available: true },
            { target: { kind: "dsp", id: "robot" }, name: "Robot", available: true },
          ],
        },
      }),
    );
    await mount();
    const rows = [...container.querySelectorAll<HTMLElement>("[data-combination]")];
    const useButton = (row: HTMLElement) => [...row.querySelectorAll("button")].find((b) => b.textContent === "Use this voice") as HTMLButtonElement;
    expect(rows.map((row) => row.dataset.combination)).toEqual(["k1", "k2"]);
    expect(useButton(rows[0]).disabled).toBe(true);
    expect(useButton(rows[1]).disabled).toBe(false);

    const select = container.querySelector("select") as HTMLSelectElement;
    expect([...select.querySelectorAll("optgroup")].map((group) => group.label)).toEqual(["DSP", "Saved combinations"]);
    await act(async () => {
      select.value = "combination:k1";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(container.textContent).toContain("Its voices were deleted.");
  });
});

describe("shortcut button", () => {
  it("a focused field records a bound shortcut instead of running it: recording waits for the pause", async () => {
    let confirmPause: (value: unknown) => void = () => {};
    native = installFakeNative(
      script({
        control_get_settings: { version: 1, combinations: {}, bindings: { b1: { shortcut: "Ctrl+Alt+K", action: { action: "stop_sounds" } } } },
        sb_set_shortcuts_paused: ({ paused }: Record<string, unknown>) => (paused ? new Promise((resolve) => (confirmPause = resolve)) : null),
        control_set_binding: null,
      }),
    );
    const realFocus = document.hasFocus;
    document.hasFocus = () => true;
    try {
      await mount();
      const toggleRow = [...container.querySelectorAll("li")].find((li) => li.textContent?.startsWith("Toggle voice changer")) as HTMLElement;
      await act(async () => (toggleRow.querySelector(".shortcut-button") as HTMLButtonElement).click());
      await flush();
      const field = toggleRow.querySelector(".hotkey-field") as HTMLInputElement;
      await act(async () => field.focus());
      expect(field.dataset.recording).toBeUndefined();
      confirmPause(null);
      await flush();
      expect(field.dataset.recording).toBe("true");
      await act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, altKey: true, bubbles: true, cancelable: true })));
      await flush();
      const binding = native.calls.find((c) => c.name === "control_set_binding")?.args as { id: string; binding: unknown };
      expect(binding.binding).toEqual({ shortcut: "Ctrl+Alt+K", action: { action: "toggle_bypass" } });
      expect(binding.id).not.toBe("b1");
    } finally {
      document.hasFocus = realFocus;
    }
  });
});
