// The first session after the first-run flow: which arm this installation is in, and the prompt
// in the voice workspace that suggests the other kind of voice once the user has been using one
// for a while. Time comes in with every observation, so the rules run on any clock.

import { type Arm, type FirstSessionPlan, OfferClock, type TourMode } from "./tourRules";

export const FIRST_SESSION_KEY = "kivo_first_session_v1";
export const QA_ARM_KEY = "kivo_qa_first_session_arm";
export const FLAG_WAIT_MS = 3_000;
export const PROMPT_LIFETIME_MS = 120_000;

export type AssignmentSource = "flag" | "flag_late" | "default" | "qa" | "unassigned";

export interface Assignment {
  arm: Arm;
  source: AssignmentSource;
  assignedAt: number;
}

const ARMS: readonly Arm[] = ["control", "try_both", "effect_first"];
const SOURCES: readonly AssignmentSource[] = ["flag", "flag_late", "default", "qa", "unassigned"];

export const armOf = (value: unknown): Arm | null => (ARMS.includes(value as Arm) ? (value as Arm) : null);

export function assignmentOf(text: string | null | undefined): Assignment | null {
  if (!text) return null;
  try {
    const raw = JSON.parse(text) as Partial<Record<keyof Assignment, unknown>>;
    const arm = armOf(raw.arm);
    const source = SOURCES.includes(raw.source as AssignmentSource) ? (raw.source as AssignmentSource) : null;
    if (!arm || !source) return null;
    return { arm, source, assignedAt: typeof raw.assignedAt === "number" ? raw.assignedAt : 0 };
  } catch {
    return null;
  }
}

