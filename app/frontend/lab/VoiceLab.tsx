// The Voice Lab: a flat chain of effects from the effect library, tuned and heard live, saved as
// a voice, exported or shared.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { errorText } from "../shell/errors";
import { translate as t } from "../shell/localization";
import { captureEvent } from "../shell/pageAnalytics";
import {
  type ChoiceControl,
  FILTERS,
  type LabEffect,
  type LabFilter,
  MELODY_LIMIT,
  type MelodyNote,
  type SliderControl,
  addMelodyNote,
  beatChoices,
  catalogueOf,
  choiceIndex,
  controlLabelKey,
  descriptionKey,
  effectName,
  melodyOf,
  nameFieldWidth,
  noteChoices,
  noteName,
  optionLabelKey,
  primarySave,
  shownEffects,
  signalChain,
  sliderText,
  sliderValue,
  tuningInDialog,
} from "./labCatalogue";
import { LAB_DRAFT_ID, LabSession, type SavedVoice } from "./labSession";
import { EffectTypeIcon, LabMascot, Modal, Switch } from "./labWidgets";

export interface VoiceLabProps {
  autoPreview: boolean;
  draftPresetId?: string;
  activeVoiceId: string | null;
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  onVoiceSaved: (voice: SavedVoice, applied: boolean) => void;
  onBackToVoices: () => void;
  onDraftApplied: () => void;
  onVoiceDisabled: () => void;
  onError: (text: string) => void;
  onSuccess: (text: string) => void;
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resized = () => setWidth(window.innerWidth);
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);
  return width;
}

function SliderRow({ control, params, disabled, onChange }: { control: SliderControl; params: Record<string, unknown>; disabled: boolean; onChange: (value: number) => void }) {
  const value = sliderValue(control, params);
  const text = sliderText(control, value);
  return (
    <label className="lab-control">
      <span className="lab-control-head">
        <span>{t(controlLabelKey(control.label), control.label)}</span>
        <span className="lab-control-value">{text}</span>
      </span>
      <input
        type="range"
        className="slider"
        min={control.min}
        max={control.max}
        step={control.step}
        value={value}
        disabled={disabled}
        aria-valuetext={text}
        onChange={(event) => onChange(Number(event.target.value))}
      />
      <span className="slider-marks">
        <span>{sliderText(control, control.min)}</span>
        <span>{sliderText(control, control.max)}</span>
      </span>
    </label>
  );
}

function ChoiceRow({ control, params, disabled, onChange }: { control: ChoiceControl; params: Record<string, unknown>; disabled: boolean; onChange: (value: unknown) => void }) {
  const index = choiceIndex(control, params[control.key]);
  return (
    <label className="field lab-control">
      <span>{t(controlLabelKey(control.label), control.label)}</span>
      <select value={index} disabled={disabled} onChange={(event) => onChange(control.options[Number(event.target.value)].value)}>
        {control.options.map((option, at) => (
          <option key={option.label} value={at}>
            {t(optionLabelKey(option.label), option.label)}
          </option>
        ))}
      </select>
    </label>
  );
}

function MelodyEditor({ melody, disabled, onChange }: { melody: MelodyNote[]; disabled: boolean; onChange: (melody: MelodyNote[]) => void }) {
  const change = (at: number, patch: Partial<MelodyNote>) => onChange(melody.map((note, index) => (index === at ? { ...note, ...patch } : note)));
  return (
    <details className="lab-melody">
      <summary>{t("voiceLab.melody")}</summary>
      <p className="hint">{t("voiceLab.melodyNote")}</p>
      {melody.map((entry, at) => {
        const n = String(at + 1);
        return (
          <div className="lab-melody-row" key={at}>
            <select aria-label={t("voiceLab.noteLabel", { n })} value={entry.note} disabled={disabled} onChange={(event) => change(at, { note: Number(event.target.value) })}>
              {noteChoices(entry.note).map((note) => (
                <option key={note} value={note}>
                  {note === 0 ? t("voiceLab.rest") : noteName(note)}
                </option>
              ))}
            </select>
            <select aria-label={t("voiceLab.noteDuration", { n })} value={entry.beats} disabled={disabled} onChange={(event) => change(at, { beats: Number(event.target.value) })}>
              {beatChoices(entry.beats).map((beats) => (
                <option key={beats} value={beats}>
                  {t("voiceLab.beats", { n: String(beats) })}
                </option>
              ))}
            </select>
            <button type="button" className="btn btn-sm" aria-label={t("voiceLab.removeNote", { n })} disabled={disabled} onClick={() => onChange(melody.filter((_, index) => index !== at))}>
              ×
            </button>
          </div>
        );
      })}
      <button type="button" className="btn btn-sm" disabled={disabled || melody.length >= MELODY_LIMIT} onClick={() => onChange(addMelodyNote(melody))}>
        {t("voiceLab.addNote")}
      </button>
    </details>
  );
}

