import { defineConfig } from "vitest/config";

// The page is embedded in the program and served from its own origin; the development server on
// port 1420 serves development builds only.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  server: { port: 1420, strictPort: true },
  build: {
    target: "es2022",
    // Every file becomes an entry of the embedded table; inlined data addresses would bypass it.
    assetsInlineLimit: 0,
  },
  test: { environment: "node", include: ["src/**/*.test.{ts,tsx}"] },
});
