import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The start-up benchmark's bare page, built the way the application's page is.
export default defineConfig({
  root: fileURLToPath(new URL("./bare-page", import.meta.url)),
  esbuild: { jsx: "automatic" },
  build: { target: "es2022", assetsInlineLimit: 0 },
  logLevel: "warn",
});
