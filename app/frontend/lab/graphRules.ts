// Edits of a voice graph document as pure functions on a copy, and the queue that sends the
// newest document to the native preview.

/* eslint-disable @typescript-eslint/no-explicit-any */
type Json = any;

export interface GraphNode {
  id: string;
  kind: "serial" | "parallel" | "blend" | "effect" | "source" | string;
  type?: string;
  params?: Record<string, unknown>;
  bypass?: boolean;
  children?: string[];
  branches?: Array<{ node: string; gain_db?: number; pan?: number }>;
  dry?: string;
  wet?: string;
  mix?: number;
  inputs?: Record<string, string>;
}

export interface GraphDocument {
  graph?: { root?: string; nodes?: GraphNode[] };
  output?: { clarity?: { enabled?: boolean; level_db?: number; tap_after?: string } };
  control?: { macros?: Json[]; modulators?: Json[]; analysis?: { tap_after?: string } & Record<string, unknown> };
  metadata?: { controls?: Array<{ effect_instance_id?: string }> } & Record<string, unknown>;
  compatibility?: { required_effects?: string[] } & Record<string, unknown>;
  [field: string]: unknown;
}

export interface PaletteEntry {
  type: string;
  name: string;
  params: Record<string, unknown>;
}

export class GraphEditError extends Error {}

const fail = (message: string): never => {
  throw new GraphEditError(message);
};

export function copyDocument<T>(document: T): T {
  return structuredClone(document);
}

const nodesOf = (document: GraphDocument): GraphNode[] => document.graph?.nodes ?? [];
const nodeOf = (document: GraphDocument, id: string) => nodesOf(document).find((node) => node.id === id);

export const FIXED_LANE_IDS = ["level", "trim", "loud", "lim", "kivo-input-level", "kivo-output-protection"];
export const FIXED_LANE_TYPES = ["leveler", "loudness_normalizer", "true_peak_limiter", "limiter"];

// The lanes: the children of a serial root; null when the root is anything else.
export function lanesOf(document: GraphDocument): string[] | null {
  const root = document.graph?.root ? nodeOf(document, document.graph.root) : undefined;
  return root?.kind === "serial" ? (root.children ?? []) : null;
}

export function isFixedLane(document: GraphDocument, id: string): boolean {
  const node = nodeOf(document, id);
  if (!node || FIXED_LANE_IDS.includes(id)) return true;
  return (node.kind === "effect" || node.kind === "source") && FIXED_LANE_TYPES.includes(node.type ?? "");
}

function rootNode(document: GraphDocument): GraphNode {
  return nodeOf(document, document.graph!.root!)!;
}

// --- parameter rules ---------------------------------------------------------------------------

export function setParam(document: GraphDocument, nodeId: string, key: string, value: unknown): GraphDocument {
  const node = nodeOf(document, nodeId);
  if (!node || (node.kind !== "effect" && node.kind !== "source")) fail(`No effect node '${nodeId}'`);
  node!.params = { ...(node!.params ?? {}), [key]: value };
  return document;
}

export function setBypass(document: GraphDocument, nodeId: string, on: boolean): GraphDocument {
  const node = nodeOf(document, nodeId) ?? fail(`No node '${nodeId}'`);
  if (on) delete node.bypass;
  else node.bypass = true;
  return document;
}

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

export function setBranchLevel(document: GraphDocument, parallelId: string, branchNode: string, gainDb: number): GraphDocument {
  const branch = nodeOf(document, parallelId)?.branches?.find((entry) => entry.node === branchNode) ?? fail(`No branch '${parallelId}/${branchNode}'`);
  branch.gain_db = clamp(gainDb, -60, 12);
  return document;
}

export function setBlendMix(document: GraphDocument, blendId: string, mix: number): GraphDocument {
  const node = nodeOf(document, blendId);
  if (node?.kind !== "blend") fail(`No blend '${blendId}'`);
  node!.mix = clamp(mix, 0, 1);
  return document;
}

