// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import {
  type KeyPress,
  ShortcutPauseSwitch,
  captureShortcut,
  installTextEntryPauseWatcher,
  isInsideTextEntry,
  readLegacyHotkeys,
} from "./shortcuts";

describe("captureShortcut", () => {
  const cases: Array<{ name: string; event: KeyPress; want: string | null }> = [
    { name: "Ctrl alone records nothing", event: { key: "Control", code: "ControlLeft", ctrlKey: true }, want: null },
    { name: "Alt alone", event: { key: "Alt", code: "AltLeft", altKey: true }, want: null },
    { name: "Escape alone", event: { key: "Escape", code: "Escape" }, want: null },
    { name: "a repeat", event: { key: "k", code: "KeyK", ctrlKey: true, repeat: true }, want: null },
    { name: "during composition", event: { key: "k", code: "KeyK", isComposing: true }, want: null },
    { name: "Ctrl with Space", event: { key: " ", code: "Space", ctrlKey: true }, want: "Ctrl+Space" },
    { name: "Alt with the digit 5", event: { key: "5", code: "Digit5", altKey: true }, want: "Alt+5" },
    { name: "modifiers in fixed order", event: { key: "K", code: "KeyK", shiftKey: true, metaKey: true, altKey: true, ctrlKey: true }, want: "Ctrl+Alt+Shift+Super+K" },
    { name: "physical key, not the layout", event: { key: "q", code: "KeyA", ctrlKey: true }, want: "Ctrl+A" },
    { name: "arrow keys keep their names", event: { key: "ArrowUp", code: "ArrowUp", ctrlKey: true, altKey: true }, want: "Ctrl+Alt+ArrowUp" },
    { name: "function keys", event: { key: "F5", code: "F5" }, want: "F5" },
    { name: "keypad", event: { key: "1", code: "Numpad1" }, want: "Numpad1" },
    { name: "blank without a code", event: { key: " ", code: "" }, want: "Space" },
    { name: "key value without a code is upper-cased", event: { key: "x", code: "" }, want: "X" },
    { name: "unidentified", event: { key: "Unidentified", code: "" }, want: null },
  ];
  for (const c of cases) it(c.name, () => expect(captureShortcut(c.event)).toBe(c.want));
});

describe("ShortcutPauseSwitch", () => {
  it("sends one request for two focuses in a row, and again after the other value", async () => {
    const sent: boolean[] = [];
    const pause = new ShortcutPauseSwitch(async (value) => void sent.push(value));
    const first = pause.request(true);
    const second = pause.request(true);
    expect(second).toBe(first);
    await second;
    await pause.request(false);
    await pause.request(true);
    expect(sent).toEqual([true, false, true]);
  });

  it("forgets a failed value so that asking again sends again, and the caller sees the failure", async () => {
    const sent: boolean[] = [];
    let fail = true;
    const pause = new ShortcutPauseSwitch(async (value) => {
      sent.push(value);
      if (fail) throw new Error("busy");
    });
    await expect(pause.request(true)).rejects.toThrow("busy");
    fail = false;
    await pause.request(true);
    expect(sent).toEqual([true, true]);
  });

  it("keeps sends in order even after a failure", async () => {
    const sent: boolean[] = [];
    let release: () => void = () => {};
    const pause = new ShortcutPauseSwitch((value) => {
      sent.push(value);
      if (value) return new Promise<void>((_, reject) => (release = () => reject(new Error("late"))));
      return Promise.resolve();
    });
    const first = pause.request(true).catch(() => "failed");
    const second = pause.request(false);
    expect(sent).toEqual([]);
    await Promise.resolve();
    await Promise.resolve();
    release();
    expect(await first).toBe("failed");
    await second;
    expect(sent).toEqual([true, false]);
  });
});

describe("text-entry pause watcher", () => {
  let remove: (() => void) | null = null;
  afterEach(() => {
    remove?.();
    remove = null;
    document.body.innerHTML = "";
  });

  function watch(forced: () => boolean) {
    const asked: boolean[] = [];
    remove = installTextEntryPauseWatcher({
      request: async (value) => void asked.push(value),
      reportError: () => {},
      forcePaused: forced,
    });
    return asked;
  }

  it("tells text-entry elements from other controls", () => {
    document.body.innerHTML = `
      <input id="text"><input id="range" type="range"><input id="box" type="checkbox">
      <textarea id="area"></textarea><div contenteditable="true"><span id="inside"></span></div>
      <div role="textbox" id="role"></div><button id="button"></button>`;
    const want: Record<string, boolean> = { text: true, range: false, box: false, area: true, inside: true, role: true, button: false };
    for (const [id, expected] of Object.entries(want)) expect(isInsideTextEntry(document.getElementById(id)), id).toBe(expected);
  });

  it("pauses while a text field has focus and resumes when focus leaves it", async () => {
    document.body.innerHTML = `<input id="field"><button id="other"></button>`;
    const realFocus = document.hasFocus;
    document.hasFocus = () => true;
    try {
      const asked = watch(() => false);
      (document.getElementById("field") as HTMLInputElement).focus();
      (document.getElementById("other") as HTMLButtonElement).focus();
      await Promise.resolve();
      expect(asked).toEqual([false, true, false, false]);
    } finally {
      document.hasFocus = realFocus;
    }
  });

  it("window blur keeps the pause while the splash or the first-run flow is up", () => {
    let forced = true;
    const asked = watch(() => forced);
    window.dispatchEvent(new Event("blur"));
    forced = false;
    window.dispatchEvent(new Event("blur"));
    expect(asked).toEqual([true, true, false]);
  });

  it("asks for the forced value once more on removal", () => {
    const asked = watch(() => false);
    remove?.();
    remove = null;
    window.dispatchEvent(new Event("blur"));
    expect(asked).toEqual([false, false]);
  });
});

describe("readLegacyHotkeys", () => {
  const storage = (text: string | null) => ({ getItem: () => text });
  const cases: Array<{ name: string; text: string | null; want: Record<string, string> }> = [
    { name: "absent", text: null, want: {} },
    { name: "unreadable", text: "{", want: {} },
    { name: "an array", text: '["a"]', want: {} },
    { name: "not an object", text: '"Ctrl+K"', want: {} },
    { name: "drops empty ids and non-text values", text: '{"":"Ctrl+A","s1":"Ctrl+K","s2":5,"s3":null}', want: { s1: "Ctrl+K" } },
  ];
  for (const c of cases) it(c.name, () => expect(readLegacyHotkeys(storage(c.text))).toEqual(c.want));
});
