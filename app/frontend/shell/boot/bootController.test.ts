// The boot page as built: index.html with its string block and controller filled in, run by jsdom.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";
import nativeStartup from "virtual:native-startup";
import { describe, expect, it } from "vitest";
import { fillBootPage } from "./bootPage";

const read = (path: string) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), "utf8");
const INDEX = read("../../index.html");
const CONTROLLER = read("./bootController.js");

interface Options {
  storedLanguage?: string;
  browserLanguage?: string;
  strings?: Record<string, Record<string, string>>;
  invoke?: (cmd: string, args: unknown) => unknown;
}

// Timers of the page run by hand.
function bootPage(options: Options = {}) {
  let now = 0;
  let timers: Array<{ at: number; run: () => void; id: number }> = [];
  let nextId = 0;
  const html = fillBootPage(INDEX, options.strings ?? (nativeStartup as Record<string, Record<string, string>>), CONTROLLER);
  const dom = new JSDOM(html, {
    runScripts: "dangerously",
    url: "https://kivo.localhost/",
    beforeParse(window) {
      const page = window as unknown as Record<string, unknown>;
      page.setTimeout = (run: () => void, ms: number) => {
        nextId += 1;
        timers.push({ at: now + ms, run, id: nextId });
        return nextId;
      };
      page.clearTimeout = (id: number) => {
        timers = timers.filter((timer) => timer.id !== id);
      };
      if (options.storedLanguage !== undefined) window.localStorage.setItem("kivorvc_language", options.storedLanguage);
      Object.defineProperty(window.navigator, "language", { value: options.browserLanguage ?? "en-US" });
      if (options.invoke) page.__KIVO_BRIDGE__ = { invoke: (cmd: string, args: unknown) => Promise.resolve(options.invoke?.(cmd, args)) };
    },
  });
  const { window } = dom;
  const boot = (window as unknown as { __kivoBoot: { committed(): void; failed(): void; takeErrors(): Array<{ kind: string; detail: string }> } })
    .__kivoBoot;
  return {
    window,
    boot,
    advance(ms: number) {
      now += ms;
      const due = timers.filter((timer) => timer.at <= now);
      timers = timers.filter((timer) => timer.at > now);
      for (const timer of due) timer.run();
    },
    visible: () => window.document.getElementById("kivo-boot-fallback")?.classList.contains("kivo-boot-visible") ?? false,
    text: (id: string) => window.document.getElementById(id)?.textContent,
    raiseError(message: string) {
      window.dispatchEvent(new window.ErrorEvent("error", { message }));
    },
  };
}

