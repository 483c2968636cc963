// The voice response widget of the High Quality voice section: the response mode slider, what the
// live figures say about the chosen mode, a mode to try, a way back to the previous mode, and a
// recovery note when the output clips or playback starves.

import { useEffect, useMemo, useRef, useState } from "react";
import { translate } from "../shell/localization";
import { captureEvent } from "../shell/pageAnalytics";
import type { ProcessingStatus } from "./processingStatus";
import { ResponseModeSlider } from "./ResponseModeSlider";
import "./ai.css";
import { type ResponseConfig, type ResponseMode, exactMode, nearestMode, sameConfig } from "./responseModes";
import { ClippingTracker, type GuidanceResult, ResponseGuidanceTracker, widgetHeadlineKey } from "./voiceResponse";

const STATUS_POLL_MS = 1_000;
const LEVEL_POLL_MS = 500;
const t = (key: string, values?: Record<string, string>) => translate(`aiVoicesTab.widget.${key}`, values);
const modeName = (mode: ResponseMode) => translate(`aiVoicesTab.modes.${mode.key}`);

export interface VoiceResponseWidgetProps {
  config: ResponseConfig;
  active: boolean;
  hwBlockDefaults: boolean;
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  onApplyResponseMode: (config: ResponseConfig) => void;
  onConfigureLatency: () => void;
  onConfigureOutput: () => void;
}

export function VoiceResponseWidget({ config, active, hwBlockDefaults, invoke, onApplyResponseMode, onConfigureLatency, onConfigureOutput }: VoiceResponseWidgetProps) {
  const tracker = useMemo(() => new ResponseGuidanceTracker(), []);
  const clippingTracker = useMemo(() => new ClippingTracker(), []);
  const [result, setResult] = useState<GuidanceResult>(tracker.result);
  const [clipping, setClipping] = useState(false);
  const [previous, setPrevious] = useState<ResponseConfig | null>(null);
  const configRef = useRef(config);
  configRef.current = config;
  const shownKeys = useRef(new Set<string>());
  const current = exactMode(config);

  useEffect(() => {
    if (!active) {
      setResult(tracker.offer({}, Date.now(), null));
      return undefined;
    }
    let live = true;
    const read = () =>
      invoke("get_daze_ai_processing_status").then(
        (status) => live && setResult(tracker.offer((status ?? {}) as ProcessingStatus, Date.now(), exactMode(configRef.current))),
        () => undefined,
      );
    const level = () =>
      invoke("get_output_level").then(
        (reading) => live && setClipping(clippingTracker.offer((reading as { clipping?: unknown } | null)?.clipping === true)),
        () => undefined,
      );
    void read();
    const statusTimer = setInterval(() => void read(), STATUS_POLL_MS);
    const levelTimer = setInterval(() => void level(), LEVEL_POLL_MS);
    return () => {
      live = false;
      clearInterval(statusTimer);
      clearInterval(levelTimer);
    };
  }, [active, invoke, tracker, clippingTracker]);

  const recommended = result.recommendation;
  useEffect(() => {
    if (!recommended || !result.reason) return;
    const key = `${current?.id ?? "custom"}|${recommended.id}|${result.reason}`;
    if (shownKeys.current.has(key)) return;
    shownKeys.current.add(key);
    captureEvent("voice_response_guidance", { action: "shown", current_mode: current?.id ?? "custom", recommended_mode: recommended.id, reason: result.reason });
  }, [recommended, result.reason, current]);

  const apply = (next: ResponseConfig, action: "manual" | "recommendation" | "restore") => {
    if (sameConfig(next, config)) return;
    setPrevious(action === "restore" ? null : config);
    captureEvent("voice_response_guidance", {
      action,
      current_mode: current?.id ?? "custom",
      recommended_mode: (exactMode(next) ?? nearestMode(next)).id,
      reason: result.reason,
    });
    onApplyResponseMode(next);
  };

  const headline = t(widgetHeadlineKey(result).replace("aiVoicesTab.widget.", ""), { blocks: String(result.blocks) });
  const recovery =
    clipping || (result.reason !== null && result.reason !== "available_headroom")
      ? clipping
        ? { title: t("clippingTitle"), text: t("clippingText") }
        : {
            title: null,
            text:
              result.reason === "playback_starvation" && result.path === "monitor"
                ? t("recoveryMonitor")
                : result.reason === "playback_starvation" && result.path === "primary"
                  ? t("recoveryPrimary")
                  : recommended
                    ? t("recoveryRecommended")
                    : t("recoverySmoothest"),
          }
      : null;
  return (
    <section className="voice-response-widget" aria-label={t("label")}>
      <ResponseModeSlider
        id="voice-response-mode"
        config={config}
        hwBlockDefaults={hwBlockDefaults}
        onApply={(next) => apply(next, "manual")}
      />
      <p className={`voice-response-status voice-response-status--${result.guidance}`} role="status">
        <span className="voice-response-icon" aria-hidden="true" />
        {headline}
      </p>
      <div className="voice-response-actions">
        {recommended ? (
          <button type="button" className="btn btn-sm btn-primary" onClick={() => apply({ blockSize: recommended.blockSize, extraSamples: recommended.extraSamples, crossfadeSize: recommended.crossfadeSize }, "recommendation")}>
            {translate("aiVoicesTab.processing.tryMode", { mode: modeName(recommended) })}
          </button>
        ) : null}
        {previous ? (
          <button type="button" className="btn btn-sm" title={t("restorePrevious")} onClick={() => apply(previous, "restore")}>
            {t("restorePrevious")}
          </button>
        ) : null}
        <button type="button" className="btn btn-sm" onClick={onConfigureLatency}>
          {t("advanced")}
        </button>
      </div>
      {recovery ? (
        <div className="alert alert--warning voice-response-recovery">
          {recovery.title ? <strong>{recovery.title}</strong> : null}
          <p>{recovery.text}</p>
          {clipping ? (
            <button type="button" className="btn btn-sm" onClick={onConfigureOutput}>
              {t("fixVolume")}
            </button>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
