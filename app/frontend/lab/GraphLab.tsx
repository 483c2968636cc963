// The graph lab: macros, clarity, lanes with their branches, blends and effect parameters, the
// song card and the value stages of a graph voice.

import { useEffect, useMemo, useRef, useState } from "react";
import { translateGiven } from "../locales/givenTexts";
import { errorText } from "../shell/errors";
import { translate as t } from "../shell/localization";
import {
  type GraphDocument,
  GraphUpdateQueue,
  type GraphView,
  type UpdateReply,
  type ViewNode,
  addLane,
  copyDocument,
  graphSliderText,
  labelSlug,
  moveLane,
  removeLane,
  setBlendMix,
  setBranchLevel,
  setBypass,
  setClarityAmount,
  setClarityEnabled,
  setParam,
  shownLanes,
} from "./graphRules";
import { effectName } from "./labCatalogue";
import type { SavedVoice } from "./labSession";
import { Switch } from "./labWidgets";
import { SongPanel } from "./SongPanel";
import { hasSong } from "./songRules";

export interface GraphLabProps {
  presetId: string;
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  onBack: () => void;
  onEditClassic?: () => void;
  onVoiceSaved: (voice: SavedVoice, apply: boolean) => void;
  onError: (text: string) => void;
  onSuccess: (text: string) => void;
}

interface OpenReply {
  document: GraphDocument;
  view: GraphView;
  sourceName: string;
  canUpdateSource: boolean;
  previewing: boolean;
}

interface TraceRow {
  target: string;
  requested: number;
  mapped: number;
  modulated: number;
  applied: number;
}

function Slider({ label, value, min, max, step, unit, disabled, onChange }: { label: string; value: number; min: number; max: number; step: number; unit?: string; disabled?: boolean; onChange: (value: number) => void }) {
  const text = graphSliderText(value, min, max, step, unit);
  return (
    <label className="lab-control">
      <span className="lab-control-head">
        <span>{label}</span>
        <span className="lab-control-value">{text}</span>
      </span>
      <input type="range" className="slider" aria-label={label} min={min} max={max} step={step} value={Math.min(max, Math.max(min, value))} disabled={disabled} aria-valuetext={text} onChange={(event) => onChange(Number(event.target.value))} />
    </label>
  );
}

// The native side names effects and sources and labels their parameters in English; the
// catalogue holds the names under the type and the labels under their own words, and a text it
// does not know is shown as given. A lane or branch of one node is labelled "<Id> (<name>)".
const nodeName = (node: Pick<ViewNode, "type" | "name">) => effectName({ id: node.type ?? "", name: node.name });
const paramLabel = (label: string) => translateGiven(`graphLab.paramLabels.${labelSlug(label)}`, label);
function nodeLabel(label: string, node: ViewNode | undefined): string {
  const suffix = node ? ` (${node.name})` : "";
  return node && label.endsWith(suffix) ? `${label.slice(0, -suffix.length)} (${nodeName(node)})` : label;
}

const fixed = (value: unknown) => (typeof value === "number" ? value.toFixed(2) : "—");

