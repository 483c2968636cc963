// @vitest-environment jsdom
// The graph lab in a German window: the native side's English names of effects and sources, the
// lanes labelled after them and the parameter labels are German; texts the catalogue does not
// know (a new type, its parameter, a lane's own id) are shown as the native side sent them.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../shell/localization";
import { GraphLab } from "./GraphLab";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;

const param = (key: string, label: string) => ({ key, label, min: 0, max: 1, step: 0.01, unit: "", value: 0.5 });
const lane = (id: string, label: string) => ({ id, label, fixed: false, nodes: [id], parallels: [], blends: [] });

const opened = {
  document: { graph: { root: "chain", nodes: [] } },
  view: {
    nodes: [
      { id: "pitch", type: "pitch_v2", name: "Pitch v2 (formant-preserving)", bypass: false, params: [param("formant_follow", "Formant follow"), param("mix", "Mix")] },
      { id: "room", type: "reverb_ir_v2", name: "Convolution Reverb v2 (zero latency)", bypass: false, params: [param("duck", "Duck")] },
      { id: "odd", type: "new_fx", name: "New FX", bypass: false, params: [param("sparkle", "Sparkle")] },
    ],
    lanes: [lane("pitch", "Pitch (Pitch v2 (formant-preserving))"), lane("room", "Room (Convolution Reverb v2 (zero latency))"), lane("odd", "Odd (New FX)")],
    macros: [],
    clarity: null,
    palette: [
      { type: "saturator", name: "Saturator (warmth)", params: {} },
      { type: "delay", name: "Delay", params: {} },
    ],
  },
  sourceName: "Night",
  canUpdateSource: true,
  previewing: false,
};

const invoke = async (name: string) => (name === "graph_lab_open" ? structuredClone(opened) : null);
const texts = (selector: string) => [...container.querySelectorAll(selector)].map((node) => node.textContent?.trim());

beforeEach(async () => {
  await setLanguage("de");
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () =>
    root.render(<GraphLab presetId="night" invoke={invoke} onBack={() => {}} onVoiceSaved={() => {}} onError={() => {}} onSuccess={() => {}} />),
  );
});

afterEach(async () => {
  act(() => root.unmount());
  container.remove();
  await setLanguage("en");
});

describe("the graph lab in a German window", () => {
  it("names the effects, lanes and parameters in German and keeps what the catalogue does not know", () => {
    expect(texts(".graph-lane-head strong")).toEqual(["Pitch (Tonhöhe v2 (formanterhaltend))", "Room (Faltungshall v2 (ohne Latenz))", "Odd (New FX)"]);
    expect(texts(".graph-node-head strong")).toEqual(["Tonhöhe v2 (formanterhaltend)", "Faltungshall v2 (ohne Latenz)", "New FX"]);
    expect(texts(".graph-node .lab-control-head > span:first-child")).toEqual(["Formantnachführung", "Mischung", "Absenkung", "Sparkle"]);
    expect(texts(".graph-actions select option")).toEqual(["Effekt hinzufügen…", "Sättigung (Wärme)", "Delay"]);
  });
});
