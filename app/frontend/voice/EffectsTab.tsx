// The Voice Effects tab: the user's effect presets as cards by category, with import, deleted
// presets, the options of the selected preset and its calibration.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { buildSettings, siteAddress } from "../shell/buildSettings";
import { translateGiven } from "../locales/givenTexts";
import { errorText } from "../shell/errors";
import { playInterfaceSound } from "../shell/interfaceSounds";
import { currentLanguage, translate } from "../shell/localization";
import { EffectIconView } from "./EffectIconView";
import { ShortcutButton } from "../controls/ShortcutButton";
import {
  CATEGORIES,
  type CategoryId,
  type ImportPreview,
  NAME_LIMIT,
  canConfirmImport,
  categoryCount,
  exportFileName,
  knobSlug,
  knobValueText,
  presetsOfCategory,
  proposedImportName,
  sortPresets,
  visibleCategories,
} from "./effectPresets";
import type { EffectPreset, LiveVoice } from "./liveVoice";
import { useLiveVoice } from "./useLiveVoice";

const COMMUNITY_PATH = "/community/effects?source=desktop";

interface KeyParam {
  effect: string;
  effectInstanceId: string;
  activationId?: string | null;
  param: string;
  label: string;
  min: number;
  max: number;
  step: number;
  currentValue?: number | null;
}

// A preset's card with the compact shortcut button that selects it from anywhere.
function EffectCardWithShortcut(props: { preset: EffectPreset; active: boolean; onChoose: () => void }) {
  return (
    <div className="voice-card-slot">
      <EffectCard {...props} />
      <span className="voice-card-shortcut">
        <ShortcutButton compact action={{ action: "select_voice", target: { kind: "dsp", id: props.preset.id } }} name={props.preset.name} />
      </span>
    </div>
  );
}

// A factory preset's description in the current language; the user's own presets keep theirs.
function presetDescription(preset: EffectPreset): string {
  const given = preset.description ?? "";
  return preset.isFactory ? translateGiven(`effects.presetDescriptions.${knobSlug(preset.name)}`, given) : given;
}

function EffectCard({ preset, active, onChoose }: { preset: EffectPreset | null; active: boolean; onChoose: () => void }) {
  const name = preset ? preset.name : translate("effects.off");
  return (
    <button
      type="button"
      className={`voice-card${active ? " voice-card--active" : ""}`}
      data-off={preset ? undefined : "true"}
      aria-pressed={active}
      title={preset ? presetDescription(preset) : translate("dsp.disableDsp")}
      onClick={onChoose}
    >
      <EffectIconView name={preset ? preset.name : "off"} className="voice-card-icon" />
      <span className="voice-card-name">{name}</span>
      {preset?.cpuTier === "heavy" ? (
        <span className="voice-card-badge" title={translate("effects.highCpu")}>
          🔥
        </span>
      ) : null}
      {preset?.graphVersion === "only" ? (
        <span className="voice-card-badge voice-card-badge--new" title={translate("effects.newVoiceTitle")}>
          {translate("effects.new")}
        </span>
      ) : null}
      {!preset ? <span className="voice-card-desc">{translate("dsp.disableDsp")}</span> : null}
    </button>
  );
}

