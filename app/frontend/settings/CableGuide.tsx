// The virtual cable block of the Audio tab: the guided three-step setup (install, connect, test)
// with the classic panel in its "More options" section.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../shell/errors";
import { translate } from "../shell/localization";
import { isNativeHost, listenUntilReleased } from "../shell/nativeClient";
import { type CableCandidate, type LiveVoice, isUsableCandidate } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import { GainControl } from "./GainControl";
import {
  CONFIRMED_KEY,
  IDLE_PROGRESS,
  type InstallProgress,
  LAST_READY_KEY,
  PENDING_KEY,
  RESTART_AFTER_MS,
  type SignalOutcome,
  applyProgressEvent,
  autoConnectPick,
  confirmedKeyOf,
  guideStage,
  installFailureKind,
  installMode,
  progressPercent,
  readPending,
  recoveryNote,
  selectWithStaleRetry,
  signalOutcomeOf,
  signalPassed,
} from "./cableRules";

const WATCH_MS = 3_000;
const AUTO_CONNECT_SPACING_MS = 30_000;
const TEST_APPS = ["discord", "game", "obs"] as const;
type TestApp = (typeof TEST_APPS)[number];

// Instance keys connected by themselves recently, across every guide of the window.
const autoConnected = new Map<string, number>();

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStored(key: string, value: string | null): void {
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    // the record holds for this run only
  }
}

function readLastReady() {
  try {
    const text = readStored(LAST_READY_KEY);
    return text ? (JSON.parse(text) as { providerId: string; appVersion: string; at: number }) : null;
  } catch {
    return null;
  }
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function Steps({ keys, values }: { keys: string[]; values?: Record<string, string> }) {
  return (
    <ol className="guide-steps">
      {keys.map((key) => (
        <li key={key}>{translate(key, values)}</li>
      ))}
    </ol>
  );
}

function CopyName({ name, onError }: { name: string; onError: (message: string) => void }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => setCopied(false), [name]);
  return (
    <div className="copy-name">
      <code>{name}</code>
      <button
        type="button"
        className="btn btn-sm"
        onClick={() =>
          void copyText(name).then((ok) => (ok ? setCopied(true) : onError(translate("cableGuide.error.copyFailed"))))
        }
      >
        {translate(copied ? "cableGuide.copied" : "cableGuide.copyName")}
      </button>
    </div>
  );
}

