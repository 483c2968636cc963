import { describe, expect, it } from "vitest";
import { FULL_TOUR, OfferClock, cardSide, firstSessionPlan, firstStepsTour, resumeIndex, tourArrowPath, tourProgressOf } from "./tourRules";

describe("first-session plan", () => {
  it.each([
    ["control", "hyperlite", { landingTab: "hyperlite", prompt: null, keepOnboardingEffect: false }],
    ["try_both", "high-quality", { landingTab: "high-quality", prompt: "effect", keepOnboardingEffect: false }],
    ["effect_first", "hyperlite", { landingTab: "effects", prompt: "ai", keepOnboardingEffect: true }],
    ["try_both", "effects", { landingTab: "effects", prompt: null, ineligibleReason: "effects_landing" }],
  ] as const)("%s on %s", (arm, tab, expected) => expect(firstSessionPlan(arm, tab)).toMatchObject(expected));

  it("a break at 19 s waits a full 20 s again", () => {
    const clock = new OfferClock();
    expect(clock.observe(true, 0)).toBe(false);
    expect(clock.observe(true, 19_000)).toBe(false);
    expect(clock.observe(false, 19_500)).toBe(false);
    expect(clock.observe(true, 20_000)).toBe(false);
    expect(clock.observe(true, 39_999)).toBe(false);
    expect(clock.observe(true, 40_000)).toBe(true);
  });
});

describe("product tour", () => {
  const card = { width: 376, height: 374 };
  const view = { width: 980, height: 740 };

  it.each([
    ["a sidebar button", { x: 10, y: 100, width: 44, height: 44 }, "right"],
    ["a target near the top", { x: 300, y: 50, width: 200, height: 60 }, "below"],
    ["a status bar item", { x: 300, y: 700, width: 150, height: 30 }, "above"],
    ["a target off screen", { x: 300, y: 2000, width: 150, height: 30 }, "center"],
    ["no target", null, "center"],
  ] as const)("places the card for %s: %s", (_name, target, side) => expect(cardSide(target, card, view)).toBe(side));

  // The arrow runs from the card's facing edge to just outside the target's facing edge.
  const ends = (path: string | null) => {
    const numbers = (path ?? "").match(/-?[0-9.]+/g)?.map(Number) ?? [];
    return { from: numbers.slice(0, 2), to: numbers.slice(4, 6) };
  };
  it.each([
    ["right", { x: 142, y: 60, width: 376, height: 374 }, { x: 10, y: 100, width: 44, height: 44 }, [142, 122], [64, 122]],
    ["left", { x: 100, y: 60, width: 376, height: 374 }, { x: 600, y: 200, width: 40, height: 40 }, [476, 220], [590, 220]],
    ["below", { x: 300, y: 198, width: 376, height: 374 }, { x: 300, y: 50, width: 200, height: 60 }, [400, 198], [400, 120]],
    ["above", { x: 300, y: 238, width: 376, height: 374 }, { x: 300, y: 700, width: 150, height: 30 }, [375, 612], [375, 690]],
  ] as const)("joins a card placed %s to its target", (side, cardBox, target, from, to) => {
    expect(ends(tourArrowPath(cardBox, target, side))).toEqual({ from, to });
  });

  it("draws no arrow without a target beside the card", () => {
    const cardBox = { x: 300, y: 200, width: 376, height: 374 };
    expect(tourArrowPath(cardBox, null, "center")).toBeNull();
    expect(tourArrowPath(cardBox, { x: 300, y: 2000, width: 150, height: 30 }, "center")).toBeNull();
  });

  it("resumes a stored pending tour at its step after a restart", () => {
    expect(resumeIndex(tourProgressOf(JSON.stringify({ status: "pending", step: "mode-effects" })))).toBe(FULL_TOUR.findIndex((step) => step.id === "mode-effects"));
    expect(resumeIndex(tourProgressOf(JSON.stringify({ status: "completed", step: "output" })))).toBeNull();
    expect(resumeIndex(tourProgressOf("{"))).toBeNull();
  });

  it("the first-steps tour points at the landing tab, Hear Yourself and the output", () => {
    expect(firstStepsTour("effects").map((step) => step.id)).toEqual(["mode-effects", "monitor", "output"]);
  });
});