// The arm of a first session: the stored test override, else the experiment's flag once the
// flags arrived (`flags` resolves to whether they did, within FLAG_WAIT_MS), else control.
export async function assignFirstSession(
  storage: Pick<Storage, "getItem" | "setItem"> | undefined,
  flags: { arrived: () => Promise<boolean>; arm: () => unknown },
  now: () => number,
): Promise<Assignment> {
  const read = (key: string) => {
    try {
      return storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  };
  const override = armOf(read(QA_ARM_KEY));
  let assignment: Assignment;
  if (override) {
    assignment = { arm: override, source: "qa", assignedAt: now() };
  } else {
    const arrived = await flags.arrived().catch(() => false);
    const flagged = arrived ? armOf(flags.arm()) : null;
    assignment = { arm: flagged ?? "control", source: flagged ? "flag" : arrived ? "default" : "unassigned", assignedAt: now() };
  }
  try {
    storage?.setItem(FIRST_SESSION_KEY, JSON.stringify(assignment));
  } catch {
    // The assignment holds for this run.
  }
  return assignment;
}

// What the prompt watches in the live voice.
export interface PromptFacts {
  aiLive: boolean;
  aiName: string | null;
  effectId: string | null;
  effectName: string | null;
  // A dialog, overlay, tour or other screen is in front of the voice workspace.
  covered: boolean;
}

export interface OfferedEffect {
  id: string;
  name: string;
  presetId: string;
}

export interface PromptServices {
  effectsToOffer: () => Array<{ id: string; name: string }>;
  resolvePresetId: (name: string) => Promise<unknown>;
  selectEffect: (preset: { id: string; name: string } | null) => Promise<boolean>;
  setAiEnabled: (enabled: boolean) => Promise<unknown>;
  turnOffAi: () => Promise<void>;
  showTab: (tab: TourMode) => void;
  // Whether the experiment still runs this arm (checked when offering; tests skip it).
  armStillOn: () => boolean;
  capture: (event: string, properties: Record<string, unknown>) => void;
}

export type PromptPhase = "waiting" | "offer" | "trying" | "done";
export type PromptAction = "try_effect" | "try_ai" | "switch_back" | "keep_effect" | "dismiss" | "close" | "timeout" | "changed_voice" | "ai_started";

export interface PromptState {
  plan: FirstSessionPlan;
  source: AssignmentSource;
  phase: PromptPhase;
  offeredAt: number | null;
  offered: OfferedEffect[];
  effectName: string | null;
  effectPresetId: string | null;
  trialEffectName: string | null;
  trialPresetId: string | null;
  aiPaused: boolean;
  aiVoiceName: string | null;
  busy: boolean;
}

export class FirstSessionPrompt {
  state: PromptState;
  private readonly clock = new OfferClock();
  private readonly listeners = new Set<() => void>();
  private facts: PromptFacts = { aiLive: false, aiName: null, effectId: null, effectName: null, covered: true };
  private offering = false;

  constructor(
    plan: FirstSessionPlan,
    source: AssignmentSource,
    private readonly services: PromptServices,
  ) {
    this.state = {
      plan,
      source,
      phase: plan.prompt ? "waiting" : "done",
      offeredAt: null,
      offered: [],
      effectName: null,
      effectPresetId: null,
      trialEffectName: null,
      trialPresetId: null,
      aiPaused: false,
      aiVoiceName: null,
      busy: false,
    };
    if (!plan.prompt) services.capture("first_session_prompt_suppressed", { reason: plan.ineligibleReason ?? "control", arm: plan.arm });
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<PromptState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private get kind(): "effect" | "ai" {
    return this.state.plan.prompt ?? "effect";
  }

  private end(action: PromptAction | null, reason?: string): void {
    this.update({ phase: "done", busy: false });
    if (action) this.services.capture("first_session_prompt_action", { action, prompt: this.kind, arm: this.state.plan.arm });
    else this.services.capture("first_session_prompt_suppressed", { reason, prompt: this.kind, arm: this.state.plan.arm });
  }

  // One look at the live voice at time `now` (ms).
  async observe(facts: PromptFacts, now: number): Promise<void> {
    this.facts = facts;
    const { phase, busy, offeredAt } = this.state;
    if (phase === "done" || busy) return;
    if ((phase === "offer" || phase === "trying") && offeredAt !== null && now - offeredAt >= PROMPT_LIFETIME_MS) {
      this.end("timeout");
      return;
    }
    if (phase === "trying") {
      if (this.kind === "effect" && facts.effectId !== this.state.trialPresetId) this.end("changed_voice");
      else if (this.kind === "ai" && facts.aiLive) this.end("ai_started");
      return;
    }
    if (phase !== "waiting" || this.offering) return;
    const effectLive = !!facts.effectId;
    const holds = !facts.covered && (this.kind === "effect" ? facts.aiLive && !effectLive : effectLive && !facts.aiLive);
    if (!this.clock.observe(holds, now)) return;
    await this.offer(facts, now);
  }

  private async offer(facts: PromptFacts, now: number): Promise<void> {
    if (this.state.source !== "qa" && !this.services.armStillOn()) {
      this.end(null, "killed");
      return;
    }
    if (this.kind === "ai") {
      this.update({ phase: "offer", offeredAt: now, effectName: facts.effectName, effectPresetId: facts.effectId });
      this.services.capture("first_session_prompt_shown", { prompt: "ai", arm: this.state.plan.arm });
      return;
    }
    this.offering = true;
    const offered: OfferedEffect[] = [];
    for (const effect of this.services.effectsToOffer().slice(0, 2)) {
      const presetId = await this.services.resolvePresetId(effect.name).catch(() => null);
      if (typeof presetId === "string" && presetId) offered.push({ ...effect, presetId });
    }
    this.offering = false;
    if (this.state.phase !== "waiting") return;
    if (offered.length === 0) {
      this.end(null, "effects_unavailable");
      return;
    }
    this.update({ phase: "offer", offeredAt: now, offered });
    this.services.capture("first_session_prompt_shown", { prompt: "effect", arm: this.state.plan.arm });
  }

  private async act(action: PromptAction, run: () => Promise<Partial<PromptState> | null>): Promise<void> {
    if (this.state.busy || this.state.phase === "done") return;
    this.update({ busy: true });
    try {
      const next = await run();
      if (next === null) {
        this.end(action);
      } else {
        this.update({ ...next, busy: false });
        this.services.capture("first_session_prompt_action", { action, prompt: this.kind, arm: this.state.plan.arm });
      }
    } catch {
      this.update({ busy: false });
    }
  }

  tryEffect(effect: OfferedEffect): Promise<void> {
    return this.act("try_effect", async () => {
      if (!(await this.services.selectEffect({ id: effect.presetId, name: effect.name }))) throw new Error("not applied");
      const pause = this.facts.aiLive;
      if (pause) await this.services.setAiEnabled(false);
      return { phase: "trying", trialEffectName: effect.name, trialPresetId: effect.presetId, aiPaused: pause, aiVoiceName: pause ? this.facts.aiName : null };
    });
  }

  tryAi(): Promise<void> {
    return this.act("try_ai", async () => {
      if (this.facts.effectId) await this.services.selectEffect(null);
      this.services.showTab(this.state.plan.hardwareTab);
      return { phase: "trying" };
    });
  }

  back(): Promise<void> {
    return this.act("switch_back", async () => {
      if (this.kind === "effect") {
        if (this.state.aiPaused) await this.services.setAiEnabled(true);
        await this.services.selectEffect(null);
        return null;
      }
      this.update({ phase: "done" });
      this.services.showTab("effects");
      if (this.state.effectPresetId) await this.services.selectEffect({ id: this.state.effectPresetId, name: this.state.effectName ?? "" });
      return null;
    });
  }

  keep(): Promise<void> {
    return this.act("keep_effect", async () => {
      if (this.state.aiPaused && this.facts.aiName) await this.services.turnOffAi();
      return null;
    });
  }

  // "Not now" while offered, "Close" while trying, and the close icon.
  dismiss(): void {
    if (this.state.phase === "done" || this.state.busy) return;
    this.end(this.state.phase === "trying" ? "close" : "dismiss");
  }
}