export function CableSetup({
  voice,
  surface,
  appVersion,
  onNoCable,
}: {
  voice: LiveVoice;
  surface: "settings" | "onboarding";
  appVersion: string;
  onNoCable?: () => void;
}) {
  const state = useLiveVoice(voice);
  const inventory = state.inventory;
  const [inAppSupported, setInAppSupported] = useState(false);
  const [progress, setProgress] = useState<InstallProgress>(IDLE_PROGRESS);
  const [pendingText, setPendingText] = useState(() => readStored(PENDING_KEY));
  const [confirmed, setConfirmed] = useState(() => readStored(CONFIRMED_KEY));
  const [app, setApp] = useState<TestApp>("discord");
  const [signal, setSignal] = useState<SignalOutcome | null>(null);
  const [checking, setChecking] = useState(false);
  const [selecting, setSelecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [moreOpen, setMoreOpen] = useState(false);
  const tried = useRef(new Set<string>());
  const now = Date.now();
  const pending = readPending(pendingText, now);

  const setPending = (value: string | null) => {
    writeStored(PENDING_KEY, value);
    setPendingText(value);
  };

  useEffect(() => {
    voice.call<{ inApp?: boolean }>("get_cable_install_support").then(
      (support) => setInAppSupported(support?.inApp === true),
      () => setInAppSupported(false),
    );
    void voice.refreshInventory();
  }, [voice]);

  const stage = guideStage(inventory, confirmed);
  const mode = installMode(inventory.platform, inAppSupported);
  const selected = inventory.candidates.find((candidate) => candidate.selected && candidate.status === "ready_selected") ?? null;
  const selectedKey = selected ? confirmedKeyOf(selected) : null;
  const anyUsable = inventory.candidates.some(isUsableCandidate);

  useEffect(() => {
    setSignal(null);
  }, [selectedKey]);

  // The last cable seen ready, and the end of a pending install.
  useEffect(() => {
    if (!selected) return;
    const last = readLastReady();
    if (!last || last.providerId !== selected.providerId || last.appVersion !== appVersion) {
      writeStored(LAST_READY_KEY, JSON.stringify({ providerId: selected.providerId, appVersion, at: Date.now() }));
    }
    if (pendingText) {
      setPending(null);
      setProgress(IDLE_PROGRESS);
    }
  }, [selectedKey, appVersion]);

  const select = useCallback(
    async (candidate: CableCandidate) => {
      setSelecting(true);
      setError(null);
      try {
        const kind = await selectWithStaleRetry(
          candidate,
          (chosen) => voice.selectCable(chosen.providerId, chosen.instanceKey, chosen.renderEndpoint?.id, chosen.captureEndpoint?.id),
          () => voice.refreshInventory(),
          errorText,
        );
        if (kind !== null) setError(translate(`virtualCableSetup.selectFailed.${kind}`));
      } finally {
        setSelecting(false);
      }
    },
    [voice],
  );

  // Connects the only fitting cable by itself while an install is pending or during first run.
  useEffect(() => {
    if (stage !== "connect" || selecting || !(pending || surface === "onboarding")) return;
    const pick = autoConnectPick(inventory, pending?.providerId ?? null);
    if (!pick || pick.providerId === "blackhole" || tried.current.has(pick.instanceKey)) return;
    const last = autoConnected.get(pick.instanceKey);
    if (last !== undefined && Date.now() - last < AUTO_CONNECT_SPACING_MS) return;
    tried.current.add(pick.instanceKey);
    autoConnected.set(pick.instanceKey, Date.now());
    void select(pick);
  }, [stage, inventory, pending, surface, selecting, select]);

  // Watches for the new cable while an install is under way.
  const installerClosedAt = pending?.installerClosedAt ?? null;
  const watching =
    !anyUsable &&
    (progress.phase === "installer_running" ||
      progress.phase === "waiting_for_device" ||
      (progress.phase === "restart_needed" && installerClosedAt !== null && now - installerClosedAt < 600_000) ||
      (pending?.mode === "browser" && now - pending.startedAt < 900_000));
  useEffect(() => {
    if (!watching) return undefined;
    const tick = () => {
      void voice.refreshInventory();
      if (installerClosedAt !== null && Date.now() - installerClosedAt >= RESTART_AFTER_MS) {
        setProgress((old) => (old.phase === "waiting_for_device" ? { ...old, phase: "restart_needed" } : old));
      }
    };
    const timer = setInterval(tick, WATCH_MS);
    window.addEventListener("focus", tick);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", tick);
    };
  }, [watching, voice, installerClosedAt]);

  const install = async () => {
    if (!["idle", "failed", "restart_needed"].includes(progress.phase)) return;
    const option = inventory.setupOptions.find((entry) => entry.setupKind === "in_app") ?? inventory.setupOptions[0];
    const providerId = option?.providerId ?? "vb_audio_cable";
    setError(null);
    setProgress({ ...IDLE_PROGRESS, phase: "downloading" });
    const record = { providerId, surface, mode: "in_app", startedAt: Date.now(), installerClosedAt: null as number | null };
    setPending(JSON.stringify(record));
    const release = isNativeHost()
      ? listenUntilReleased<{ stage?: unknown; receivedBytes?: unknown; totalBytes?: unknown }>("vb-cable-install-progress", (event) =>
          setProgress((old) => applyProgressEvent(old, event.payload)),
        )
      : () => undefined;
    try {
      await voice.call("install_vb_cable");
      record.installerClosedAt = Date.now();
      setPending(JSON.stringify(record));
      setProgress((old) => ({ ...old, phase: "waiting_for_device" }));
      await voice.refreshInventory();
    } catch (failure) {
      setPending(null);
      setProgress({ ...IDLE_PROGRESS, phase: "failed", failure: installFailureKind(errorText(failure)) });
    } finally {
      release();
    }
  };

  const refresh = async () => {
    setError(null);
    try {
      await voice.call("refresh_virtual_cable_inventory");
      await voice.refreshInventory();
    } catch {
      setError(translate("cableGuide.error.refreshFailed"));
    }
  };

  const checkSignal = async () => {
    if (!selected?.renderEndpoint || !selected.captureEndpoint) return;
    setChecking(true);
    try {
      setSignal(
        signalOutcomeOf(
          await voice.call<{ outcome?: unknown }>("check_virtual_cable_signal", {
            render: selected.renderEndpoint,
            capture: selected.captureEndpoint,
          }),
        ),
      );
    } catch {
      setSignal("check_failed");
    } finally {
      setChecking(false);
    }
  };

  const confirm = () => {
    if (!selectedKey) return;
    writeStored(CONFIRMED_KEY, selectedKey);
    setConfirmed(selectedKey);
  };

  const recovery = recoveryNote(inventory, pending, readLastReady(), appVersion, progress.phase, now);
  const stageIndex = ["install", "connect", "test", "done"].indexOf(stage);
  const stepClass = (index: number) => (index < stageIndex ? "guide-step guide-step--done" : index === stageIndex ? "guide-step guide-step--current" : "guide-step");
  const percent = progressPercent(progress);
  const installing = !["idle", "failed", "restart_needed"].includes(progress.phase);
  const readyUnselected = inventory.candidates.filter((candidate) => candidate.status === "ready_unselected" && isUsableCandidate(candidate));
  const micName = selected?.captureEndpoint?.name ?? "";

  return (
    <section className="settings-card cable-guide">
      <header className="cable-guide-head">
        <div>
          <h3>{translate("cableGuide.title")}</h3>
          <p className="hint">{translate("cableGuide.description")}</p>
        </div>
        <span className={`badge badge--${stage}`}>{translate(`cableGuide.badge.${stage}`)}</span>
      </header>
      {recovery && !(recovery === "restart_pending" && progress.phase === "restart_needed") ? (
        <div className="alert alert--warning" role="alert">
          <strong>{translate(`cableGuide.recovery.${recovery}.title`)}</strong>
          <p>{translate(`cableGuide.recovery.${recovery}.body`)}</p>
        </div>
      ) : null}
      <ol className="guide">
        <li className={stepClass(0)}>
          <h4>{translate("cableGuide.step.install")}</h4>
          {stage === "install" ? (
            <div className="guide-body">
              {progress.phase === "restart_needed" ? (
                <>
                  <strong>{translate("cableGuide.install.restartTitle")}</strong>
                  <p>{translate("cableGuide.install.restartBody")}</p>
                </>
              ) : progress.phase === "failed" ? (
                <>
                  <strong>{translate("cableGuide.install.failedTitle")}</strong>
                  <p>{translate(`cableGuide.installFailure.${progress.failure ?? "other"}`)}</p>
                </>
              ) : null}
              {mode === "in_app" ? (
                <>
                  <p>{translate("cableGuide.install.inAppExplain")}</p>
                  {installing ? (
                    <div className="install-status" role="status">
                      <p>{translate(`cableGuide.install.phase.${progress.phase}`, { percent: String(percent ?? 0) })}</p>
                      {progress.phase === "downloading" ? (
                        <div className="level-track">
                          <div className="level-fill level-fill--ok" style={{ width: `${percent ?? 5}%` }} />
                        </div>
                      ) : null}
                    </div>
                  ) : (
                    <button type="button" className="btn btn-primary" onClick={() => void install()}>
                      {translate("cableGuide.install.inAppAction")}
                    </button>
                  )}
                </>
              ) : (
                <p>{translate("cableGuide.install.useMoreOptions")}</p>
              )}
              <div className="guide-actions">
                <button type="button" className="btn btn-sm" disabled={installing} onClick={() => void refresh()}>
                  {translate("cableGuide.checkAgain")}
                </button>
                {surface === "onboarding" && onNoCable ? (
                  <button type="button" className="btn btn-sm" onClick={onNoCable}>
                    {translate("cableGuide.noCable")}
                  </button>
                ) : null}
              </div>
            </div>
          ) : null}
        </li>
        <li className={stepClass(1)}>
          <h4>{translate("cableGuide.step.connect")}</h4>
          {stage === "connect" ? (
            <div className="guide-body">
              <p>{translate("cableGuide.connect.explain")}</p>
              {selecting ? <p role="status">{translate("cableGuide.connect.connecting")}</p> : null}
              <div className="guide-actions">
                {readyUnselected.map((candidate) => (
                  <button key={confirmedKeyOf(candidate)} type="button" className="btn btn-primary" disabled={selecting} onClick={() => void select(candidate)}>
                    {translate("cableGuide.connect.use", { name: candidate.providerName })}
                  </button>
                ))}
              </div>
            </div>
          ) : selected ? (
            <div className="guide-body">
              <p>{translate("cableGuide.connect.sending", { name: selected.renderEndpoint?.name ?? "" })}</p>
              <GainControl voice={voice} />
            </div>
          ) : null}
        </li>
        <li className={stepClass(2)}>
          <h4>{translate("cableGuide.step.test")}</h4>
          {stage === "test" || stage === "done" ? (
            <div className="guide-body">
              <div className="segmented" role="radiogroup">
                {TEST_APPS.map((entry) => (
                  <button key={entry} type="button" role="radio" aria-checked={app === entry} className="segment" onClick={() => setApp(entry)}>
                    {translate(`cableGuide.test.app.${entry}`)}
                  </button>
                ))}
              </div>
              <Steps keys={[1, 2, 3].map((n) => `cableGuide.test.${app}.step${n}`)} values={{ mic: micName }} />
              <CopyName name={micName} onError={setError} />
              <div className="guide-actions">
                <button type="button" className="btn" disabled={checking} onClick={() => void checkSignal()}>
                  {translate(checking ? "cableGuide.test.checking" : "cableGuide.test.checkSignal")}
                </button>
                {stage === "test" ? (
                  <button type="button" className="btn btn-primary" onClick={confirm}>
                    {translate(`cableGuide.test.confirm.${app}`)}
                  </button>
                ) : null}
              </div>
              <p className="hint">{translate("cableGuide.test.toneNote")}</p>
              {signal ? (
                <div className={`alert ${signalPassed(signal) ? "alert--success" : "alert--warning"}`} role="status">
                  <strong>{translate(`cableGuide.signal.${signal}.title`)}</strong>
                  <p>{translate(`cableGuide.signal.${signal}.body`)}</p>
                </div>
              ) : null}
              {stage === "done" ? (
                <div className="alert alert--success" role="status">
                  <strong>{translate("cableGuide.done.title")}</strong>
                  <p>{translate("cableGuide.done.body")}</p>
                </div>
              ) : null}
            </div>
          ) : null}
        </li>
      </ol>
      {error ? (
        <div className="alert alert--error" role="alert">
          {error}
        </div>
      ) : null}
      <details className="cable-more" open={moreOpen} onToggle={(event) => setMoreOpen((event.target as HTMLDetailsElement).open)}>
        <summary>
          <strong>{translate("cableGuide.more.title")}</strong>
          <small className="hint">{translate("cableGuide.more.hint")}</small>
        </summary>
        {moreOpen ? <CablePanel voice={voice} onInstall={() => void install()} installing={installing} onSelect={select} /> : null}
      </details>
    </section>
  );
}

