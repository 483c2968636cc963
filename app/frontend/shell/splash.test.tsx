// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SplashScreen } from "./splash";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  vi.useRealTimers();
});

function mountSplash() {
  vi.useFakeTimers();
  const container = document.createElement("div");
  const root = createRoot(container);
  const render = (onComplete: () => void) => act(() => root.render(<SplashScreen onComplete={onComplete} />));
  const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
  return { container, root, render, advance };
}

describe("SplashScreen", () => {
  it("fades after 1.5 s and completes once, 2 s after mount, with the latest callback", () => {
    const { container, render, advance, root } = mountSplash();
    const first = vi.fn();
    const latest = vi.fn();
    render(first);
    expect(container.textContent).toContain("KIVO REALTIME");
    expect(container.textContent).toContain("Initializing audio engine...");
    advance(1_000);
    render(latest);
    advance(499);
    expect(container.firstElementChild?.className).toBe("splash-screen");
    advance(1);
    expect(container.firstElementChild?.className).toBe("splash-screen fade-out");
    advance(499);
    expect(latest).not.toHaveBeenCalled();
    advance(1);
    expect(latest).toHaveBeenCalledOnce();
    expect(first).not.toHaveBeenCalled();
    advance(10_000);
    expect(latest).toHaveBeenCalledOnce();
    act(() => root.unmount());
  });

  it("never completes once unmounted", () => {
    const { render, advance, root } = mountSplash();
    const onComplete = vi.fn();
    render(onComplete);
    advance(1_000);
    act(() => root.unmount());
    advance(5_000);
    expect(onComplete).not.toHaveBeenCalled();
  });
});