function TuningPanel({ lab, effect, index, busy }: { lab: LabSession; effect: LabEffect; index: number; busy: boolean }) {
  const entry = catalogueOf(effect.id);
  const name = effectName(effect);
  const disabled = busy;
  return (
    <div className="lab-tuning">
      <div className="lab-tuning-head">
        <EffectTypeIcon category={entry.category} />
        <div>
          <h3>{name}</h3>
          <p className="hint">{t(descriptionKey(effect.id), entry.description)}</p>
        </div>
      </div>
      <div className="lab-tuning-actions">
        <Switch
          label={t("voiceLab.enableEffect", { name })}
          checked={effect.enabled}
          disabled={disabled}
          text={t(effect.enabled ? "voiceLab.onInChain" : "voiceLab.offSwitchOn")}
          onChange={() => void lab.toggle(index)}
        />
        <button type="button" className="btn btn-sm" aria-label={t("voiceLab.resetEffect", { name })} disabled={disabled} onClick={() => void lab.resetEffect(index)}>
          {t("voiceLab.reset")}
        </button>
      </div>
      {entry.controls.length === 0 ? <p className="hint">{t("voiceLab.noParameters")}</p> : null}
      {entry.controls.map((control) =>
        control.kind === "slider" ? (
          <SliderRow key={control.key} control={control} params={effect.params} disabled={disabled} onChange={(value) => void lab.setParam(index, control.key, value)} />
        ) : (
          <ChoiceRow key={control.key} control={control} params={effect.params} disabled={disabled} onChange={(value) => void lab.setParam(index, control.key, value)} />
        ),
      )}
      {entry.melody ? <MelodyEditor melody={melodyOf(effect.params)} disabled={disabled} onChange={(melody) => void lab.setParam(index, "melody", melody)} /> : null}
    </div>
  );
}

// Export and share of a saved voice, with the messages of the voice effects screen.
async function exportVoice(props: VoiceLabProps, voice: SavedVoice): Promise<void> {
  const fileName = `${voice.name.replace(/[\\/:*?"<>|]+/g, "_")}${voice.revision ? `-r${voice.revision}` : ""}.json`;
  try {
    const filePath = (await props.invoke("plugin:dialog|save", {
      options: { defaultPath: fileName, filters: [{ name: t("effects.export.filter"), extensions: ["json"] }] },
    })) as string | null;
    if (!filePath) return;
    await props.invoke("export_dsp_preset", { id: voice.id, filePath });
    props.onSuccess(t("effects.export.done", { name: voice.name, file: filePath.split(/[\\/]/).pop() ?? fileName }));
  } catch (error) {
    const text = errorText(error);
    props.onError(text.includes("already exists") ? t("effects.export.exists") : text);
  }
}

async function shareVoice(props: VoiceLabProps, voice: SavedVoice): Promise<void> {
  try {
    const { draftUrl } = (await props.invoke("share_dsp_preset_to_community", { id: voice.id })) as { draftUrl: string };
    try {
      await props.invoke("plugin:opener|open_url", { url: draftUrl });
      props.onSuccess(t("effects.share.done", { name: voice.name }));
    } catch {
      props.onError(t("effects.share.browserFailed", { url: draftUrl }));
    }
  } catch (error) {
    props.onError(errorText(error));
  }
}

