// The status bar at the foot of the window: processing (toggles listening), voice model, input
// and cable menus, the active effect and the engine state.

import { useEffect, useRef, useState } from "react";
import { translateGiven } from "../locales/givenTexts";
import { translate } from "../shell/localization";
import { deviceOptionLabel } from "./deviceRules";
import { type CableCandidate, type LiveVoice, isUsableCandidate } from "./liveVoice";
import { useLiveVoice } from "./useLiveVoice";

interface MenuItem {
  key: string;
  label: string;
  selected: boolean;
  choose: () => void;
}

function StatusMenu({ heading, items, tour, children }: { heading: string; items: MenuItem[]; tour?: string; children: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const close = (event: MouseEvent) => {
      if (!ref.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  return (
    <div className="status-menu" ref={ref} data-tour={tour}>
      <button type="button" className="status-item status-item--menu" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {children}
      </button>
      {open ? (
        <div className="status-menu-popup" role="menu" aria-label={heading}>
          <div className="status-menu-heading">{heading}</div>
          {items.length === 0 ? (
            <button type="button" role="menuitem" disabled className="status-menu-item">
              {translate("statusBar.noDevices")}
            </button>
          ) : (
            items.map((item) => (
              <button
                key={item.key}
                type="button"
                role="menuitemradio"
                aria-checked={item.selected}
                className="status-menu-item"
                onClick={() => {
                  setOpen(false);
                  item.choose();
                }}
              >
                {item.label}
              </button>
            ))
          )}
        </div>
      ) : null}
    </div>
  );
}

export function cableMenuCandidates(candidates: readonly CableCandidate[]): CableCandidate[] {
  return candidates.filter(isUsableCandidate);
}

export function StatusBar({ voice }: { voice: LiveVoice }) {
  const state = useLiveVoice(voice);
  const defaultSuffix = translate("statusBar.defaultSuffix");
  const inputItems: MenuItem[] = state.inputs.map((device) => ({
    key: device.stableId ?? device.name,
    label: deviceOptionLabel(device, defaultSuffix),
    selected: device.name === state.settings.inputDevice,
    choose: () => void voice.changeInput(device.name),
  }));
  const cableItems: MenuItem[] = cableMenuCandidates(state.inventory.candidates).map((candidate) => ({
    key: `${candidate.providerId}:${candidate.instanceKey}`,
    label: `${candidate.providerName} — ${candidate.renderEndpoint?.name ?? ""}`,
    selected: !!candidate.selected,
    choose: () =>
      void voice.selectCable(candidate.providerId, candidate.instanceKey).catch((error: unknown) => voice.showError(error)),
  }));
  return (
    <footer className="status-bar" role="status">
      <button
        type="button"
        className={`status-item status-item--processing${state.listening ? " status-item--live" : ""}`}
        onClick={() => void voice.toggleListening()}
      >
        <span className="status-dot" aria-hidden="true" />
        {translate(state.listening ? "master.effectsActive" : "master.paused")}
      </button>
      <div className="status-item">
        <span className="status-label">{translate("library.voiceModel")}</span>
        <span className="status-value">{translate(state.engine.isModelLoaded ? "statusBar.loaded" : "statusBar.notLoaded")}</span>
      </div>
      <StatusMenu heading={translate("settings.inputDevice")} items={inputItems} tour="input">
        <span className="status-label">{translate("settings.inputDevice")}</span>
        <span className="status-value">{state.settings.inputDevice ?? translate("statusBar.none")}</span>
      </StatusMenu>
      <StatusMenu heading={translate("statusBar.cable")} items={cableItems} tour="output">
        <span className="status-label">{translate("statusBar.cable")}</span>
        <span className="status-value">
          {!state.settings.outputDevice
            ? translate("statusBar.none")
            : state.engine.isRunning && state.engine.primaryOutputDegraded
              ? translate("cablePanel.unavailable", { name: state.settings.outputDevice })
              : state.settings.outputDevice}
        </span>
      </StatusMenu>
      {state.effectName ? (
        <div className="status-item">
          <span className="status-label">{translate("nav.voiceConversion")}</span>
          <span className="status-value">{translateGiven("voiceLab.draftName", state.effectName)}</span>
        </div>
      ) : null}
      {state.engine.isRunning ? (
        <div className="status-item">
          <span className="status-label">{translate("statusBar.status")}</span>
          <span className="status-value status-value--active">{translate("statusBar.active")}</span>
        </div>
      ) : null}
    </footer>
  );
}