function clarityOf(document: GraphDocument) {
  return document.output?.clarity ?? fail("This voice has no clarity path");
}

export function setClarityAmount(document: GraphDocument, levelDb: number): GraphDocument {
  clarityOf(document).level_db = levelDb;
  return document;
}

export function setClarityEnabled(document: GraphDocument, enabled: boolean): GraphDocument {
  clarityOf(document).enabled = enabled;
  if (!enabled) removeTargets(document, (node) => node === "@clarity");
  return document;
}

// Drops control targets on the matching nodes, entries left without targets, empty lists and an
// empty control section.
export function removeTargets(document: GraphDocument, matches: (node: string) => boolean): void {
  const control = document.control;
  if (!control) return;
  for (const list of ["macros", "modulators"] as const) {
    const entries = control[list];
    if (!Array.isArray(entries)) continue;
    const kept = entries
      .map((entry) => {
        if (!Array.isArray(entry?.targets)) return entry;
        const targets = entry.targets.filter((target: Json) => !matches(String(target?.node)));
        return targets.length === entry.targets.length ? entry : { ...entry, targets };
      })
      .filter((entry) => !Array.isArray(entry?.targets) || entry.targets.length > 0);
    if (kept.length > 0) control[list] = kept;
    else delete control[list];
  }
  if (!control.macros && !control.modulators && !control.analysis) delete document.control;
}

export function recomputeRequiredEffects(document: GraphDocument): void {
  const types = new Set(nodesOf(document).filter((node) => node.kind === "effect" && node.type).map((node) => node.type!));
  document.compatibility = { ...(document.compatibility ?? {}), required_effects: [...types].sort() };
}

// --- lane rules --------------------------------------------------------------------------------

export function moveLane(document: GraphDocument, laneId: string, direction: -1 | 1): GraphDocument {
  const lanes = lanesOf(document) ?? fail("This voice has no lanes to reorder");
  const from = lanes.indexOf(laneId);
  const to = from + direction;
  if (from < 0 || to < 0 || to >= lanes.length) return document;
  if (isFixedLane(document, lanes[from]) || isFixedLane(document, lanes[to])) return document;
  [lanes[from], lanes[to]] = [lanes[to], lanes[from]];
  return document;
}

// Every node reachable from a lane, each followed once.
export function reachableNodes(document: GraphDocument, start: string): Set<string> {
  const seen = new Set<string>();
  const pending = [start];
  while (pending.length > 0) {
    const id = pending.pop()!;
    if (seen.has(id)) continue;
    seen.add(id);
    const node = nodeOf(document, id);
    if (!node) continue;
    pending.push(...(node.children ?? []));
    pending.push(...(node.branches ?? []).map((branch) => branch.node));
    if (node.kind === "blend") pending.push(...[node.dry, node.wet].filter((part): part is string => typeof part === "string"));
    if (node.inputs && typeof node.inputs === "object") pending.push(...Object.values(node.inputs).filter((input) => typeof input === "string"));
  }
  return seen;
}

export function removeLane(document: GraphDocument, laneId: string): GraphDocument {
  const lanes = lanesOf(document) ?? fail(`'${laneId}' is not a lane`);
  if (!lanes.includes(laneId)) fail(`'${laneId}' is not a lane`);
  if (isFixedLane(document, laneId)) fail("This lane keeps the voice level and cannot be removed");
  const gone = reachableNodes(document, laneId);
  rootNode(document).children = lanes.filter((lane) => lane !== laneId);
  document.graph!.nodes = nodesOf(document).filter((node) => !gone.has(node.id));
  if (Array.isArray(document.metadata?.controls)) {
    document.metadata!.controls = document.metadata!.controls.filter((entry) => !gone.has(String(entry?.effect_instance_id)));
  }
  removeTargets(document, (node) => gone.has(node));
  const clarity = document.output?.clarity;
  if (clarity?.tap_after && gone.has(clarity.tap_after)) delete clarity.tap_after;
  const analysis = document.control?.analysis;
  if (analysis?.tap_after && gone.has(analysis.tap_after)) delete analysis.tap_after;
  recomputeRequiredEffects(document);
  return document;
}

