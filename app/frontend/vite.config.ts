import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vitest/config";
import { fillBootPage } from "./shell/boot/bootPage";

// The texts of the native start-up dialogs have one source, the program's native strings
// document; the catalogue's `nativeStartup` group is read from it when the front end is built.
const NATIVE_STRINGS = fileURLToPath(new URL("../base/native_strings/native_strings_table.cpp", import.meta.url));
const NATIVE_STARTUP_MODULE = "virtual:native-startup";

function readNativeStrings(): Record<string, Record<string, string>> {
  const source = readFileSync(NATIVE_STRINGS, "utf8");
  const match = /R"json\(([\s\S]*?)\)json"/.exec(source);
  if (!match) throw new Error(`no native strings document in ${NATIVE_STRINGS}`);
  return JSON.parse(match[1]);
}

// The boot page's string block and controller are inlined into index.html from their sources.
const BOOT_CONTROLLER = fileURLToPath(new URL("./shell/boot/bootController.js", import.meta.url));

function bootPage(): Plugin {
  return {
    name: "kivo-boot-page",
    transformIndexHtml: {
      order: "pre",
      handler: (html) => fillBootPage(html, readNativeStrings(), readFileSync(BOOT_CONTROLLER, "utf8")),
    },
  };
}

function nativeStartupTexts(): Plugin {
  const resolved = "\0" + NATIVE_STARTUP_MODULE;
  return {
    name: "kivo-native-startup",
    resolveId: (id) => (id === NATIVE_STARTUP_MODULE ? resolved : undefined),
    load(id) {
      if (id !== resolved) return undefined;
      this.addWatchFile(NATIVE_STRINGS);
      return `export default ${JSON.stringify(readNativeStrings())};`;
    },
  };
}

// The page is embedded in the program and served from its own origin; the development server on
// port 1420 serves development builds only.
export default defineConfig({
  plugins: [nativeStartupTexts(), bootPage()],
  esbuild: { jsx: "automatic" },
  // The checkpoint converter's revision, which the native side requires with every converted model.
  define: { __KIVO_CONVERTER_REVISION__: JSON.stringify(process.env.KIVO_VOCARIUM_CONVERTER_REVISION ?? "") },
  worker: { format: "es" },
  server: { port: 1420, strictPort: true },
  build: {
    target: "es2022",
    // Every file becomes an entry of the embedded table; inlined data addresses would bypass it.
    assetsInlineLimit: 0,
  },
  // The first test of a file renders the whole page from freshly transformed modules: on a loaded
  // machine that alone took longer than Vitest's default 5 s, and the file's later tests then ran
  // beside its unfinished render.
  test: { environment: "node", testTimeout: 30000, setupFiles: ["shell/testBytes.ts"], include: ["src/**/*.test.{ts,tsx}", "shell/**/*.test.{ts,tsx}", "voice/**/*.test.{ts,tsx}", "settings/**/*.test.{ts,tsx}", "locales/*.test.ts", "lab/**/*.test.{ts,tsx}", "studio/**/*.test.{ts,tsx}", "tts/**/*.test.{ts,tsx}", "soundboard/**/*.test.{ts,tsx}", "controls/**/*.test.{ts,tsx}", "ai/**/*.test.{ts,tsx}", "fast-voices/**/*.test.{ts,tsx}", "library/**/*.test.{ts,tsx}", "catalog/**/*.test.{ts,tsx}", "converter/**/*.test.{ts,tsx}", "account/**/*.test.{ts,tsx}", "appsettings/**/*.test.{ts,tsx}", "onboarding/**/*.test.{ts,tsx}", "help/**/*.test.{ts,tsx}", "tools/*.test.ts"] },
});
