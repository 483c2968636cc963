// The boot page's two inline scripts, filled into index.html when the page is built: the string
// block (the card's four texts in every language, taken from the native strings document that the
// native start-up dialogs use) and the boot controller. The built page's inline scripts are hashed
// into the content security policy by the embedding step.

export interface BootStrings {
  bootFailedTitle: string;
  bootFailedBody: string;
  reload: string;
  restartSafeMode: string;
}

export const BOOT_STRING_KEYS: ReadonlyArray<keyof BootStrings> = [
  "bootFailedTitle",
  "bootFailedBody",
  "reload",
  "restartSafeMode",
];

export const BOOT_STRINGS_PLACEHOLDER = "__KIVO_BOOT_STRINGS__";
export const BOOT_CONTROLLER_PLACEHOLDER = "__KIVO_BOOT_CONTROLLER__";

// The card's texts per language, from the native strings document's languages.
export function bootStringsOf(nativeStrings: Record<string, Record<string, string>>): Record<string, BootStrings> {
  const block: Record<string, BootStrings> = {};
  for (const [language, texts] of Object.entries(nativeStrings)) {
    block[language] = Object.fromEntries(BOOT_STRING_KEYS.map((key) => [key, texts[key] ?? ""])) as unknown as BootStrings;
  }
  return block;
}

// JSON inside a script element: "<" is escaped so no text can close the element.
export function scriptSafeJson(value: unknown): string {
  return JSON.stringify(value).replace(/</g, "\\u003c");
}

export function fillBootPage(html: string, nativeStrings: Record<string, Record<string, string>>, controller: string): string {
  return html
    .replace(BOOT_STRINGS_PLACEHOLDER, () => scriptSafeJson(bootStringsOf(nativeStrings)))
    .replace(BOOT_CONTROLLER_PLACEHOLDER, () => controller.trim());
}
