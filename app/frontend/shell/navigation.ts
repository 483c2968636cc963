// Sections, themes and the visited list of the application root.

export const SECTIONS = ["voice", "lab", "soundboard", "studio", "tts"] as const;
export type SidebarSection = (typeof SECTIONS)[number];
export type Section = SidebarSection | "catalog";

export const SECTION_LABEL_KEYS: Record<SidebarSection, string> = {
  voice: "nav.voiceConversion",
  lab: "nav.voiceLab",
  soundboard: "nav.soundboard",
  studio: "nav.studio",
  tts: "nav.tts",
};

export type VoiceMode = "high-quality" | "hyperlite" | "effects";

export const THEME_STORAGE_KEY = "kivorvc-theme";

export const THEMES = [
  { id: "dark", name: "Dark", description: "Professional acid green", dark: true },
  { id: "light", name: "Light", description: "Clean & accessible", dark: false },
  { id: "cyberpunk", name: "Cyber", description: "Neon futuristic", dark: true },
  { id: "bauhaus", name: "Bauhaus", description: "Bold geometric", dark: false },
] as const;
export type ThemeId = (typeof THEMES)[number]["id"];
export const DEFAULT_THEME: ThemeId = "dark";

export function isThemeId(value: unknown): value is ThemeId {
  return THEMES.some((theme) => theme.id === value);
}

export function isDarkTheme(id: ThemeId): boolean {
  return THEMES.find((theme) => theme.id === id)?.dark ?? true;
}

// What the sidebar's theme button offers: its tooltip key and the theme it switches to.
export function themeButton(current: ThemeId): { labelKey: string; next: ThemeId; icon: "sun" | "moon" } {
  return isDarkTheme(current)
    ? { labelKey: "nav.toggleThemeLight", next: "light", icon: "sun" }
    : { labelKey: "nav.toggleThemeDark", next: "dark", icon: "moon" };
}

export type ThemeStorage = Pick<Storage, "getItem" | "setItem">;

export function readTheme(storage: ThemeStorage | undefined): ThemeId {
  try {
    const stored = storage?.getItem(THEME_STORAGE_KEY);
    return isThemeId(stored) ? stored : DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}

// Stores the theme and writes it to the root element; an unknown id changes nothing.
export function applyTheme(id: string, storage: ThemeStorage | undefined, root: { setAttribute(name: string, value: string): void }): boolean {
  if (!isThemeId(id)) {
    console.warn(`Unknown theme: ${id}`);
    return false;
  }
  root.setAttribute("data-theme", id);
  try {
    storage?.setItem(THEME_STORAGE_KEY, id);
  } catch {
    // The theme holds for this page only.
  }
  return true;
}

export function addVisited(visited: readonly Section[], section: Section): Section[] {
  return visited.includes(section) ? [...visited] : [...visited, section];
}
