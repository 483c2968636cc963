// @vitest-environment jsdom
// The Account tab shows the browser sign-in only where the build names a sign-in page.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AccountModule, type AccountDeps } from "./accountModule";
import AccountTab from "./AccountTab";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

function signedOutAccount(): AccountModule {
  const deps: AccountDeps = {
    invoke: async () => null,
    listen: async () => () => undefined,
    capture: () => undefined,
    featureFlag: () => undefined,
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    nativeHost: true,
  };
  return new AccountModule(deps);
}

describe("account tab", () => {
  it.each([
    ["no sign-in service and no maker site", "", "", false],
    ["a sign-in service", "https://signin.example", "", true],
    ["the maker's site", "", "https://maker.example", true],
  ])("with %s", async (_name, accountOrigin, makerSiteOrigin, shown) => {
    const account = signedOutAccount();
    await act(async () =>
      root.render(<AccountTab account={account} openUrl={async () => undefined} accountOrigin={accountOrigin} makerSiteOrigin={makerSiteOrigin} />),
    );
    const buttons = [...container.querySelectorAll("button")].map((button) => button.textContent);
    expect(buttons.includes("Sign In with Browser")).toBe(shown);
    const note = container.querySelector('[data-testid="account-signin-note"]')?.textContent;
    expect(note).toBe(
      shown
        ? "Sign in to keep your Kivo account connected to this app."
        : "Sign-in is not set up in this build. Kivo works without an account.",
    );
    account.unmount();
  });
});
