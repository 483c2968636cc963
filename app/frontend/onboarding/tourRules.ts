// Rules of the product tour and the first-session prompt: the tour's steps, where its card goes,
// its stored progress, the first-session plan and the offer clock.

export type TourChapter = "explore" | "modes" | "ready";
export type TourMode = "hyperlite" | "high-quality" | "effects";

export interface TourStep {
  id: string;
  screen: "voice" | "lab" | "soundboard" | "studio" | "tts";
  chapter: TourChapter;
  mode?: TourMode;
}

export const FULL_TOUR: readonly TourStep[] = [
  { id: "nav-voice", screen: "voice", chapter: "explore" },
  { id: "nav-lab", screen: "lab", chapter: "explore" },
  { id: "nav-soundboard", screen: "soundboard", chapter: "explore" },
  { id: "nav-studio", screen: "studio", chapter: "explore" },
  { id: "nav-tts", screen: "tts", chapter: "explore" },
  { id: "nav-settings", screen: "voice", chapter: "explore" },
  { id: "mode-hyperlite", screen: "voice", chapter: "modes", mode: "hyperlite" },
  { id: "mode-high-quality", screen: "voice", chapter: "modes", mode: "high-quality" },
  { id: "mode-effects", screen: "voice", chapter: "modes", mode: "effects" },
  { id: "monitor", screen: "voice", chapter: "ready" },
  { id: "input", screen: "voice", chapter: "ready" },
  { id: "output", screen: "voice", chapter: "ready" },
];

export function firstStepsTour(landing: TourMode): TourStep[] {
  return [
    { id: `mode-${landing}`, screen: "voice", chapter: "modes", mode: landing },
    { id: "monitor", screen: "voice", chapter: "ready" },
    { id: "output", screen: "voice", chapter: "ready" },
  ];
}

export const TOUR_KEY = "kivo_product_tour_v1";
export const FIRST_STEPS_KEY = "kivo_first_steps_v1";

export interface TourProgress {
  status: "pending" | "completed" | "skipped";
  step: string | null;
}

export function tourProgressOf(text: string | null | undefined): TourProgress | null {
  if (!text) return null;
  try {
    const raw = JSON.parse(text) as { status?: unknown; step?: unknown };
    if (raw.status !== "pending" && raw.status !== "completed" && raw.status !== "skipped") return null;
    return { status: raw.status, step: typeof raw.step === "string" ? raw.step : null };
  } catch {
    return null;
  }
}

// The step a stored pending tour resumes at, or null when there is none to resume.
export function resumeIndex(progress: TourProgress | null): number | null {
  if (progress?.status !== "pending") return null;
  const index = FULL_TOUR.findIndex((step) => step.id === progress.step);
  return index < 0 ? 0 : index;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type Side = "right" | "below" | "above" | "left" | "center";

// Where the card goes beside its target; "center" when the target is not on screen.
export function cardSide(target: Rect | null, card: { width: number; height: number }, view: { width: number; height: number }): Side {
  if (!target || target.width <= 0 || target.height <= 0 || target.x + target.width < 0 || target.y + target.height < 0 || target.x > view.width || target.y > view.height) {
    return "center";
  }
  const gap = view.width < 600 ? 48 : 88;
  const fitsRight = target.x + target.width + gap + card.width + 16 <= view.width;
  if (target.x < 80 && target.width < 90 && view.width >= 600 && fitsRight) return "right";
  if (view.height - (target.y + target.height) - gap - card.height >= 24) return "below";
  if (target.y - gap - card.height >= 24) return "above";
  if (fitsRight) return "right";
  return "left";
}

// The curved arrow that joins the card to its target, as an SVG path: from the middle of the card's
// edge that faces the target (kept off its corners) to just outside the middle of the target's
// facing edge, bowed to one side. None when the card is not beside a target.
export function tourArrowPath(card: Rect, target: Rect | null, side: Side): string | null {
  if (!target || side === "center") return null;
  const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(high, value));
  const centreX = target.x + target.width / 2;
  const centreY = target.y + target.height / 2;
  const alongY = clamp(centreY, card.y + 24, card.y + card.height - 24);
  const alongX = clamp(centreX, card.x + 24, card.x + card.width - 24);
  const outside = 10;
  const [from, to] =
    side === "right"
      ? [{ x: card.x, y: alongY }, { x: target.x + target.width + outside, y: centreY }]
      : side === "left"
        ? [{ x: card.x + card.width, y: alongY }, { x: target.x - outside, y: centreY }]
        : side === "below"
          ? [{ x: alongX, y: card.y }, { x: centreX, y: target.y + target.height + outside }]
          : [{ x: alongX, y: card.y + card.height }, { x: centreX, y: target.y - outside }];
  const bend = 0.3;
  const controlX = (from.x + to.x) / 2 - (to.y - from.y) * bend;
  const controlY = (from.y + to.y) / 2 + (to.x - from.x) * bend;
  const at = (value: number) => Math.round(value * 10) / 10;
  return `M ${at(from.x)} ${at(from.y)} Q ${at(controlX)} ${at(controlY)} ${at(to.x)} ${at(to.y)}`;
}

export type Arm = "control" | "try_both" | "effect_first";

export interface FirstSessionPlan {
  arm: Arm;
  hardwareTab: TourMode;
  landingTab: TourMode;
  keepOnboardingEffect: boolean;
  prompt: "effect" | "ai" | null;
  ineligibleReason: string | null;
}

export function firstSessionPlan(arm: Arm, hardwareTab: TourMode): FirstSessionPlan {
  if (arm === "control") return { arm, hardwareTab, landingTab: hardwareTab, keepOnboardingEffect: false, prompt: null, ineligibleReason: "control" };
  if (hardwareTab === "effects") return { arm, hardwareTab, landingTab: hardwareTab, keepOnboardingEffect: true, prompt: null, ineligibleReason: "effects_landing" };
  if (arm === "try_both") return { arm, hardwareTab, landingTab: hardwareTab, keepOnboardingEffect: false, prompt: "effect", ineligibleReason: null };
  return { arm, hardwareTab, landingTab: "effects", keepOnboardingEffect: true, prompt: "ai", ineligibleReason: null };
}

export const OFFER_AFTER_MS = 20_000;

// Offers once the condition held for 20 s without a break; any break starts the wait again.
export class OfferClock {
  private since: number | null = null;

  observe(conditionHolds: boolean, now: number): boolean {
    if (!conditionHolds) {
      this.since = null;
      return false;
    }
    this.since ??= now;
    return now - this.since >= OFFER_AFTER_MS;
  }
}
