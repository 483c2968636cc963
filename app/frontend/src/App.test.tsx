import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { App } from "./App";

describe("App", () => {
  it("renders the product name inside the application root", () => {
    const html = renderToStaticMarkup(<App />);
    expect(html).toContain('data-testid="app-root"');
    expect(html).toContain(">Kivo Daze</h1>");
  });
});
