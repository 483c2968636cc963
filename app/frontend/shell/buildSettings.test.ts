import { describe, expect, it } from "vitest";
import { buildSettingsOf, siteAddress } from "./buildSettings";

describe("build settings", () => {
  it.each([
    ["nothing published (a plain browser)", undefined, { installChannel: "linux_deb", analyticsHost: "", makerSiteOrigin: "" }],
    ["the build's defaults", { installChannel: "linux_deb", analyticsHost: "", analyticsKey: "" }, { installChannel: "linux_deb", analyticsHost: "" }],
    ["a test window's own service", { analyticsHost: " http://127.0.0.1:8123 ", analyticsKey: "k" }, { analyticsHost: "http://127.0.0.1:8123", analyticsKey: "k" }],
    ["an unknown channel counts as direct", { installChannel: "flatpak" }, { installChannel: "direct" }],
    ["values that are not texts are empty", { makerSiteOrigin: 5, crashReportIngest: null }, { makerSiteOrigin: "", crashReportIngest: "" }],
    ["an origin loses its trailing slash", { makerSiteOrigin: "https://maker.example/" }, { makerSiteOrigin: "https://maker.example" }],
  ] as const)("%s", (_name, published, want) => {
    expect(buildSettingsOf(published as never)).toMatchObject(want);
  });

  it("gives no address on a site the build does not name", () => {
    expect(siteAddress("", "/help")).toBeNull();
    expect(siteAddress("https://maker.example", "help")).toBe("https://maker.example/help");
  });
});
