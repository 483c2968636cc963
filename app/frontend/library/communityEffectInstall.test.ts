import { describe, expect, it } from "vitest";
import { CommunityEffectInstall, type InstallPreparation, installView } from "./communityEffectInstall";

function preparation(state: string, extra: Partial<InstallPreparation> = {}): InstallPreparation {
  const open = state === "ready_create" || state === "ready_update" || state === "content_conflict";
  return {
    catalogueId: "robot",
    revision: 3,
    state,
    canConfirm: open,
    installSessionId: open ? "session-1" : null,
    suggestedName: "Robot",
    presentation: { title: "Robot Voice", creatorHandle: "maker", effectCount: 2 },
    ...extra,
  };
}

function installer(prepared: InstallPreparation | Error, confirmed: unknown = { installed: { id: "p1", name: "Robot" } }) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  let installed = 0;
  const install = new CommunityEffectInstall(
    async (name, args) => {
      calls.push([name, args]);
      if (name === "prepare_community_dsp_preset_install") {
        if (prepared instanceof Error) throw prepared;
        return prepared;
      }
      if (name === "confirm_community_dsp_preset_install") return confirmed;
      if (name === "take_pending_community_effect_open") return { catalogueId: "robot", revision: 3 };
      return null;
    },
    () => {
      installed += 1;
    },
  );
  return { install, calls, names: () => calls.map(([name]) => name), installed: () => installed };
}

describe("community effect install", () => {
  it("a link that arrives twice for the same revision opens one check", async () => {
    const t = installer(preparation("ready_create"));
    await t.install.takePending();
    await t.install.handle({ catalogueId: "robot", revision: 3 });
    expect(t.names()).toEqual(["take_pending_community_effect_open", "prepare_community_dsp_preset_install"]);
    expect(t.install.state.name).toBe("Robot");
    await t.install.handle({ catalogueId: "robot", revision: 4 });
    expect(t.names().filter((name) => name === "prepare_community_dsp_preset_install")).toHaveLength(2);
  });

  it.each([
    { name: "closing a ready install cancels its session", installFirst: false, cancels: [{ installSessionId: "session-1" }] },
    { name: "closing after the install sends no cancel", installFirst: true, cancels: [] },
  ])("$name", async ({ installFirst, cancels }) => {
    const t = installer(preparation("ready_create"));
    await t.install.handle({ catalogueId: "robot", revision: 3 });
    if (installFirst) {
      await t.install.confirm();
      expect(t.install.state.installed).toEqual({ id: "p1", name: "Robot" });
      expect(t.installed()).toBe(1);
    }
    t.install.close();
    expect(t.calls.filter(([name]) => name === "cancel_community_dsp_preset_install").map(([, args]) => args)).toEqual(cancels);
    expect(t.install.state.request).toBeNull();
  });

  it("confirms with the trimmed name and never with a blank one", async () => {
    const t = installer(preparation("ready_update"));
    await t.install.handle({ catalogueId: "robot", revision: 3 });
    t.install.setName("   ");
    await t.install.confirm();
    expect(t.names()).not.toContain("confirm_community_dsp_preset_install");
    t.install.setName("  My Robot  ");
    await t.install.confirm();
    expect(t.calls.at(-1)).toEqual(["confirm_community_dsp_preset_install", { installSessionId: "session-1", proposedName: "My Robot" }]);
  });

  it("a failed check shows the check-failed view with Try again, never the native text", async () => {
    const t = installer(new Error("[HASH] internal detail"));
    await t.install.handle({ catalogueId: "robot", revision: 3 });
    const view = installView(t.install.state, "This voice effect");
    expect([view.titleKey, view.footer]).toEqual(["communityEffectInstall.checkFailedTitle", "retry"]);
  });

  it.each([
    { name: "incompatible without a minimum", prep: preparation("incompatible_version"), body: "states.incompatibleVersion.body", values: { effect: "Robot Voice" }, footer: "close" },
    {
      name: "incompatible with a minimum",
      prep: preparation("incompatible_version", { presentation: { title: "Robot Voice", minimumAppVersion: "1.5.0" } }),
      body: "states.incompatibleVersion.versionedBody",
      values: { effect: "Robot Voice", version: "1.5.0" },
      footer: "close",
    },
    { name: "offline offers a retry", prep: preparation("offline"), body: "states.offline.body", values: { effect: "Robot Voice" }, footer: "retry" },
    { name: "a ready update asks to confirm", prep: preparation("ready_update", { presentation: null }), body: "states.readyUpdate.body", values: { effect: "This voice effect" }, footer: "confirm" },
  ])("$name", ({ prep, body, values, footer }) => {
    const view = installView({ request: { catalogueId: "robot", revision: 3 }, preparation: prep, checking: false, failed: false, name: "", installed: null }, "This voice effect");
    expect(view.bodyKey).toBe(`communityEffectInstall.${body}`);
    expect(view.values).toEqual(values);
    expect(view.footer).toBe(footer);
  });
});
