// Global shortcuts seen from the page: turning a key press into a combination text, the one switch
// that pauses the native shortcuts while a key press is meant for the window, and the watcher that
// keeps them paused while text is being typed.
//
// Combination text: zero to four modifiers in the order Ctrl, Alt, Shift, Super, then one key name,
// joined by "+" ("Ctrl+Alt+K", "Alt+5", "Ctrl+Space", "F5", "ArrowUp", "Numpad1"). The key name is
// the physical key code, so it does not follow the keyboard layout; the native X11 grabs read the
// same names.

export interface KeyPress {
  key: string;
  code: string;
  repeat?: boolean;
  isComposing?: boolean;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

const LONE_KEYS = new Set(["Control", "Alt", "Shift", "Meta", "Escape"]);

// The combination of one key-down, or null when it names no key (a repeat, a key typed during
// composition, a modifier alone, Escape, an unidentified key).
export function captureShortcut(event: KeyPress): string | null {
  if (event.repeat || event.isComposing || LONE_KEYS.has(event.key)) return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Super");
  let name = event.code || (event.key === " " ? "Space" : event.key);
  const letter = /^Key([A-Z])$/.exec(name);
  const digit = /^Digit([0-9])$/.exec(name);
  if (letter) name = letter[1];
  else if (digit) name = digit[1];
  if (!name || name === "Unidentified") return null;
  if (name.length === 1) name = name.toUpperCase();
  parts.push(name);
  return parts.join("+");
}

export type PauseSender = (paused: boolean) => Promise<unknown>;

// One sender for `sb_set_shortcuts_paused`: a request for the value asked last shares its pending
// result and sends nothing; other values are sent in order. A failed send forgets the value (unless
// a newer request came meanwhile) so that asking again sends again; the failure reaches the caller.
export class ShortcutPauseSwitch {
  private last: boolean | null = null;
  private pending: Promise<void> = Promise.resolve();
  private chain: Promise<unknown> = Promise.resolve();
  private generation = 0;

  constructor(private readonly send: PauseSender) {}

  request(paused: boolean): Promise<void> {
    if (this.last === paused) return this.pending;
    this.last = paused;
    const generation = ++this.generation;
    const result = this.chain
      .catch(() => undefined)
      .then(() => this.send(paused))
      .then(
        () => undefined,
        (error: unknown) => {
          if (this.generation === generation) this.last = null;
          throw error;
        },
      );
    this.chain = result;
    this.pending = result;
    return result;
  }
}

let sharedSwitch: ShortcutPauseSwitch | null = null;
let nativeSwitch: ShortcutPauseSwitch | null = null;

// The window's switch; `send` is used by the first call only.
export function shortcutPauseSwitch(send: PauseSender): ShortcutPauseSwitch {
  sharedSwitch ??= new ShortcutPauseSwitch(send);
  return sharedSwitch;
}

export function forgetShortcutPauseSwitchForTesting(): void {
  sharedSwitch = null;
  nativeSwitch = null;
}

const NON_TEXT_INPUTS = new Set(["range", "checkbox", "radio", "button", "submit"]);

// True when `element` is, or lies inside, an element that takes typed text.
export function isInsideTextEntry(element: Element | null): boolean {
  for (let node: Element | null = element; node; node = node.parentElement) {
    const tag = node.tagName.toLowerCase();
    if (tag === "textarea") return true;
    if (tag === "input" && !NON_TEXT_INPUTS.has(((node as HTMLInputElement).type || "text").toLowerCase())) return true;
    if (node.getAttribute("contenteditable") === "true") return true;
    if (node.getAttribute("role") === "textbox") return true;
  }
  return false;
}

export interface PauseWatcherOptions {
  request: (paused: boolean) => Promise<unknown>;
  reportError: (error: unknown) => void;
  // True while the shortcuts must stay paused whatever has focus (splash, first-run flow).
  forcePaused: () => boolean;
  window?: Window;
}

// Keeps the shortcuts paused while typed text goes into the window; returns its removal, which asks
// once more for the forced value.
export function installTextEntryPauseWatcher(options: PauseWatcherOptions): () => void {
  const win = options.window ?? window;
  const doc = win.document;
  const ask = (paused: boolean) => {
    options.request(paused).catch(options.reportError);
  };
  const evaluate = () => ask(options.forcePaused() || (doc.hasFocus() && isInsideTextEntry(doc.activeElement)));
  const afterFocusMoves = () => queueMicrotask(evaluate);
  const forced = () => ask(options.forcePaused());
  doc.addEventListener("focusin", evaluate, true);
  doc.addEventListener("focusout", afterFocusMoves, true);
  win.addEventListener("focus", evaluate);
  win.addEventListener("blur", forced);
  win.addEventListener("pagehide", forced);
  evaluate();
  return () => {
    doc.removeEventListener("focusin", evaluate, true);
    doc.removeEventListener("focusout", afterFocusMoves, true);
    win.removeEventListener("focus", evaluate);
    win.removeEventListener("blur", forced);
    win.removeEventListener("pagehide", forced);
    forced();
  };
}

export const LEGACY_HOTKEYS_KEY = "sb_hotkeys";

// Per-sound hotkeys that older pages kept in local storage; anything unreadable reads as none.
export function readLegacyHotkeys(storage: Pick<Storage, "getItem"> | undefined): Record<string, string> {
  let parsed: unknown;
  try {
    const text = storage?.getItem(LEGACY_HOTKEYS_KEY);
    if (!text) return {};
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
  const out: Record<string, string> = {};
  for (const [id, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (id && typeof value === "string") out[id] = value;
  }
  return out;
}

// The window's switch over the native command; every pause request of the page goes through it.
export function windowPauseSwitch(invoke: (name: string, args: Record<string, unknown>) => Promise<unknown>): ShortcutPauseSwitch {
  nativeSwitch ??= shortcutPauseSwitch((paused) => invoke("sb_set_shortcuts_paused", { paused }));
  return nativeSwitch;
}