describe("boot page", () => {
  it("has the page title, a dark theme and the card hidden at first", () => {
    const page = bootPage();
    expect(page.window.document.title).toBe("KivoRVC");
    expect(page.window.document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(page.visible()).toBe(false);
  });

  it("shows the English card after a 30 s stall", () => {
    const page = bootPage();
    page.advance(29_999);
    expect(page.visible()).toBe(false);
    page.advance(1);
    expect(page.visible()).toBe(true);
    expect(page.text("kivo-boot-title")).toBe("Kivo couldn’t finish loading");
    expect(page.text("kivo-boot-body")).toBe(
      "Something stopped Kivo’s window from loading. Reload to try again. If it keeps happening, start Kivo in safe mode.",
    );
    expect(page.text("kivo-boot-reload")).toBe("Reload");
    expect(page.text("kivo-boot-safe-mode")).toBe("Restart in safe mode");
  });

  it("shows the card at once on a failed import, and never after the commit", () => {
    const page = bootPage();
    page.boot.failed();
    expect(page.visible()).toBe(true);
    page.boot.committed();
    expect(page.visible()).toBe(false);
    page.boot.failed();
    page.advance(30_000);
    expect(page.visible()).toBe(false);
  });

  it.each([
    { name: "an error followed by a commit within 1.5 s", commitAfterMs: 1_499, want: false },
    { name: "an error without a commit", commitAfterMs: null, want: true },
  ])("$name shows the card: $want", ({ commitAfterMs, want }) => {
    const page = bootPage();
    page.raiseError("boom");
    if (commitAfterMs !== null) {
      page.advance(commitAfterMs);
      page.boot.committed();
    }
    page.advance(1_500);
    expect(page.visible()).toBe(want);
  });

  it("shows the card at once when a script fails to load", () => {
    const page = bootPage();
    const script = page.window.document.createElement("script");
    script.src = "https://kivo.localhost/assets/index.js";
    page.window.document.body.appendChild(script);
    script.dispatchEvent(new page.window.Event("error"));
    expect(page.visible()).toBe(true);
    expect(page.boot.takeErrors()).toEqual([{ kind: "script_load", detail: "https://kivo.localhost/assets/index.js" }]);
  });

  it("keeps the first five early errors, each cut to 300 characters, and hands them over once", () => {
    const page = bootPage();
    for (let index = 0; index < 7; index += 1) page.raiseError(`${index}`.repeat(400));
    const rejection = new page.window.Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = new Error("late");
    page.window.dispatchEvent(rejection);
    const errors = page.boot.takeErrors();
    expect(errors.map((error) => error.detail[0])).toEqual(["0", "1", "2", "3", "4"]);
    expect(errors.every((error) => error.kind === "error" && error.detail.length === 300)).toBe(true);
    expect(page.boot.takeErrors()).toEqual([]);
  });

  it("ignores errors after the commit", () => {
    const page = bootPage();
    page.boot.committed();
    page.raiseError("after");
    page.advance(2_000);
    expect(page.boot.takeErrors()).toEqual([]);
    expect(page.visible()).toBe(false);
  });

  it.each([
    { name: "a stored zh", stored: "zh", browser: "en-US", want: "zh-tw" },
    { name: "a stored language", stored: "de", browser: "fr-FR", want: "de" },
    { name: "an unknown stored code", stored: "xx", browser: "fr-FR", want: "fr" },
    { name: "a Hong Kong browser", stored: undefined, browser: "zh_HK", want: "zh-tw" },
    { name: "a Traditional script tag", stored: undefined, browser: "zh-Hant", want: "zh-tw" },
    { name: "a mainland browser", stored: undefined, browser: "zh-CN", want: "zh-cn" },
    { name: "an unknown browser language", stored: undefined, browser: "sv-SE", want: "en" },
  ])("$name chooses $want", ({ stored, browser, want }) => {
    const page = bootPage({ storedLanguage: stored, browserLanguage: browser });
    page.boot.failed();
    const strings = nativeStartup as Record<string, Record<string, string>>;
    expect(page.window.document.documentElement.lang).toBe(want);
    expect(page.text("kivo-boot-title")).toBe(strings[want].bootFailedTitle);
  });

  it("falls back to English texts, and to the markup's own with no usable strings", () => {
    const partial = bootPage({ storedLanguage: "de", strings: { de: { reload: "Neu laden" }, en: { bootFailedTitle: "English title" } } });
    partial.boot.failed();
    expect(partial.text("kivo-boot-reload")).toBe("Neu laden");
    expect(partial.text("kivo-boot-title")).toBe("English title");
    expect(partial.text("kivo-boot-safe-mode")).toBe("Restart in safe mode");
  });

  it("asks for a safe-mode restart with an empty argument object through the bridge", async () => {
    const calls: Array<[string, unknown]> = [];
    const page = bootPage({ invoke: (cmd, args) => calls.push([cmd, args]) });
    page.boot.failed();
    page.window.document.getElementById("kivo-boot-safe-mode")?.click();
    await Promise.resolve();
    expect(calls).toEqual([["restart_in_safe_mode", {}]]);
  });

  it("does nothing on safe mode without a bridge", () => {
    const page = bootPage();
    expect(() => page.window.document.getElementById("kivo-boot-safe-mode")?.click()).not.toThrow();
  });
});
