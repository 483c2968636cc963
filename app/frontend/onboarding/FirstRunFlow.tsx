// The first-run setup flow: a full-window overlay that checks microphone and headphones, lets the
// user try an effect and an AI preview voice, and offers the virtual cable for chat programs. The
// AI voices download in the background meanwhile.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { AccountModule, AccountState } from "../account/accountModule";
import { CableSetup } from "../settings/CableGuide";
import { LANGUAGES, type LanguageCode, currentLanguage, setLanguage, translate } from "../shell/localization";
import { captureEvent } from "../shell/pageAnalytics";
import { useNativeEvent } from "../shell/nativeClient";
import { chooseMicrophone, deviceMatches, stableKey } from "../voice/deviceRules";
import { EffectIconView } from "../voice/EffectIconView";
import type { LiveVoice } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import {
  DETECTED_AT,
  EFFECT_NAMES,
  type FlowStep,
  METER_SEGMENTS,
  PREPARATION_KEY,
  endingOutcome,
  listeningOutputs,
  markCompleted,
  markDeferred,
  meterValue,
  offeredEffects,
  previewVoiceLive,
  resumeStep,
  runPreparation,
  storeStep,
} from "./onboardingRules";
import { AUDIO_SLOW_MS, Countdown, type Timers, firstRunGate } from "./firstRunAccount";
import { AccountGate } from "./FirstRunSignIn";
import "./onboarding.css";

type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;
export const PREVIEW_VOICES = [
  { id: "goth_mommy", name: "Goth Mommy" },
  { id: "gojo", name: "Anime Guy" },
] as const;
type Phase = "idle" | "onboarding" | "core" | "starter" | "ready" | "failed" | "notInBuild";

const t = (key: string, values?: Record<string, unknown>) => translate(`onboardingV2.${key}`, values);

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export interface FirstRunFlowProps {
  voice: LiveVoice;
  invoke: Invoke;
  appVersion: string;
  onEnd: (outcome: "completed" | "deferred") => void;
  // The root's account, where the installation may require one.
  account?: AccountModule;
  openUrl?: (url: string) => Promise<unknown>;
  makerSiteOrigin?: string;
  timers?: Timers;
}

const browserTimers: Timers = { set: (run, ms) => setTimeout(run, ms), clear: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>) };
const noAccount = () => () => undefined;

// The help dialog: the Hear Yourself volume, a headphone test sound, and the ways back.
function SoundHelpDialog({ invoke, voice, detected, canPlay, onRetryCheck, onCheckDevices, onClose }: {
  invoke: Invoke;
  voice: LiveVoice;
  detected: boolean;
  canPlay: boolean;
  onRetryCheck: () => void;
  onCheckDevices: () => void;
  onClose: () => void;
}) {
  const [volume, setVolume] = useState<number | null>(null);
  useEffect(() => {
    invoke("get_monitor_volume").then(
      (read) => setVolume(typeof read === "number" ? read : 100),
      () => setVolume(100),
    );
  }, [invoke]);
  const shown = volume ?? 100;
  return (
    <div className="first-run-help" role="dialog" aria-modal="true" aria-label={t("helpTitle")} data-testid="first-run-help">
      <h2>{t("helpTitle")}</h2>
      <p>{t(detected ? "deviceFailed" : "helpDescription")}</p>
      <label className="field">
        <span>
          {t("hearYourselfVolume")} {shown}%
        </span>
        <input
          type="range"
          min={0}
          max={200}
          step={10}
          value={shown}
          onChange={(event) => {
            const next = Number(event.target.value);
            setVolume(next);
            voice.setMonitorVolume(next);
          }}
        />
      </label>
      <footer className="first-run-footer">
        <button type="button" className="btn" disabled={!canPlay || shown === 0} onClick={() => void invoke("play_monitor_test_tone").catch(() => undefined)}>
          {t("playHeadphoneSound")}
        </button>
        <button type="button" className="btn" onClick={onRetryCheck}>
          {t("retrySoundCheck")}
        </button>
        <button type="button" className="btn" onClick={onCheckDevices}>
          {t("checkMyDevices")}
        </button>
        <button type="button" className="btn btn-primary" onClick={onClose}>
          {t("goBack")}
        </button>
      </footer>
    </div>
  );
}

