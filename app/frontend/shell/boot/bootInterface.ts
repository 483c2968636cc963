// What the boot page's controller publishes on the window as `__kivoBoot`.

export type EarlyErrorKind = "script_load" | "error" | "unhandledrejection";

export interface EarlyError {
  kind: EarlyErrorKind;
  detail: string;
}

export interface BootInterface {
  // The interface committed: the stall timer stops and the card hides for good.
  committed(): void;
  // Shows the card now, unless the interface committed.
  failed(): void;
  // The early errors kept so far; the list is emptied.
  takeErrors(): EarlyError[];
}

declare global {
  interface Window {
    __kivoBoot?: BootInterface;
  }
}

export function bootInterface(): BootInterface | undefined {
  return typeof window === "undefined" ? undefined : window.__kivoBoot;
}

export interface CrashMessage {
  message: string;
  level: "error";
  tags: { phase: "pre_bootstrap"; early_error_kind: EarlyErrorKind };
}

// The crash-report messages of errors caught before the main script ran.
export function earlyErrorMessages(errors: readonly EarlyError[]): CrashMessage[] {
  return errors.map((error) => ({
    message: `Early startup error: ${error.detail}`,
    level: "error",
    tags: { phase: "pre_bootstrap", early_error_kind: error.kind },
  }));
}