const STATE_KEYS: Record<string, string> = {
  ready_selected: "cablePanel.state.readySelected",
  ready_unselected: "cablePanel.state.readyUnselected",
  degraded_disabled: "cablePanel.state.disabled",
  degraded_open_failed: "cablePanel.state.formatUnavailable",
  degraded_ambiguous: "cablePanel.state.ambiguous",
};

const REPAIR_KEYS: Record<string, string> = {
  degraded_ambiguous: "cablePanel.repair.ambiguous",
  degraded_disabled: "cablePanel.repair.disabled",
};

function repairReason(candidate: CableCandidate): string {
  if (REPAIR_KEYS[candidate.status]) return REPAIR_KEYS[candidate.status];
  if (!candidate.renderEndpoint) return "cablePanel.repair.noPlayback";
  if (!candidate.captureEndpoint) return "cablePanel.repair.noRecording";
  return "cablePanel.repair.format";
}

// The classic panel: the installed cables, their state, the setup options and the route check.
export function CablePanel({
  voice,
  onInstall,
  installing,
  onSelect,
}: {
  voice: LiveVoice;
  onInstall: () => void;
  installing: boolean;
  onSelect: (candidate: CableCandidate) => Promise<void>;
}) {
  const state = useLiveVoice(voice);
  const inventory = state.inventory;
  const [result, setResult] = useState<{ status: string; microphoneName: string } | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const present = inventory.candidates.filter((candidate) => candidate.status !== "missing");
  const selected = inventory.candidates.find((candidate) => candidate.selected) ?? null;
  const anyReady = inventory.candidates.some(isUsableCandidate);
  const badge =
    inventory.overallStatus === "ready_selected"
      ? "cablePanel.badge.selected"
      : inventory.overallStatus === "ready_unselected"
        ? "cablePanel.badge.choose"
        : inventory.overallStatus === "needs_repair"
          ? "cablePanel.badge.repair"
          : "cablePanel.badge.notInstalled";
  useEffect(() => setResult(null), [state.settings.inputDevice, selected?.instanceKey]);
  const check = async () => {
    setChecking(true);
    try {
      setResult(await voice.checkAudioSetup());
    } catch {
      setError(translate("cablePanel.checkFailed"));
    } finally {
      setChecking(false);
    }
  };
  const savedMissing = !!inventory.selectedProviderId && !selected;
  const savedName = inventory.setupOptions.find((option) => option.providerId === inventory.selectedProviderId)?.providerName;
  const multiple = (providerId: string) => present.filter((candidate) => candidate.providerId === providerId).length > 1;
  return (
    <div className="cable-panel">
      <header className="cable-guide-head">
        <div>
          <h4>{translate("cablePanel.title")}</h4>
          <p className="hint">{translate("cablePanel.subtitle")}</p>
        </div>
        <span className="badge">{translate(badge)}</span>
      </header>
      {savedMissing ? (
        <div className="alert alert--warning" role="alert">
          <strong>{translate("cablePanel.unavailable", { name: savedName ?? translate("cablePanel.yourCable") })}</strong>
          <p>{translate("cablePanel.unavailableBody")}</p>
        </div>
      ) : null}
      {present.length > 0 ? (
        <label className="field">
          <span>{translate("cablePanel.selector")}</span>
          <small className="hint">{translate("cablePanel.selectorHint")}</small>
          <select
            value={selected ? confirmedKeyOf(selected) : ""}
            onChange={(event) => {
              const chosen = present.find((candidate) => confirmedKeyOf(candidate) === event.target.value);
              if (chosen) void onSelect(chosen);
            }}
          >
            {!selected ? <option value="">{translate("cablePanel.placeholder")}</option> : null}
            {present.map((candidate) => {
              const endpoint = candidate.renderEndpoint?.name ?? candidate.captureEndpoint?.name;
              const usable = isUsableCandidate(candidate);
              return (
                <option key={confirmedKeyOf(candidate)} value={confirmedKeyOf(candidate)} disabled={!usable}>
                  {candidate.providerName}
                  {multiple(candidate.providerId) && endpoint ? ` — ${endpoint}` : ""}
                  {usable ? "" : ` — ${translate("cablePanel.needsRepair")}`}
                </option>
              );
            })}
          </select>
        </label>
      ) : null}
      {selected ? (
        <p className="status-note">
          <strong>{selected.providerName}</strong> · {translate(STATE_KEYS[selected.status] ?? "cablePanel.state.incomplete")}
        </p>
      ) : anyReady ? (
        <p className="status-note">
          <strong>{translate("cablePanel.chooseTitle")}</strong> · {translate("cablePanel.chooseBody")}
        </p>
      ) : null}
      {selected?.status === "ready_selected" && selected.captureEndpoint ? (
        <div className="field">
          <span>{translate("cablePanel.chooseMic")}</span>
          <CopyName name={selected.captureEndpoint.name} onError={setError} />
        </div>
      ) : null}
      {present
        .filter((candidate) => !isUsableCandidate(candidate))
        .map((candidate) => (
          <p key={confirmedKeyOf(candidate)} className="field-warning">
            {candidate.providerName}: {translate(STATE_KEYS[candidate.status] ?? "cablePanel.state.incomplete")}. {translate(repairReason(candidate))}
            {translate("cablePanel.repair.checkDevice")}
          </p>
        ))}
      {result ? (
        <div className={`alert ${result.status === "ready" ? "alert--success" : "alert--warning"}`} role="status">
          <strong>{translate(result.status === "ready" ? "cablePanel.check.titleReady" : "cablePanel.check.titleAttention")}</strong>
          <p>{translate(`cablePanel.check.${result.status}`, { microphone: result.microphoneName })}</p>
        </div>
      ) : null}
      <details className="cable-install" open={!anyReady}>
        <summary>{translate(anyReady ? "cablePanel.install.switch" : "cablePanel.install.title")}</summary>
        <p className="hint">{translate("cablePanel.install.hint")}</p>
        {inventory.setupOptions.map((option) => (
          <div key={option.providerId} className="setup-option">
            <div className="setup-option-head">
              <strong>{option.providerName}</strong>
              {option.recommended ? <span className="badge">{translate("cablePanel.recommended")}</span> : null}
            </div>
            <p>{translate(option.providerId === "linux_kivo_daze_sink" ? "cablePanel.option.linuxSink" : "cablePanel.option.other")}</p>
            <strong className="eyebrow">{translate("cablePanel.setupSteps")}</strong>
            <Steps
              keys={
                option.providerId === "linux_kivo_daze_sink"
                  ? ["cablePanel.linuxStep1", "cablePanel.linuxStep2", "cablePanel.linuxStep3"]
                  : ["cablePanel.otherStep1", "cablePanel.otherStep2"]
              }
            />
            {option.setupKind === "in_app" ? (
              <button type="button" className="btn btn-sm btn-primary" disabled={installing} onClick={onInstall}>
                {translate("cableGuide.install.inAppAction")}
              </button>
            ) : null}
          </div>
        ))}
        <p className="hint">
          <strong>{translate("cablePanel.trustTitle")}</strong> {translate("cablePanel.trustBody")}
        </p>
      </details>
      {error ? (
        <div className="alert alert--error" role="alert">
          <strong>{translate("cablePanel.errorTitle")}</strong> {error}
        </div>
      ) : null}
      <button type="button" className="btn" disabled={checking} onClick={() => void check()}>
        {translate(checking ? "cablePanel.checking" : "cablePanel.checkSetup")}
      </button>
    </div>
  );
}