function Dialog({ title, children, onClose }: { title: string; children: React.ReactNode; onClose: () => void }) {
  return (
    <div className="modal-backdrop" role="presentation" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="modal" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}

function NameDialog({
  title,
  initial,
  confirmLabel,
  onConfirm,
  onClose,
}: {
  title: string;
  initial: string;
  confirmLabel: string;
  onConfirm: (name: string) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(initial);
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    if (busy || !name.trim()) return;
    setBusy(true);
    try {
      await onConfirm(name.trim());
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={title} onClose={() => !busy && onClose()}>
      <label className="field">
        <span>{translate("effects.voiceName")}</span>
        <input
          value={name}
          maxLength={NAME_LIMIT}
          autoFocus
          onChange={(event) => setName(event.target.value)}
          onKeyDown={(event) => event.key === "Enter" && void confirm()}
        />
      </label>
      <div className="modal-actions">
        <button type="button" className="btn" disabled={busy} onClick={onClose}>
          {translate("effects.cancel")}
        </button>
        <button type="button" className="btn btn-primary" disabled={busy || !name.trim()} onClick={() => void confirm()}>
          {confirmLabel}
        </button>
      </div>
    </Dialog>
  );
}

const IMPORT_MESSAGE: Record<ImportPreview["action"], string> = {
  create: "effects.import.create",
  add_revision: "effects.import.addRevision",
  already_exists: "effects.import.alreadyExists",
  import_as_copy: "effects.import.importAsCopy",
  restore_required: "effects.import.restoreRequired",
};

const IMPORT_CONFIRM: Partial<Record<ImportPreview["action"], string>> = {
  create: "effects.import.confirmCreate",
  add_revision: "effects.import.confirmAddRevision",
  import_as_copy: "effects.import.confirmCopy",
};

export function ImportDialog({
  preview,
  onConfirm,
  onClose,
}: {
  preview: ImportPreview;
  onConfirm: (name: string) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(proposedImportName(preview));
  const [busy, setBusy] = useState(false);
  const enabled = canConfirmImport(preview, name, busy);
  const format =
    preview.format === "portable_v1"
      ? translate("effects.import.formatV1", { revision: String(preview.revision ?? 0) })
      : preview.format === "portable_graph"
        ? translate("dsp.importPreviewGraph", { revision: String(preview.revision ?? 0) })
        : translate("effects.import.formatOlder");
  const confirm = async () => {
    if (!enabled) return;
    setBusy(true);
    try {
      await onConfirm(name.trim());
    } finally {
      setBusy(false);
    }
  };
  const confirmKey = IMPORT_CONFIRM[preview.action];
  const named = preview.action !== "already_exists" && preview.action !== "restore_required";
  return (
    <Dialog title={translate("effects.import.title")} onClose={() => !busy && onClose()}>
      <p className="import-source">{preview.sourceFile}</p>
      <p className="hint">{format}</p>
      <p>{translate(IMPORT_MESSAGE[preview.action])}</p>
      {named ? (
        <label className="field">
          <span>{translate("effects.voiceName")}</span>
          <input
            value={name}
            maxLength={NAME_LIMIT}
            onChange={(event) => setName(event.target.value)}
            onKeyDown={(event) => event.key === "Enter" && void confirm()}
          />
          {preview.nameConflict ? <small className="field-warning">{translate("effects.import.nameConflict")}</small> : null}
        </label>
      ) : null}
      <div className="modal-actions">
        <button type="button" className="btn" disabled={busy} onClick={onClose}>
          {translate(confirmKey ? "effects.cancel" : "effects.close")}
        </button>
        {confirmKey ? (
          <button type="button" className="btn btn-primary" disabled={!enabled} onClick={() => void confirm()}>
            {translate(confirmKey)}
          </button>
        ) : null}
      </div>
    </Dialog>
  );
}

function CalibrationPanel({ voice, preset }: { voice: LiveVoice; preset: EffectPreset | null }) {
  const [params, setParams] = useState<KeyParam[] | null>(null);
  const [values, setValues] = useState<Record<string, number>>({});
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const generation = useRef(0);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const presetId = preset?.id ?? null;

  const load = useCallback(() => {
    generation.current += 1;
    const mine = generation.current;
    setParams(null);
    setValues({});
    if (!presetId) return;
    voice
      .call<KeyParam[]>("get_dsp_preset_key_params", { id: presetId })
      .then((list) => {
        if (mine !== generation.current) return;
        const read = Array.isArray(list) ? list : [];
        setParams(read);
        setValues(Object.fromEntries(read.map((p) => [`${p.effectInstanceId}.${p.param}`, p.currentValue ?? (p.min + p.max) / 2])));
      })
      .catch((error: unknown) => {
        if (mine !== generation.current) return;
        setParams([]);
        voice.showError(error);
      });
  }, [voice, presetId]);

  useEffect(load, [load]);
  useEffect(() => voice.onControlStateChanged(load), [voice, load]);

  if (!preset) {
    return (
      <section className="calibration-panel">
        <h3>{translate("calibration.title")}</h3>
        <strong>{translate("calibration.selectVoice")}</strong>
        <p className="hint">{translate("calibration.selectHint")}</p>
      </section>
    );
  }
  const change = (param: KeyParam, value: number) => {
    const key = `${param.effectInstanceId}.${param.param}`;
    setValues((old) => ({ ...old, [key]: value }));
    setSaved(false);
    const mine = generation.current;
    queue.current = queue.current.then(async () => {
      if (mine !== generation.current) return;
      try {
        await voice.call("update_effect_param", {
          effectType: param.effect,
          effectInstanceId: param.effectInstanceId,
          activationId: param.activationId ?? null,
          paramName: param.param,
          value,
        });
      } catch (error) {
        voice.showError(error);
        load();
      }
    });
  };
  const activationId = params?.[0]?.activationId ?? null;
  const reset = async () => {
    setBusy(true);
    await queue.current;
    try {
      await voice.call("reset_dsp_calibration", { presetId: preset.id, activationId });
    } catch (error) {
      voice.showError(error);
    }
    setBusy(false);
    load();
  };
  const save = async () => {
    const mine = generation.current;
    setBusy(true);
    await queue.current;
    if (mine === generation.current) {
      try {
        await voice.call("save_dsp_calibration_by_id", { presetId: preset.id, params: values, activationId });
        setSaved(true);
      } catch (error) {
        voice.showError(error);
      }
    }
    setBusy(false);
  };
  const disabled = busy || !params || params.length === 0;
  return (
    <section className="calibration-panel">
      <h3>{translate("calibration.title")}</h3>
      {params === null ? (
        <p className="hint">{translate("splash.loading")}</p>
      ) : params.length === 0 ? (
        <p className="hint">{translate("calibration.noParams")}</p>
      ) : (
        params.map((param) => {
          const key = `${param.effectInstanceId}.${param.param}`;
          const value = values[key] ?? param.min;
          return (
            <label key={key} className="knob">
              <span className="knob-head">
                <span>{translate(`voiceKnobs.${knobSlug(param.label)}`, param.label)}</span>
                <span className="value-badge">{knobValueText(param.effect, value, param.step)}</span>
              </span>
              <input
                type="range"
                className="slider"
                min={param.min}
                max={param.max}
                step={param.step}
                value={value}
                onChange={(event) => change(param, Number(event.target.value))}
              />
            </label>
          );
        })
      )}
      <div className="calibration-actions">
        <button type="button" className="btn btn-sm" title={translate("lab.resetToDefaults")} disabled={disabled} onClick={() => void reset()}>
          {translate("calibration.reset")}
        </button>
        <button type="button" className="btn btn-sm btn-primary" title={translate("settings.save")} disabled={disabled} onClick={() => void save()}>
          {translate(saved ? "calibration.saved" : "calibration.save")}
        </button>
      </div>
    </section>
  );
}

type DialogState =
  | { kind: "none" }
  | { kind: "import"; preview: ImportPreview; filePath: string }
  | { kind: "imported"; preset: EffectPreset }
  | { kind: "deleted" }
  | { kind: "rename" | "duplicate"; preset: EffectPreset }
  | { kind: "delete"; preset: EffectPreset };

export default function EffectsTab({ voice, onOpenLab }: { voice: LiveVoice; onOpenLab: (presetId?: string) => void }) {
  const state = useLiveVoice(voice);
  const [category, setCategory] = useState<CategoryId>("all");
  const [deleted, setDeleted] = useState<Array<{ id: string; name: string }>>([]);
  const [dialog, setDialog] = useState<DialogState>({ kind: "none" });
  const [fileBusy, setFileBusy] = useState(false);

  useEffect(() => {
    void voice.reloadPresets();
  }, [voice]);
  useEffect(() => {
    voice
      .call<Array<{ id: string; name: string }>>("list_deleted_dsp_presets")
      .then((list) => setDeleted(Array.isArray(list) ? list : []))
      .catch(() => setDeleted([]));
  }, [voice, state.presets]);

  const categories = visibleCategories(state.presets);
  const shown = categories.includes(category) ? category : "all";
  const inTab = useMemo(() => sortPresets(presetsOfCategory(state.presets, shown), currentLanguage()), [state.presets, shown]);
  const custom = inTab.filter((preset) => !preset.isFactory);
  const factory = inTab.filter((preset) => preset.isFactory);
  const active = state.presets.find((preset) => preset.id === state.effectId) ?? null;
  const communityUrl = siteAddress(buildSettings().makerSiteOrigin, COMMUNITY_PATH);

  const choose = (preset: EffectPreset | null) => {
    if (preset) playInterfaceSound("select");
    void voice.selectEffect(preset);
  };

  const importFile = async () => {
    try {
      const filePath = await voice.call<string | null>("plugin:dialog|open", {
        options: { multiple: false, filters: [{ name: translate("effects.import.filter"), extensions: ["json"] }] },
      });
      if (!filePath) return;
      const preview = await voice.call<ImportPreview>("preview_import_dsp_preset", { filePath });
      setDialog({ kind: "import", preview, filePath });
    } catch (error) {
      voice.showError(error);
    }
  };

  const confirmImport = async (preview: ImportPreview, filePath: string, name: string) => {
    try {
      const preset = await voice.call<EffectPreset>("confirm_import_dsp_preset", {
        filePath,
        proposedId: preview.proposedId,
        proposedName: name,
        expectedSourceHash: preview.sourceHash,
      });
      await voice.reloadPresets();
      setDialog({ kind: "imported", preset });
    } catch (error) {
      voice.showError(error);
    }
  };

  const exportPreset = async (preset: EffectPreset) => {
    setFileBusy(true);
    try {
      const fileName = exportFileName(preset.name, preset.revision);
      const filePath = await voice.call<string | null>("plugin:dialog|save", {
        options: { defaultPath: fileName, filters: [{ name: translate("effects.export.filter"), extensions: ["json"] }] },
      });
      if (!filePath) return;
      await voice.call("export_dsp_preset", { id: preset.id, filePath });
      const shownName = filePath.split(/[\\/]/).pop() ?? fileName;
      voice.showSuccess(translate("effects.export.done", { name: preset.name, file: shownName }));
    } catch (error) {
      const text = errorText(error);
      voice.showError(text.includes("already exists") ? translate("effects.export.exists") : error);
    } finally {
      setFileBusy(false);
    }
  };

  const share = async (preset: EffectPreset) => {
    setFileBusy(true);
    try {
      const { draftUrl } = await voice.call<{ draftUrl: string }>("share_dsp_preset_to_community", { id: preset.id });
      try {
        await voice.call("plugin:opener|open_url", { url: draftUrl });
        voice.showSuccess(translate("effects.share.done", { name: preset.name }));
      } catch {
        voice.showError(translate("effects.share.browserFailed", { url: draftUrl }));
      }
    } catch (error) {
      voice.showError(error);
    } finally {
      setFileBusy(false);
    }
  };

  const remove = async (preset: EffectPreset) => {
    setFileBusy(true);
    try {
      if (state.effectId === preset.id) await voice.selectEffect(null);
      await voice.call("delete_dsp_preset", { id: preset.id });
      voice.showSuccess(translate("effects.delete.done", { name: preset.name }));
      await voice.reloadPresets();
    } catch (error) {
      voice.showError(error);
    } finally {
      setFileBusy(false);
      setDialog({ kind: "none" });
    }
  };

  const renameOrDuplicate = async (kind: "rename" | "duplicate", preset: EffectPreset, name: string) => {
    try {
      const result = await voice.call<{ id: string; name: string }>(kind === "rename" ? "rename_dsp_preset" : "duplicate_dsp_preset", {
        id: preset.id,
        newName: name,
      });
      voice.showSuccess(translate(kind === "rename" ? "effects.rename.done" : "effects.duplicate.done", { name: result?.name ?? name }));
      if (kind === "rename" && state.effectId === preset.id) voice.renamedActive(result?.name ?? name);
      await voice.reloadPresets();
      setDialog({ kind: "none" });
    } catch (error) {
      voice.showError(error);
    }
  };

  const restore = async (entry: { id: string; name: string }) => {
    try {
      await voice.call("restore_dsp_preset", { id: entry.id });
      voice.showSuccess(translate("effects.deleted.restored", { name: entry.name }));
      if (deleted.length <= 1) setDialog({ kind: "none" });
      await voice.reloadPresets();
    } catch (error) {
      voice.showError(error);
    }
  };

  return (
    <div className="effects-tab">
      <div className="effects-list">
        <div className="effects-toolbar" role="region" aria-label={translate("effects.libraryRegion")}>
          <div>
            <h3>{translate("effects.title")}</h3>
            <p className="hint">{translate("effects.subtitle")}</p>
          </div>
          <div className="effects-toolbar-actions">
            <button type="button" className="btn btn-sm btn-primary" onClick={() => onOpenLab()}>
              {translate("effects.create")}
            </button>
            <button type="button" className="btn btn-sm" onClick={() => void importFile()}>
              {translate("effects.importFile")}
            </button>
            {communityUrl ? (
              <button type="button" className="btn btn-sm" onClick={() => void voice.call("plugin:opener|open_url", { url: communityUrl }).catch(() => undefined)}>
                {translate("effects.browseCommunity")}
              </button>
            ) : null}
            {deleted.length > 0 ? (
              <button type="button" className="btn btn-sm" onClick={() => setDialog({ kind: "deleted" })}>
                {translate("effects.deletedCount", { n: String(deleted.length) })}
              </button>
            ) : null}
          </div>
        </div>
        <div className="category-bar" role="tablist">
          {CATEGORIES.filter((entry) => categories.includes(entry.id)).map((entry) => (
            <button
              key={entry.id}
              type="button"
              role="tab"
              className="category-tab"
              aria-selected={shown === entry.id}
              onClick={() => setCategory(entry.id)}
            >
              <span aria-hidden="true">{entry.icon}</span> {translate(entry.labelKey)}{" "}
              <span className="category-count">{categoryCount(state.presets, entry.id)}</span>
            </button>
          ))}
        </div>
        {shown === "all" || custom.length > 0 ? (
          <section className="effects-section">
            <header>
              <h4>
                {translate("effects.custom.title")} <span className="category-count">{custom.length}</span>
              </h4>
              <p className="hint">{translate("effects.custom.subtitle")}</p>
            </header>
            {custom.length === 0 ? (
              <p className="effects-empty">{translate("effects.custom.empty")}</p>
            ) : (
              <div className="voice-grid">
                {custom.map((preset) => (
                  <EffectCardWithShortcut key={preset.id} preset={preset} active={preset.id === state.effectId} onChoose={() => choose(preset)} />
                ))}
              </div>
            )}
          </section>
        ) : null}
        <section className="effects-section">
          <header>
            <h4>
              {translate("effects.included.title")} <span className="category-count">{factory.length}</span>
            </h4>
            <p className="hint">{translate("effects.included.subtitle")}</p>
          </header>
          <div className="voice-grid">
            <EffectCard preset={null} active={!state.effectId} onChoose={() => choose(null)} />
            {factory.map((preset) => (
              <EffectCardWithShortcut key={preset.id} preset={preset} active={preset.id === state.effectId} onChoose={() => choose(preset)} />
            ))}
          </div>
        </section>
      </div>
      <aside className="effects-side">
        <CalibrationPanel voice={voice} preset={active} />
        <section className="voice-options" role="region" aria-label={translate("effects.options.region")}>
          <span className="eyebrow">{translate("effects.options.eyebrow")}</span>
          {active ? (
            <>
              <h3>{active.name}</h3>
              <p className="hint">
                {active.communityCreatorHandle
                  ? translate("effects.options.community", { handle: active.communityCreatorHandle, revision: String(active.revision ?? 0) })
                  : active.isFactory
                    ? translate("effects.options.factory")
                    : translate("effects.options.custom", { revision: String(active.revision ?? 0) })}
              </p>
              {active.graphVersion ? <p className="hint">{translate("dsp.graphFormatNote")}</p> : null}
              <div className="voice-options-actions">
                <button type="button" className="btn btn-sm" onClick={() => onOpenLab(active.id)}>
                  {translate("effects.editInLab")}
                </button>
                {!active.isFactory ? (
                  <button type="button" className="btn btn-sm" onClick={() => setDialog({ kind: "rename", preset: active })}>
                    {translate("effects.rename.action")}
                  </button>
                ) : null}
                <button type="button" className="btn btn-sm" onClick={() => setDialog({ kind: "duplicate", preset: active })}>
                  {translate("effects.duplicate.action")}
                </button>
                <button type="button" className="btn btn-sm" disabled={fileBusy} onClick={() => void exportPreset(active)}>
                  {translate("effects.export.action")}
                </button>
                {!active.isFactory ? (
                  <button type="button" className="btn btn-sm" disabled={fileBusy} onClick={() => void share(active)}>
                    {translate(active.communityPublicId ? "effects.share.remix" : "effects.share.action")}
                  </button>
                ) : null}
                {!active.isFactory ? (
                  <button type="button" className="btn btn-sm btn-danger" disabled={fileBusy} onClick={() => setDialog({ kind: "delete", preset: active })}>
                    {translate("effects.delete.action")}
                  </button>
                ) : null}
              </div>
            </>
          ) : (
            <p className="hint">{translate("effects.options.none")}</p>
          )}
        </section>
      </aside>
      {dialog.kind === "import" ? (
        <ImportDialog
          preview={dialog.preview}
          onConfirm={(name) => confirmImport(dialog.preview, dialog.filePath, name)}
          onClose={() => setDialog({ kind: "none" })}
        />
      ) : null}
      {dialog.kind === "imported" ? (
        <Dialog title={translate("effects.imported.title")} onClose={() => setDialog({ kind: "none" })}>
          <strong>{dialog.preset.name}</strong>
          <p>{translate("effects.imported.body", { revision: String(dialog.preset.revision ?? 0) })}</p>
          <div className="modal-actions">
            <button type="button" className="btn" onClick={() => setDialog({ kind: "none" })}>
              {translate("effects.imported.done")}
            </button>
            <button type="button" className="btn" onClick={() => onOpenLab(dialog.preset.id)}>
              {translate("effects.editInLab")}
            </button>
            <button
              type="button"
              className="btn btn-primary"
              onClick={() => {
                choose(dialog.preset);
                setDialog({ kind: "none" });
              }}
            >
              {translate("effects.imported.useNow")}
            </button>
          </div>
        </Dialog>
      ) : null}
      {dialog.kind === "deleted" ? (
        <Dialog title={translate("effects.deleted.title")} onClose={() => setDialog({ kind: "none" })}>
          <ul className="deleted-list">
            {deleted.map((entry) => (
              <li key={entry.id}>
                <span>{entry.name}</span>
                <button type="button" className="btn btn-sm" onClick={() => void restore(entry)}>
                  {translate("effects.deleted.restore")}
                </button>
              </li>
            ))}
          </ul>
          <div className="modal-actions">
            <button type="button" className="btn" onClick={() => setDialog({ kind: "none" })}>
              {translate("effects.close")}
            </button>
          </div>
        </Dialog>
      ) : null}
      {dialog.kind === "rename" || dialog.kind === "duplicate" ? (
        <NameDialog
          title={translate(dialog.kind === "rename" ? "effects.rename.title" : "effects.duplicate.title")}
          initial={dialog.kind === "rename" ? dialog.preset.name : `${dialog.preset.name} Copy`}
          confirmLabel={translate(dialog.kind === "rename" ? "effects.rename.action" : "effects.duplicate.action")}
          onConfirm={(name) => renameOrDuplicate(dialog.kind as "rename" | "duplicate", dialog.preset, name)}
          onClose={() => setDialog({ kind: "none" })}
        />
      ) : null}
      {dialog.kind === "delete" ? (
        <Dialog title={translate("effects.delete.title", { name: dialog.preset.name })} onClose={() => setDialog({ kind: "none" })}>
          <p>{translate("effects.delete.body")}</p>
          <div className="modal-actions">
            <button type="button" className="btn" onClick={() => setDialog({ kind: "none" })}>
              {translate("effects.cancel")}
            </button>
            <button type="button" className="btn btn-danger" disabled={fileBusy} onClick={() => void remove(dialog.preset)}>
              {translate("effects.delete.action")}
            </button>
          </div>
        </Dialog>
      ) : null}
    </div>
  );
}
