// The start-up benchmark's baseline: a React root with one heading, built by Vite like the
// application's page. On the first animation frame after its first commit it tells the benchmark
// through the "bench" message handler, as the application reports "shell_visible".
import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): void }> };
  }
}

function App() {
  useEffect(() => {
    requestAnimationFrame(() => window.webkit?.messageHandlers?.bench?.postMessage("shell_visible"));
  }, []);
  return (
    <main className="app-root">
      <h1 className="app-title">Kivo Daze</h1>
    </main>
  );
}

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