export function newNodeId(document: GraphDocument, type: string): string {
  const used = new Set(nodesOf(document).map((node) => node.id));
  if (!used.has(type)) return type;
  let suffix = 2;
  while (used.has(`${type}_${suffix}`)) suffix += 1;
  return `${type}_${suffix}`;
}

// Where a new lane goes: before the first fixed lane after the first lane, else at the end.
export function addPosition(document: GraphDocument): number {
  const lanes = lanesOf(document) ?? [];
  const fixed = lanes.findIndex((lane, index) => index >= 1 && isFixedLane(document, lane));
  return fixed >= 0 ? fixed : lanes.length;
}

export function addLane(document: GraphDocument, entry: PaletteEntry, position = addPosition(document)): GraphDocument {
  const lanes = lanesOf(document) ?? fail("This voice has no lanes to add to");
  const id = newNodeId(document, entry.type);
  document.graph!.nodes = [...nodesOf(document), { kind: "effect", id, type: entry.type, params: structuredClone(entry.params ?? {}) }];
  const at = clamp(position, 1, lanes.length);
  lanes.splice(at, 0, id);
  recomputeRequiredEffects(document);
  return document;
}

// --- view helpers ------------------------------------------------------------------------------

export interface ViewParam {
  key: string;
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  unit?: string;
}
export interface ViewNode {
  id: string;
  type?: string;
  name: string;
  bypass?: boolean;
  params: ViewParam[];
}
export interface ViewLane {
  id: string;
  kind?: string;
  label: string;
  fixed: boolean;
  nodes: string[];
  parallels: Array<{ id: string; branches: Array<{ node: string; label: string; gainDb: number }> }>;
  blends: Array<{ id: string; label: string; mix: number }>;
}
export interface GraphView {
  nodes: ViewNode[];
  lanes: ViewLane[] | null;
  macros: Array<{ id: string; label: string; value: number; default: number }>;
  clarity: { enabled: boolean; levelDb: number; min: number; max: number } | null;
  palette: PaletteEntry[];
}

// The lanes to show: without editable lanes one fixed "Voice" lane holds every node.
export function shownLanes(view: GraphView, voiceLabel: string): { lanes: ViewLane[]; editable: boolean } {
  if (view.lanes) return { lanes: view.lanes, editable: true };
  return {
    lanes: [{ id: "voice", label: voiceLabel, fixed: true, nodes: (view.nodes ?? []).map((node) => node.id), parallels: [], blends: [] }],
    editable: false,
  };
}

export function graphSliderText(value: number, min: number, max: number, step: number, unit?: string): string {
  const shown = clamp(value, min, max);
  const digits = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
  return `${shown.toFixed(digits)}${unit ? ` ${unit}` : ""}`;
}

export function labelSlug(label: string): string {
  return label
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, "_")
    .replace(/^_+|_+$/g, "");
}

// --- update queue ------------------------------------------------------------------------------

export interface UpdateReply {
  view: GraphView;
  mode?: string;
  reason?: string;
}

// Sends documents one at a time; documents handed in while a send runs collapse to the newest.
export class GraphUpdateQueue {
  private latest: GraphDocument | null = null;
  private chain: Promise<void> = Promise.resolve();
  closed = false;

  constructor(
    private readonly send: (document: GraphDocument) => Promise<UpdateReply>,
    private readonly onReply: (reply: UpdateReply) => void,
    private readonly onFailure: (error: unknown) => void,
  ) {}

  push(document: GraphDocument): Promise<void> {
    this.latest = document;
    this.chain = this.chain.then(async () => {
      const next = this.latest;
      if (!next || this.closed) return;
      this.latest = null;
      try {
        const reply = await this.send(next);
        if (!this.closed) this.onReply(reply);
      } catch (error) {
        if (!this.closed) this.onFailure(error);
      }
    });
    return this.chain;
  }

  idle(): Promise<void> {
    return this.chain;
  }
}
