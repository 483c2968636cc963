import { describe, expect, it, vi } from "vitest";
import { type Section, addVisited, applyTheme, readTheme, themeButton, type ThemeId } from "./navigation";

class MemoryStorage {
  readonly values = new Map<string, string>();
  getItem(key: string): string | null {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.values.set(key, value);
  }
}

describe("theme button", () => {
  it.each<[ThemeId, string, ThemeId]>([
    ["dark", "nav.toggleThemeLight", "light"],
    ["cyberpunk", "nav.toggleThemeLight", "light"],
    ["light", "nav.toggleThemeDark", "dark"],
    ["bauhaus", "nav.toggleThemeDark", "dark"],
  ])("on %s offers %s and switches to %s", (current, labelKey, next) => {
    expect(themeButton(current)).toMatchObject({ labelKey, next });
  });
});

describe("stored theme", () => {
  it.each([
    [null, "dark"],
    ["bauhaus", "bauhaus"],
    ["neon", "dark"],
  ])("%s reads as %s", (stored, want) => {
    const storage = new MemoryStorage();
    if (stored !== null) storage.setItem("kivorvc-theme", stored);
    expect(readTheme(storage)).toBe(want);
  });

  it("writes a known theme to the root element and storage, and refuses an unknown one", () => {
    const storage = new MemoryStorage();
    const root = { setAttribute: vi.fn() };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(applyTheme("cyberpunk", storage, root)).toBe(true);
    expect(applyTheme("neon", storage, root)).toBe(false);
    expect(root.setAttribute.mock.calls).toEqual([["data-theme", "cyberpunk"]]);
    expect(storage.getItem("kivorvc-theme")).toBe("cyberpunk");
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
  });
});

describe("visited sections", () => {
  it("keeps each section once, in first-visit order", () => {
    let visited: Section[] = ["voice"];
    for (const section of ["lab", "voice", "lab", "tts"] as Section[]) visited = addVisited(visited, section);
    expect(visited).toEqual(["voice", "lab", "tts"]);
  });
});