export function VoiceLab(props: VoiceLabProps) {
  const latest = useRef(props);
  latest.current = props;
  const lab = useMemo(
    () =>
      new LabSession({
        invoke: (name, args) => latest.current.invoke(name, args),
        translate: (key, values) => t(key, values),
        onError: (text) => latest.current.onError(text),
        onSuccess: (text) => latest.current.onSuccess(text),
        onVoiceSaved: (voice, applied) => latest.current.onVoiceSaved(voice, applied),
        onDraftApplied: () => latest.current.onDraftApplied(),
        onVoiceDisabled: () => latest.current.onVoiceDisabled(),
        capture: captureEvent,
      }),
    [],
  );
  const state = useSyncExternalStore(
    (listener) => lab.subscribe(listener),
    () => lab.state,
  );
  const [filter, setFilter] = useState<LabFilter>("All");
  const [search, setSearch] = useState("");
  const [searchOpen, setSearchOpen] = useState(false);
  const [retry, setRetry] = useState(0);
  const [dialog, setDialog] = useState<"none" | "reset" | "share" | "tune">("none");
  const [menuOpen, setMenuOpen] = useState(false);
  const [mascotFits, setMascotFits] = useState(false);
  const searchToggle = useRef<HTMLButtonElement>(null);
  const banner = useRef<HTMLDivElement>(null);
  const chainRef = useRef<HTMLDivElement>(null);
  const narrow = tuningInDialog(useWindowWidth());

  useEffect(() => {
    void lab.open(props.draftPresetId, props.autoPreview);
    return () => void lab.leave(props.autoPreview);
  }, [lab, props.draftPresetId, props.autoPreview, retry]);

  useLayoutEffect(() => {
    const measure = () => {
      const box = banner.current;
      const chain = chainRef.current;
      if (!box || !chain) return;
      setMascotFits(chain.scrollWidth + 200 <= box.clientWidth);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(measure);
    if (banner.current) observer.observe(banner.current);
    if (chainRef.current) observer.observe(chainRef.current);
    return () => observer.disconnect();
  }, [state.draft !== null, state.effects]);

  const draft = state.draft;
  const busy = state.busy;
  const chain = signalChain(state.effects);
  const shown = shownEffects(state.effects, filter, search);
  const selected = state.effects[state.selected];
  const primary = primarySave(draft);
  const saved = lab.savedRevision();
  const useOn = !!props.activeVoiceId && (props.activeVoiceId === LAB_DRAFT_ID || props.activeVoiceId === draft?.sourceId);
  const activeCount = state.effects.filter((effect) => effect.enabled).length;
  const nameBlank = state.name.trim() === "";

  const choose = (index: number) => {
    lab.select(index);
    if (narrow) setDialog("tune");
  };

  if (!draft) {
    return (
      <section className="voice-lab" aria-label={t("voiceLab.title")} aria-busy={state.loadError === null}>
        <h2 className="panel-title">{t("voiceLab.title")}</h2>
        {state.loadError !== null ? (
          <div className="lab-error">
            <h3>{t("voiceLab.couldNotOpen")}</h3>
            <p className="hint">{t("voiceLab.savedVoicesSafe")}</p>
            <button type="button" className="btn btn-primary" onClick={() => setRetry((count) => count + 1)}>
              {t("voiceLab.tryAgain")}
            </button>
          </div>
        ) : (
          <div className="lab-skeleton" aria-label={t("voiceLab.opening")}>
            <div className="lab-skeleton-bar" />
            <div className="lab-skeleton-grid">
              {Array.from({ length: 6 }, (_, at) => (
                <div key={at} className="lab-skeleton-card" />
              ))}
            </div>
          </div>
        )}
      </section>
    );
  }

  const statusText = (() => {
    if (state.saveStatus === "saving") return t("voiceLab.savingDraft");
    if (state.saveStatus === "error") return t("voiceLab.draftNotSaved");
    if (state.dirty) return t(draft.recoveredDraft ? "voiceLab.recoveredSaved" : "voiceLab.draftSaved");
    if (draft.sourceId && draft.sourceRevision) return t("voiceLab.revision", { n: String(draft.sourceRevision) });
    return t("voiceLab.newDraft");
  })();
  const closeSearch = () => {
    setSearch("");
    setSearchOpen(false);
    searchToggle.current?.focus();
  };

  return (
    <section className="voice-lab" aria-label={t("voiceLab.title")} aria-busy={false}>
      <h2 className="panel-title">{t("voiceLab.title")}</h2>
      <div className="lab-banner" ref={banner}>
        <div className="lab-banner-text">
          <strong>{t("voiceLab.signalChain")}</strong>
          <span className="hint">{t("voiceLab.activeCount", { n: String(activeCount) })}</span>
        </div>
        <div className="lab-chain" ref={chainRef} aria-label={t("voiceLab.chainLabel")}>
          <span className="lab-chain-end">{t("voiceLab.input")}</span>
          <span aria-hidden="true">→</span>
          {chain.length === 0 ? <span className="hint">{t("voiceLab.cleanVoice")}</span> : null}
          {chain.map(({ effect, index }) => (
            <button key={effect.instanceId} type="button" className="lab-chain-item" onClick={() => choose(index)}>
              {effectName(effect)}
            </button>
          ))}
          <span aria-hidden="true">→</span>
          <span className="lab-chain-end">{t("voiceLab.output")}</span>
        </div>
        {mascotFits ? <LabMascot /> : null}
      </div>

      {state.savedVoice ? (
        <div className="lab-saved alert alert--success">
          <strong>{t("voiceLab.isSaved", { name: state.savedVoice.name })}</strong>
          <p>{t("voiceLab.revisionReady", { n: String(state.savedVoice.revision ?? 1) })}</p>
          <button type="button" className="btn btn-sm" disabled={busy} onClick={() => void lab.exportSaved((voice) => exportVoice(props, voice))}>
            {t("effects.export.action")}
          </button>
          <button type="button" className="btn btn-sm" onClick={props.onBackToVoices}>
            {t("voiceLab.backToVoices")}
          </button>
        </div>
      ) : null}

      <div className="lab-body">
        <div className="lab-library">
          <div className="lab-library-head">
            <strong>
              {t("voiceLab.effects")} <span className="hint">{state.effects.length}</span>
            </strong>
            <button ref={searchToggle} type="button" className="btn btn-sm" onClick={() => (searchOpen ? closeSearch() : setSearchOpen(true))}>
              {t(searchOpen ? "voiceLab.closeSearch" : "voiceLab.searchEffects")}
            </button>
          </div>
          {searchOpen ? (
            <input
              className="lab-search"
              autoFocus
              aria-label={t("voiceLab.findEffect")}
              placeholder={t("voiceLab.findEffect")}
              value={search}
              onChange={(event) => setSearch(event.target.value)}
              onKeyDown={(event) => event.key === "Escape" && closeSearch()}
            />
          ) : null}
          <div className="category-bar" role="group" aria-label={t("voiceLab.filterEffects")}>
            {FILTERS.map((id) => (
              <button key={id} type="button" className="category-tab" data-active={filter === id ? "true" : undefined} aria-pressed={filter === id} onClick={() => setFilter(id)}>
                {t(`voiceLab.filter.${id}`)}
                {id === "Active" ? <span className="category-count">{activeCount}</span> : null}
              </button>
            ))}
          </div>
          {shown.length === 0 ? (
            <div className="effects-empty">
              <strong>{t(filter === "Active" && !search.trim() ? "voiceLab.runningClean" : "voiceLab.noneFound")}</strong>
              <p className="hint">{t(filter === "Active" && !search.trim() ? "voiceLab.switchOnHint" : "voiceLab.tryAnother")}</p>
              <button
                type="button"
                className="btn btn-sm"
                onClick={() => {
                  setSearch("");
                  setFilter("All");
                }}
              >
                {t("voiceLab.showAll")}
              </button>
            </div>
          ) : (
            <div className="lab-cards">
              {shown.map(({ effect, index }) => {
                const entry = catalogueOf(effect.id);
                const name = effectName(effect);
                return (
                  <div key={effect.instanceId} className="lab-card" data-selected={index === state.selected ? "true" : undefined} data-enabled={effect.enabled ? "true" : undefined}>
                    <button type="button" className="lab-card-select" aria-label={t("voiceLab.tune", { name })} onClick={() => choose(index)}>
                      <EffectTypeIcon category={entry.category} />
                      <span className="lab-card-text">
                        <span className="lab-card-name">{name}</span>
                        <span className="hint">{t(descriptionKey(effect.id), entry.description)}</span>
                      </span>
                    </button>
                    <Switch label={t("voiceLab.enableInLibrary", { name })} checked={effect.enabled} disabled={busy} onChange={() => void lab.toggle(index)} />
                  </div>
                );
              })}
            </div>
          )}
        </div>
        {!narrow && selected ? (
          <aside className="lab-side" aria-label={t("voiceLab.effectTuning")}>
            <TuningPanel lab={lab} effect={selected} index={state.selected} busy={busy} />
          </aside>
        ) : null}
      </div>

      <div className="lab-dock" role="group" aria-label={t("voiceLab.voiceControls")}>
        <label className="lab-name">
          <span className="hint">{t("voiceLab.voiceName")}</span>
          <input
            value={state.name}
            maxLength={120}
            disabled={busy}
            style={{ width: `${nameFieldWidth(state.name)}ch` }}
            aria-label={t("voiceLab.voiceName")}
            onChange={(event) => lab.setName(event.target.value)}
          />
        </label>
        <span className="lab-status" role="status">
          {state.saveStatus === "saving" ? <span className="spinning" aria-hidden="true">◌</span> : null}
          {statusText}
          {state.saveStatus === "error" ? (
            <button type="button" className="btn btn-sm" onClick={() => void lab.retrySave()}>
              {t("voiceLab.retry")}
            </button>
          ) : null}
        </span>
        <Switch label={t("voiceLab.hearMyself")} text={t("voiceLab.hearMyself")} checked={state.previewing} disabled={busy} onChange={(on) => void lab.setPreview(on)} />
        <button type="button" className="btn btn-primary" disabled={busy || nameBlank} onClick={() => void lab.saveVoice(primary.saveAsNew, false)}>
          {t(primary.labelKey)}
        </button>
        <span title={t("voiceLab.useTooltip")}>
          <Switch label={t("voiceLab.useThisVoice")} text={t("voiceLab.useThisVoice")} checked={useOn} disabled={busy} onChange={(on) => void lab.setUseVoice(on)} />
        </span>
        <div className="lab-menu">
          <button type="button" className="btn btn-sm" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((open) => !open)}>
            {t("voiceLab.moreActions")}
          </button>
          {menuOpen ? (
            <div className="status-menu-popup lab-menu-popup" role="menu" onClick={() => setMenuOpen(false)}>
              <button type="button" role="menuitem" className="status-menu-item" disabled={busy || nameBlank} onClick={() => void lab.saveVoice(primary.saveAsNew, true)}>
                {t("voiceLab.saveAndApply")}
              </button>
              {draft.sourceId && draft.canUpdateSource !== false ? (
                <button type="button" role="menuitem" className="status-menu-item" disabled={busy || nameBlank} onClick={() => void lab.saveVoice(true, false)}>
                  {t("voiceLab.saveAsNew")}
                </button>
              ) : null}
              {saved ? (
                <button type="button" role="menuitem" className="status-menu-item" disabled={busy} onClick={() => void lab.exportSaved((voice) => exportVoice(props, voice))}>
                  {t("voiceLab.exportSaved")}
                </button>
              ) : null}
              <button type="button" role="menuitem" className="status-menu-item" disabled={busy} onClick={() => setDialog("share")}>
                {t("effects.share.action")}
              </button>
              <button type="button" role="menuitem" className="status-menu-item" disabled={busy} onClick={() => setDialog("reset")}>
                {t(draft.sourceName ? "voiceLab.resetToSaved" : "voiceLab.clearAll")}
              </button>
              <button type="button" role="menuitem" className="status-menu-item" onClick={props.onBackToVoices}>
                {t("voiceLab.backToVoices")}
              </button>
            </div>
          ) : null}
        </div>
      </div>

      {dialog === "tune" && narrow && selected ? (
        <Modal title={t("voiceLab.tune", { name: effectName(selected) })} description={t("voiceLab.tuneDescription")} onClose={() => setDialog("none")}>
          <TuningPanel lab={lab} effect={selected} index={state.selected} busy={busy} />
        </Modal>
      ) : null}
      {dialog === "reset" ? (
        <Modal
          title={t(draft.sourceName ? "voiceLab.resetSavedTitle" : "voiceLab.clearTitle")}
          description={`${t(draft.sourceName ? "voiceLab.resetSavedBody" : "voiceLab.clearBody")}${t("voiceLab.untouched")}`}
          onClose={() => setDialog("none")}
        >
          <div className="modal-actions">
            <button type="button" className="btn" onClick={() => setDialog("none")}>
              {t("voiceLab.keepEditing")}
            </button>
            <button type="button" className="btn btn-danger" disabled={busy} onClick={() => void lab.resetDraft().then((done) => done && setDialog("none"))}>
              {t("voiceLab.resetDraft")}
            </button>
          </div>
        </Modal>
      ) : null}
      {dialog === "share" ? (
        <Modal
          title={t("voiceLab.shareTitle")}
          description={`${t(state.dirty || !saved ? "voiceLab.shareSaveFirst" : "voiceLab.shareSaved")}${t("voiceLab.shareReview")}`}
          onClose={() => setDialog("none")}
        >
          <div className="modal-actions">
            <button type="button" className="btn" onClick={() => setDialog("none")}>
              {t("voiceLab.keepEditing")}
            </button>
            <button
              type="button"
              className="btn btn-primary"
              disabled={busy || (nameBlank && (state.dirty || !saved))}
              onClick={() => void lab.share(primary.saveAsNew, (voice) => shareVoice(props, voice)).then(() => setDialog("none"))}
            >
              {t(state.dirty || !saved ? "voiceLab.saveAndShare" : "voiceLab.createDraft")}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}