export default function FirstRunFlow({ voice, invoke, appVersion, onEnd, account, openUrl = async () => undefined, makerSiteOrigin = "", timers = browserTimers }: FirstRunFlowProps) {
  const live = useLiveVoice(voice);
  const accountState = useSyncExternalStore<AccountState | null>(
    account ? (listener) => account.subscribe(listener) : noAccount,
    () => account?.state ?? null,
    () => account?.state ?? null,
  );
  const gate = account && accountState ? firstRunGate({ accountRequired: account.accountRequired, ...accountState }) : "steps";
  const [helpOpen, setHelpOpen] = useState(false);
  const [step, setStepState] = useState<FlowStep>(() => resumeStep(storage()));
  const setStep = (next: FlowStep) => {
    storeStep(storage(), next);
    setStepState(next);
  };
  const ended = useRef(false);
  const [effectConfirmed, setEffectConfirmed] = useState(false);
  const end = (explicit: boolean) => {
    if (ended.current) return;
    ended.current = true;
    const outcome = endingOutcome(explicit, effectConfirmed, step);
    if (outcome === "deferred") {
      markDeferred(storage());
      captureEvent("onboarding_skipped", { step });
    } else {
      markCompleted(storage());
      captureEvent("onboarding_completed", {});
    }
    onEnd(outcome);
  };

  // Background preparation of the preview voices and the other voices.
  const [phase, setPhase] = useState<Phase>("idle");
  const [failedPhase, setFailedPhase] = useState<Phase | null>(null);
  const [previewsNotInBuild, setPreviewsNotInBuild] = useState(false);
  const prepare = async () => {
    setFailedPhase(null);
    try {
      storage()?.setItem(PREPARATION_KEY, "pending");
    } catch {
      // the marker only resumes an interrupted preparation
    }
    const outcome = await runPreparation((name) => invoke(name), (step) => setPhase(step));
    setPreviewsNotInBuild(outcome.notInBuild.includes("onboarding"));
    if (outcome.failed) {
      setFailedPhase(outcome.failed);
      setPhase("failed");
      return;
    }
    // Nothing downloaded in this build is no failure: no status line, nothing to retry.
    setPhase(outcome.notInBuild.length > 0 ? "notInBuild" : "ready");
    try {
      storage()?.removeItem(PREPARATION_KEY);
    } catch {
      // see above
    }
  };
  useEffect(() => {
    captureEvent("onboarding_started", {});
    void prepare();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const inputs = live.inputs;
  const outputs = listeningOutputs(live.outputs, live.inputs);
  const input = live.settings.inputDevice ?? null;
  const headphones = live.monitorDevice;
  const headphonesListed = headphones !== null && outputs.some((device) => deviceMatches(device, headphones) || device.stableId === headphones);
  const inputListed = input !== null && inputs.some((device) => deviceMatches(device, input) || device.stableId === input);

  // The automatic microphone choice when the flow first shows the devices and no listed
  // microphone is chosen: the default input unless it is virtual, loopback (a monitor source) or
  // line, else the best-scoring one. Only that first look: a microphone unplugged later asks the
  // user again, and a user's own choice stands.
  const autoMicrophoneTried = useRef(false);
  useEffect(() => {
    if (step !== "audio" || !live.audioReady || autoMicrophoneTried.current) return;
    if (inputListed) {
      autoMicrophoneTried.current = true;
      return;
    }
    const microphone = chooseMicrophone(inputs, live.outputs);
    if (!microphone) return;
    autoMicrophoneTried.current = true;
    void voice.changeInput(microphone.name).then((ok) => ok || setDeviceError(t("deviceFailed")));
  }, [step, live.audioReady, inputListed, inputs, live.outputs, voice]);

  // Input meter while the audio and voice steps show.
  const [level, setLevel] = useState(0);
  const [detected, setDetected] = useState(false);
  useEffect(() => {
    setDetected(false);
    setLevel(0);
  }, [input, headphones]);
  useEffect(() => {
    if ((step !== "audio" && step !== "voice") || !live.audioReady || !inputListed) return undefined;
    const timer = setInterval(() => {
      void voice.readInputLevel().then((read) => {
        const value = meterValue(read);
        setLevel(value);
        if (value >= DETECTED_AT) setDetected(true);
      });
    }, 150);
    return () => clearInterval(timer);
  }, [step, live.audioReady, inputListed, voice]);

  // Sound check: the plain microphone to the headphones.
  const [check, setCheck] = useState<"idle" | "running" | "ok" | "failed">("idle");
  const [checkRun, setCheckRun] = useState(0);
  useEffect(() => {
    if (step !== "audio" || !live.audioReady || !inputListed) return undefined;
    let stale = false;
    setCheck("running");
    void (async () => {
      try {
        await invoke("set_rvc_enabled", { enabled: false });
        await invoke("set_dsp_enabled", { enabled: false });
        await invoke("set_passthrough", { enabled: true });
        if (stale) return;
        if (headphonesListed && !(await voice.setMonitor(headphones, true))) throw new Error("MONITOR_ROUTE_FAILED");
        if (!stale) setCheck("ok");
      } catch {
        if (!stale) setCheck("failed");
      }
    })();
    return () => {
      stale = true;
    };
  }, [step, live.audioReady, inputListed, headphonesListed, headphones, invoke, voice, checkRun]);

  const [deviceError, setDeviceError] = useState<string | null>(null);
  // "Taking a while": 20 s after the audio step shows without audio ready.
  const [audioSlow, setAudioSlow] = useState(false);
  const audioCountdown = useMemo(() => new Countdown(AUDIO_SLOW_MS, timers, () => setAudioSlow(true)), [timers]);
  useEffect(() => {
    setAudioSlow(false);
    if (step === "audio" && gate === "steps" && !live.audioReady) audioCountdown.start();
    return () => audioCountdown.stop();
  }, [step, gate, live.audioReady, audioCountdown]);

  // Voice step.
  const [engine, setEngine] = useState<string | null>(null);
  useEffect(() => {
    invoke("get_audio_runtime_switches").then(
      (read) => setEngine(((read ?? {}) as { dspEngine?: string }).dspEngine ?? null),
      () => undefined,
    );
  }, [invoke]);
  const [effect, setEffect] = useState<string | null>(null);
  const [effectBusy, setEffectBusy] = useState(false);
  const [effectError, setEffectError] = useState(false);
  const chooseEffect = async (id: string) => {
    setEffectBusy(true);
    setEffectError(false);
    try {
      const name = EFFECT_NAMES[id] ?? id;
      const presetId = await invoke("resolve_dsp_preset_id", { name });
      if (typeof presetId !== "string" || !presetId) throw new Error("no preset");
      if (!(await voice.selectEffect({ id: presetId, name }))) throw new Error("not applied");
      setEffect(id);
      captureEvent("onboarding_filter_applied", { effect: id });
    } catch {
      setEffectError(true);
    } finally {
      setEffectBusy(false);
    }
  };

  // AI step.
  const [voices, setVoices] = useState<Record<string, { installed: boolean; percent: number }>>({});
  const [voicesError, setVoicesError] = useState(false);
  const [activating, setActivating] = useState<string | null>(null);
  const [activeVoice, setActiveVoice] = useState<string | null>(null);
  const [aiError, setAiError] = useState(false);
  const stepRef = useRef(step);
  stepRef.current = step;
  const readVoices = () => {
    setVoicesError(false);
    invoke("get_hyperlite_status").then(
      (read) => {
        const list = ((read ?? {}) as { voices?: Array<{ id?: string; installed?: boolean }> }).voices ?? [];
        setVoices((old) => {
          const next = { ...old };
          for (const entry of list) {
            if (typeof entry.id === "string") next[entry.id] = { installed: entry.installed === true, percent: old[entry.id]?.percent ?? 0 };
          }
          return next;
        });
      },
      () => setVoicesError(true),
    );
  };
  useEffect(() => {
    if (step === "ai") readVoices();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step, phase]);
  useNativeEvent<{ voiceId?: string; percent?: number }>("hyperlite-download-progress", ({ payload }) => {
    if (!payload?.voiceId) return;
    const percent = Math.max(0, Math.min(100, Math.floor(Number(payload.percent) || 0)));
    setVoices((old) => ({ ...old, [payload.voiceId as string]: { installed: old[payload.voiceId as string]?.installed ?? false, percent } }));
    if (percent >= 100) readVoices();
  });
  const activate = async (voiceId: string, name: string) => {
    setActivating(voiceId);
    setAiError(false);
    try {
      await invoke("activate_hyperlite_voice", { voiceId });
      const snapshot = await invoke("control_get_state");
      if (stepRef.current !== "ai") return;
      if (!previewVoiceLive(snapshot, voiceId)) throw new Error("state mismatch");
      voice.update({ aiChip: { name, kind: "hyperlite", avatar: null } });
      setActiveVoice(voiceId);
      captureEvent("onboarding_step_completed", { step: "ai_preview" });
    } catch {
      if (stepRef.current === "ai") setAiError(true);
    } finally {
      setActivating(null);
    }
  };
  const leaveAi = async (next: FlowStep) => {
    if (activeVoice) await voice.turnOffAi().catch(() => undefined);
    setActiveVoice(null);
    setStep(next);
  };

  const stepNumber = step === "audio" ? 1 : step === "voice" ? 2 : 3;
  const meterLit = Math.round(level * METER_SEGMENTS);
  const canAsk = check === "ok" && live.monitorPlaying && inputListed && headphonesListed;
  const canConfirmEffect = effect !== null && live.monitorPlaying && detected && inputListed && headphonesListed && !effectBusy;
  const statusLine =
    phase === "failed"
      ? t("prepFailed")
      : phase === "onboarding"
        ? t("prepOnboarding")
        : phase === "ready"
          ? t("prepReady")
          : phase === "idle" || phase === "notInBuild"
            ? ""
            : t("prepOthers");
  const previewInstalled = PREVIEW_VOICES.some((character) => voices[character.id]?.installed === true);
  const previewsMissing = previewsNotInBuild && !previewInstalled;

  return (
    <div className="first-run" role="dialog" aria-modal="true" aria-label={t("setupLabel")} data-testid="first-run-flow">
      <header className="first-run-top">
        <strong className="first-run-brand">Kivo</strong>
        <select
          aria-label={translate("appSettings.displayLanguage")}
          value={currentLanguage()}
          onChange={(event) => void setLanguage(event.target.value as LanguageCode)}
        >
          {LANGUAGES.map((entry) => (
            <option key={entry.code} value={entry.code}>
              {entry.nativeName}
            </option>
          ))}
        </select>
      </header>
      <div className="first-run-body">
        <AccountGate
          account={account}
          openUrl={openUrl}
          makerSiteOrigin={makerSiteOrigin}
          online={typeof navigator === "undefined" || navigator.onLine !== false}
          emailFirst={false}
          statusLine={statusLine}
          timers={timers}
        >
        <>
        <p className="first-run-kicker">{t("firstMoment")}</p>
        <div className="first-run-progress" aria-label={t("stepOf", { step: stepNumber })}>
          {[1, 2, 3].map((mark) => (
            <span key={mark} data-done={mark <= stepNumber} />
          ))}
        </div>

        {step === "audio" ? (
          <section className="first-run-step">
            <p className="first-run-kicker">{t("audioKicker")}</p>
            <h1>{t("audioTitle")}</h1>
            <p>{t("audioDescription")}</p>
            <div className="first-run-up-next">
              <EffectIconView name="Robot" className="first-run-up-next-art" />
              <span>{t("audioUpNext")}</span>
            </div>
            <label className="field">
              <span>{t("yourMicrophone")}</span>
              <select
                value={inputs.find((device) => deviceMatches(device, input)) ? stableKey(inputs.find((device) => deviceMatches(device, input))!) : ""}
                onChange={(event) => {
                  const chosen = inputs.find((device) => stableKey(device) === event.target.value);
                  setDeviceError(null);
                  if (!chosen) return;
                  autoMicrophoneTried.current = true;
                  void voice.changeInput(chosen.name).then((ok) => ok || setDeviceError(t("deviceFailed")));
                }}
              >
                <option value="">{t("chooseMicrophone")}</option>
                {inputs.map((device) => (
                  <option key={stableKey(device)} value={stableKey(device)}>
                    {device.name}
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span>{t("hearThrough")}</span>
              <select
                value={outputs.find((device) => deviceMatches(device, headphones)) ? stableKey(outputs.find((device) => deviceMatches(device, headphones))!) : ""}
                onChange={(event) => {
                  const chosen = outputs.find((device) => stableKey(device) === event.target.value);
                  setDeviceError(null);
                  if (chosen) void voice.setMonitor(chosen.name, true).then((ok) => ok || setDeviceError(t("deviceFailed")));
                }}
              >
                <option value="">{t("chooseHeadphones")}</option>
                {outputs.map((device) => (
                  <option key={stableKey(device)} value={stableKey(device)}>
                    {device.name}
                  </option>
                ))}
              </select>
            </label>
            <div className="first-run-meter" aria-hidden="true">
              {Array.from({ length: METER_SEGMENTS }, (_, index) => (
                <span key={index} data-lit={index < meterLit} />
              ))}
            </div>
            <p className="hint" data-testid="mic-status">
              {!live.audioReady ? t("connecting") : !inputListed ? t("chooseMicrophone") : detected ? t("micComing") : t("saySomething")}
            </p>
            {deviceError ? <p className="alert alert--warning" role="alert">{deviceError}</p> : null}
            {live.deviceError ? <p className="alert alert--warning">{live.deviceError}</p> : null}
            {check === "failed" ? (
              <p className="alert alert--warning" role="alert">
                {t("soundCheckFailed")}{" "}
                <button type="button" className="btn btn-sm" onClick={() => setCheckRun((run) => run + 1)}>
                  {t("retrySoundCheck")}
                </button>
              </p>
            ) : null}
            {canAsk ? (
              <div className="first-run-question">
                <strong>{t("canYouHear")}</strong>
                <button
                  type="button"
                  className="btn btn-primary"
                  onClick={() => {
                    captureEvent("onboarding_audio_confirmed", {});
                    captureEvent("onboarding_step_completed", { step: "audio" });
                    setStep("voice");
                  }}
                >
                  {t("yesContinue")}
                </button>
                <button type="button" className="btn" onClick={() => setHelpOpen(true)}>
                  {t("noCantHear")}
                </button>
              </div>
            ) : (
              <p className="hint">{!inputListed ? t("chooseMicToContinue") : !headphonesListed ? t("chooseHeadphonesToHear") : live.audioReady ? t("startingCheck") : t("checkOnceConnected")}</p>
            )}
            <p className="hint">{t("useHeadphones")}</p>
            <button type="button" className="btn btn-sm" onClick={() => setHelpOpen(true)}>
              {t("micAccessHelp")}
            </button>
            <button type="button" className="btn btn-sm" onClick={() => void voice.refreshDevices().catch(() => setDeviceError(t("refreshFailed")))}>
              {t("refreshDevices")}
            </button>
            {live.deviceError || (audioSlow && !live.audioReady) ? (
              <p className="hint">
                {t("audioSlow")}{" "}
                <button type="button" className="btn btn-sm" onClick={() => end(true)}>
                  {t("continueWithoutAudio")}
                </button>
              </p>
            ) : null}
            <footer className="first-run-footer">
              <button type="button" className="btn" onClick={() => end(true)}>
                {t("setUpLater")}
              </button>
            </footer>
          </section>
        ) : step === "voice" ? (
          <section className="first-run-step">
            <p className="first-run-kicker">{t("voiceKicker")}</p>
            <h1>{t("voiceTitle")}</h1>
            <p>{t("voiceDescription")}</p>
            <div className="first-run-effects">
              {offeredEffects(engine).map((id) => (
                <button key={id} type="button" className="first-run-effect" aria-pressed={effect === id} disabled={effectBusy} onClick={() => void chooseEffect(id)}>
                  <EffectIconView name={EFFECT_NAMES[id]} />
                  <strong>{t(`effect_${id}`)}</strong>
                  <small>{t(`effectHint_${id}`)}</small>
                </button>
              ))}
            </div>
            <p className="hint" data-testid="effect-status">
              {effectBusy ? t("startingVoice") : effect ? t("effectSelected", { effect: t(`effect_${effect}`) }) : t("chooseEffect")}
            </p>
            {effect ? <p>{t("canYouHearEffect")}</p> : null}
            {effectError ? <p className="alert alert--warning" role="alert">{t("effectFailed")}</p> : null}
            <footer className="first-run-footer">
              <button type="button" className="btn" onClick={() => setStep("audio")}>
                {t("backToDevices")}
              </button>
              <button type="button" className="btn" onClick={() => setHelpOpen(true)}>
                {t("cantHearAnything")}
              </button>
              <button
                type="button"
                className="btn btn-primary"
                disabled={!canConfirmEffect}
                onClick={() => {
                  setEffectConfirmed(true);
                  markCompleted(storage());
                  captureEvent("onboarding_step_completed", { step: "voice" });
                  setStep("ai");
                }}
              >
                {t("yesHearIt")}
              </button>
            </footer>
          </section>
        ) : step === "ai" ? (
          <section className="first-run-step">
            <p className="first-run-kicker">{t("aiKicker")}</p>
            <h1>{t("aiTitle")}</h1>
            <p>{t("aiDescription")}</p>
            <h2 data-testid="ai-heading">{activeVoice ? t("aiLive") : activating ? t("aiGettingReady") : t("aiWho")}</h2>
            {previewsMissing ? (
              <p className="hint" data-testid="ai-not-in-build">
                {t("aiNotInBuild")}
              </p>
            ) : (
            <>
            <div className="first-run-characters">
              {PREVIEW_VOICES.map((character) => {
                const status = voices[character.id];
                const installed = status?.installed === true;
                const line =
                  activating === character.id
                    ? t("warmingUp")
                    : activeVoice === character.id
                      ? t("saySomethingDaze")
                      : installed
                        ? t("tryVoice")
                        : phase === "failed" && failedPhase === "onboarding"
                          ? t("downloadPaused")
                          : status && status.percent > 0
                            ? t("downloading", { percent: status.percent })
                            : t("gettingReady");
                return (
                  <button
                    key={character.id}
                    type="button"
                    className="first-run-character"
                    data-voice={character.id}
                    aria-pressed={activeVoice === character.id}
                    disabled={!installed || activating !== null}
                    onClick={() => void activate(character.id, character.name)}
                  >
                    <small>{t("setupPreview")}</small>
                    <strong>{character.name}</strong>
                    <span>{line}</span>
                  </button>
                );
              })}
            </div>
            {voicesError ? <p className="alert alert--warning" role="alert">{t("voicesCheckFailed")}</p> : null}
            {aiError ? <p className="alert alert--warning" role="alert">{t("voiceFailed")}</p> : null}
            <button type="button" className="btn btn-sm" onClick={() => (setAiError(false), readVoices())}>
              {t("checkAgain")}
            </button>
            </>
            )}
            <footer className="first-run-footer">
              <button type="button" className="btn" onClick={() => void leaveAi("voice")}>
                {t("backToEffects")}
              </button>
              <button type="button" className="btn" onClick={() => void leaveAi("success")}>
                {t("skipAi")}
              </button>
              {previewsMissing ? null : (
                <button type="button" className="btn btn-primary" disabled={activeVoice === null} onClick={() => void leaveAi("success")}>
                  {t("continue")}
                </button>
              )}
            </footer>
          </section>
        ) : step === "success" ? (
          <section className="first-run-step">
            <p className="first-run-kicker">{t("successKicker")}</p>
            <h1>{t("successTitle")}</h1>
            <p>{t("readyDescription")}</p>
            <h3>{t("bringIntoChat")}</h3>
            <p className="hint">{t("chooseVirtualMic")}</p>
            <footer className="first-run-footer">
              <button type="button" className="btn" onClick={() => end(false)}>
                {t("exploreFirst")}
              </button>
              <button type="button" className="btn btn-primary" onClick={() => setStep("routing")}>
                {t("connectVoiceChat")}
              </button>
            </footer>
          </section>
        ) : (
          <section className="first-run-step">
            <p className="first-run-kicker">{t("routingKicker")}</p>
            <h1>{t("routingTitle")}</h1>
            <p>{t("virtualMicrophone")}</p>
            <CableSetup voice={voice} surface="onboarding" appVersion={appVersion} onNoCable={() => end(false)} />
            <footer className="first-run-footer">
              <button type="button" className="btn" onClick={() => end(false)}>
                {t("connectLater")}
              </button>
              <button type="button" className="btn btn-primary" onClick={() => end(false)}>
                {t("backToKivo")}
              </button>
            </footer>
          </section>
        )}
        </>
        </AccountGate>
        {statusLine ? (
          <p className="first-run-prep hint" data-phase={phase}>
            {statusLine}{" "}
            {phase === "failed" ? (
              <button type="button" className="btn btn-sm" onClick={() => void prepare()}>
                {t("retryDownloads")}
              </button>
            ) : null}
          </p>
        ) : null}
      </div>
      {helpOpen ? (
        <SoundHelpDialog
          invoke={invoke}
          voice={voice}
          detected={detected}
          canPlay={live.audioReady && live.monitorPlaying}
          onRetryCheck={() => {
            setHelpOpen(false);
            setCheckRun((run) => run + 1);
          }}
          onCheckDevices={() => {
            setHelpOpen(false);
            setStep("audio");
          }}
          onClose={() => setHelpOpen(false)}
        />
      ) : null}
    </div>
  );
}
