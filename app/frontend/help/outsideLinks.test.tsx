import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import HelpCentre from "./HelpCentre";
import { outsideLinksOf } from "./outsideLinks";
import { UpdateBanner } from "./UpdateBanner";
import { type Updater, UpdateFlow } from "./updateFlow";

const noOpen = async () => undefined;

describe("outside links from the build settings", () => {
  it.each([
    ["nothing published", undefined, { chatInvite: null, reviewPage: null, downloadPage: null, feedback: null }],
    ["empty addresses", { chatInviteUrl: "", reviewPageUrl: " ", downloadPageUrl: "" }, { chatInvite: null, reviewPage: null, downloadPage: null }],
    [
      "addresses that are set",
      { chatInviteUrl: "https://chat.example/invite/kivo", reviewPageUrl: "http://127.0.0.1:8125/review", downloadPageUrl: "https://get.example/linux" },
      { chatInvite: "https://chat.example/invite/kivo", reviewPage: "http://127.0.0.1:8125/review", downloadPage: "https://get.example/linux" },
    ],
    ["a script address is no address", { chatInviteUrl: "javascript:alert(1)", reviewPageUrl: "file:///etc/passwd" }, { chatInvite: null, reviewPage: null }],
    ["a relative or broken address is none", { chatInviteUrl: "/invite", downloadPageUrl: "https://" }, { chatInvite: null, downloadPage: null }],
    ["the download page falls back to the maker's site", { makerSiteOrigin: "https://maker.example/" }, { downloadPage: "https://maker.example/download" }],
    ["the feedback channel is the crash-report ingest", { crashReportIngest: "http://127.0.0.1:8124/ingest", crashReportKey: "k" }, { feedback: { ingest: "http://127.0.0.1:8124/ingest", key: "k" } }],
  ])("%s", (_name, published, expected) => {
    expect(outsideLinksOf(published)).toMatchObject(expected);
  });
});

describe("an empty address hides the control that opens it", () => {
  it.each([
    ["no invite", null, false],
    ["an invite", "https://chat.example/invite/kivo", true],
  ])("help centre with %s", (_name, chatInvite, shown) => {
    const markup = renderToStaticMarkup(<HelpCentre open onClose={() => undefined} chatInvite={chatInvite} openUrl={noOpen} />);
    expect(markup.includes("Discord")).toBe(shown);
    if (chatInvite) expect(markup).toContain(`href="${chatInvite}"`);
    // Without a feedback channel the page passes neither action, so neither button shows.
    expect(markup).not.toContain("btn btn-sm\"");
  });

  it.each([
    ["no download page", null, 2],
    ["a download page", "https://get.example/linux", 3],
  ])("a failed update with %s", async (_name, downloadPage, buttons) => {
    // The banner reads only the flow's state; nothing is called while it renders.
    const updater = {} as Updater;
    const flow = new UpdateFlow(updater);
    flow.state = { ...flow.state, available: true, version: "2.0.0", error: "install_failed" };
    const markup = renderToStaticMarkup(<UpdateBanner flow={flow} enabled downloadPage={downloadPage} openUrl={noOpen} />);
    expect(markup.match(/<button/g)?.length).toBe(buttons);
  });
});