export function GraphLab(props: GraphLabProps) {
  const latest = useRef(props);
  latest.current = props;
  const [reply, setReply] = useState<OpenReply | null>(null);
  const [document, setDocument] = useState<GraphDocument | null>(null);
  const [view, setView] = useState<GraphView | null>(null);
  const [macros, setMacros] = useState<Record<string, number>>({});
  const [name, setName] = useState("");
  const [rebuilt, setRebuilt] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [unsaved, setUnsaved] = useState(false);
  const [paletteChoice, setPaletteChoice] = useState("");
  const [trace, setTrace] = useState<TraceRow[] | null>(null);
  const documentRef = useRef<GraphDocument | null>(null);

  const queue = useMemo(
    () =>
      new GraphUpdateQueue(
        (next) => latest.current.invoke("graph_lab_update", { document: next }) as Promise<UpdateReply>,
        (answer) => {
          if (answer?.view) setView(answer.view);
          setRebuilt(answer?.mode === "rebuilt" ? t("graphLab.rebuilt", { reason: answer.reason || t("graphLab.structureChanged") }) : null);
        },
        (error) => latest.current.onError(t("graphLab.applyFailed", { error: errorText(error) })),
      ),
    // A new queue per opened preset.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [props.presetId],
  );

  useEffect(() => {
    queue.closed = false;
    let live = true;
    setReply(null);
    props.invoke("graph_lab_open", { id: props.presetId }).then(
      (read) => {
        if (!live) return;
        const opened = read as OpenReply;
        setReply(opened);
        setDocument(opened.document);
        documentRef.current = opened.document;
        setView(opened.view);
        setMacros(Object.fromEntries((opened.view?.macros ?? []).map((macro) => [macro.id, macro.value])));
        setUnsaved(false);
        setName(opened.canUpdateSource ? opened.sourceName : t("graphLab.customName", { name: opened.sourceName }));
      },
      (error) => live && latest.current.onError(t("graphLab.openFailed", { error: errorText(error) })),
    );
    return () => {
      live = false;
      queue.closed = true;
      props.invoke("graph_lab_close", { id: props.presetId, restore: true }).catch(() => undefined);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.presetId, queue]);

  const update = (next: GraphDocument) => {
    documentRef.current = next;
    setDocument(next);
    setUnsaved(true);
    void queue.push(next);
  };

  const edit = (rule: (copy: GraphDocument) => GraphDocument) => {
    const current = documentRef.current;
    if (!current) return;
    try {
      update(rule(copyDocument(current)));
    } catch (error) {
      props.onError(errorText(error));
    }
  };

  const setMacro = (id: string, value: number) => {
    setMacros((old) => ({ ...old, [id]: value }));
    setUnsaved(true);
    props.invoke("graph_lab_set_macro", { id, value }).catch((error) => props.onError(t("graphLab.macroFailed", { error: errorText(error) })));
  };

  const revert = () => {
    if (!reply) return;
    update(copyDocument(reply.document));
    for (const macro of view?.macros ?? []) setMacro(macro.id, macro.default);
    setMacros(Object.fromEntries((view?.macros ?? []).map((macro) => [macro.id, macro.default])));
    setUnsaved(false);
  };

  const save = async (saveAsNew: boolean) => {
    if (!name.trim() || saving) return;
    setSaving(true);
    try {
      await queue.idle();
      const voice = (await props.invoke("graph_lab_save", { name: name.trim(), saveAsNew })) as SavedVoice;
      setUnsaved(false);
      props.onSuccess(t("graphLab.saved", { name: voice?.name ?? name.trim() }));
      props.onVoiceSaved(voice, true);
    } catch (error) {
      props.onError(t("graphLab.saveFailed", { error: errorText(error) }));
    } finally {
      setSaving(false);
    }
  };

  const refreshTrace = async () => {
    try {
      const read = (await props.invoke("get_control_trace")) as { destinations?: TraceRow[] };
      setTrace(Array.isArray(read?.destinations) ? read.destinations : []);
    } catch (error) {
      props.onError(errorText(error));
    }
  };

  if (!reply || !document || !view) {
    return (
      <section className="graph-lab" aria-busy="true">
        <button type="button" className="btn btn-sm" onClick={props.onBack}>
          {t("graphLab.back")}
        </button>
        <p className="hint">{t("graphLab.opening")}</p>
      </section>
    );
  }

  const { lanes, editable } = shownLanes(view, t("graphLab.laneVoice"));
  const nodes = new Map(view.nodes.map((node) => [node.id, node]));
  const subtitle = `${t(reply.previewing ? "graphLab.previewing" : "graphLab.startToHear")}${rebuilt ? ` · ${rebuilt}` : ""}`;
  const palette = view.palette ?? [];

  return (
    <section className="graph-lab" aria-label={reply.sourceName}>
      <header className="graph-head">
        <button type="button" className="btn btn-sm" onClick={props.onBack}>
          {t("graphLab.back")}
        </button>
        <div>
          <h2 className="panel-title">{reply.sourceName}</h2>
          <p className="hint">{subtitle}</p>
        </div>
        {props.onEditClassic ? (
          <button type="button" className="btn btn-sm" onClick={props.onEditClassic}>
            {t("graphLab.editClassic")}
          </button>
        ) : null}
      </header>

      {hasSong(document) ? (
        <SongPanel document={document} invoke={props.invoke} onDocument={update} onError={props.onError} onSuccess={props.onSuccess} />
      ) : null}

      {view.macros?.length ? (
        <section className="settings-card graph-card">
          <h3>{t("graphLab.macros")}</h3>
          <p className="hint">{t("graphLab.macrosDescription")}</p>
          {view.macros.map((macro) => (
            <Slider
              key={macro.id}
              label={t(`voiceKnobs.${labelSlug(macro.label)}`, macro.label)}
              value={Math.round((macros[macro.id] ?? macro.value) * 100)}
              min={0}
              max={100}
              step={1}
              unit="%"
              onChange={(value) => setMacro(macro.id, value / 100)}
            />
          ))}
        </section>
      ) : null}

      {view.clarity ? (
        <section className="settings-card graph-card">
          <h3>{t("graphLab.clarity")}</h3>
          <p className="hint">{t("graphLab.clarityDescription")}</p>
          <Switch label={t("graphLab.clarityOn")} text={t(view.clarity.enabled ? "graphLab.on" : "graphLab.off")} checked={view.clarity.enabled} onChange={(on) => edit((copy) => setClarityEnabled(copy, on))} />
          <Slider
            label={t("graphLab.amount")}
            value={document.output?.clarity?.level_db ?? view.clarity.levelDb}
            min={view.clarity.min}
            max={view.clarity.max}
            step={0.5}
            unit="dB"
            disabled={!view.clarity.enabled}
            onChange={(value) => edit((copy) => setClarityAmount(copy, value))}
          />
        </section>
      ) : null}

      <section className="settings-card graph-card">
        <h3>{t("graphLab.signalChain")}</h3>
        <p className="hint">{t(editable ? "graphLab.lanesDescription" : "graphLab.noLanesDescription")}</p>
        {lanes.map((lane, at) => (
          <div key={lane.id} className="graph-lane" data-fixed={lane.fixed ? "true" : undefined}>
            <div className="graph-lane-head">
              <span className="graph-lane-number">{at + 1}</span>
              <strong>{nodeLabel(lane.label, nodes.get(lane.id))}</strong>
              {editable && !lane.fixed ? (
                <span className="graph-actions">
                  <button type="button" className="btn btn-sm" onClick={() => edit((copy) => moveLane(copy, lane.id, -1))}>
                    {t("graphLab.moveUp")}
                  </button>
                  <button type="button" className="btn btn-sm" onClick={() => edit((copy) => moveLane(copy, lane.id, 1))}>
                    {t("graphLab.moveDown")}
                  </button>
                  <button type="button" className="btn btn-sm btn-danger" onClick={() => edit((copy) => removeLane(copy, lane.id))}>
                    {t("graphLab.removeLane")}
                  </button>
                </span>
              ) : null}
            </div>
            {(lane.blends ?? []).map((blend) => (
              <Slider key={blend.id} label={t("graphLab.blendMix", { label: blend.label })} value={blend.mix} min={0} max={1} step={0.01} onChange={(value) => edit((copy) => setBlendMix(copy, blend.id, value))} />
            ))}
            {(lane.parallels ?? []).flatMap((parallel) =>
              parallel.branches.map((branch) => (
                <Slider
                  key={`${parallel.id}/${branch.node}`}
                  label={t("graphLab.branchLevel", { label: nodeLabel(branch.label, nodes.get(branch.node)) })}
                  value={branch.gainDb}
                  min={-60}
                  max={12}
                  step={0.5}
                  unit="dB"
                  onChange={(value) => edit((copy) => setBranchLevel(copy, parallel.id, branch.node, value))}
                />
              )),
            )}
            {lane.nodes.map((id) => {
              const node = nodes.get(id);
              if (!node) return null;
              const on = !node.bypass;
              return (
                <div key={id} className="graph-node">
                  <div className="graph-node-head">
                    <strong>{nodeName(node)}</strong>
                    <span className="badge">{node.id}</span>
                    <Switch label={t("graphLab.nodeOn", { name: nodeName(node) })} text={t(on ? "graphLab.on" : "graphLab.off")} checked={on} onChange={(next) => edit((copy) => setBypass(copy, id, next))} />
                  </div>
                  {node.params.map((param) => (
                    <Slider
                      key={param.key}
                      label={paramLabel(param.label)}
                      value={param.value}
                      min={param.min}
                      max={param.max}
                      step={param.step}
                      unit={param.unit}
                      disabled={!on}
                      onChange={(value) => {
                        param.value = value;
                        edit((copy) => setParam(copy, id, param.key, value));
                      }}
                    />
                  ))}
                </div>
              );
            })}
          </div>
        ))}
        {view.lanes && palette.length > 0 ? (
          <div className="graph-actions">
            <select aria-label={t("graphLab.effectToAdd")} value={paletteChoice} onChange={(event) => setPaletteChoice(event.target.value)}>
              <option value="">{t("graphLab.addEffect")}</option>
              {palette.map((entry) => (
                <option key={entry.type} value={entry.type}>
                  {effectName({ id: entry.type, name: entry.name })}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="btn btn-sm"
              disabled={!paletteChoice}
              onClick={() => {
                const entry = palette.find((item) => item.type === paletteChoice);
                if (entry) edit((copy) => addLane(copy, entry));
                setPaletteChoice("");
              }}
            >
              {t("graphLab.addLane")}
            </button>
          </div>
        ) : null}
      </section>

      <section className="settings-card graph-card">
        <h3>{t("graphLab.valueStages")}</h3>
        <p className="hint">{t("graphLab.valueStagesDescription")}</p>
        <button type="button" className="btn btn-sm" onClick={() => void refreshTrace()}>
          {t("graphLab.refresh")}
        </button>
        {trace === null ? null : trace.length === 0 ? (
          <p className="hint">{t("graphLab.noControlled")}</p>
        ) : (
          <table className="graph-trace">
            <thead>
              <tr>
                <th>{t("graphLab.traceParameter")}</th>
                <th>{t("graphLab.traceRequested")}</th>
                <th>{t("graphLab.traceMapped")}</th>
                <th>{t("graphLab.traceModulated")}</th>
                <th>{t("graphLab.traceApplied")}</th>
              </tr>
            </thead>
            <tbody>
              {trace.map((row) => (
                <tr key={row.target}>
                  <td>{row.target}</td>
                  <td>{fixed(row.requested)}</td>
                  <td>{fixed(row.mapped)}</td>
                  <td>{fixed(row.modulated)}</td>
                  <td>{fixed(row.applied)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>

      <footer className="lab-dock">
        <label className="lab-name">
          <span className="hint">{t("graphLab.voiceName")}</span>
          <input value={name} maxLength={80} aria-label={t("graphLab.voiceName")} onChange={(event) => setName(event.target.value)} />
        </label>
        <button type="button" className="btn" disabled={!unsaved} onClick={revert}>
          {t("graphLab.revert")}
        </button>
        {reply.canUpdateSource ? (
          <button type="button" className="btn btn-primary" disabled={saving || !name.trim()} onClick={() => void save(false)}>
            {t("graphLab.save")}
          </button>
        ) : null}
        <button type="button" className={reply.canUpdateSource ? "btn" : "btn btn-primary"} disabled={saving || !name.trim()} onClick={() => void save(true)}>
          {t("graphLab.saveAsNew")}
        </button>
      </footer>
    </section>
  );
}
