// The live AI processing figures while the AI tab is open: a headline, guidance with a mode to
// try, the processing time against its window, and the estimated delay of each output path.

import { useEffect, useMemo, useState } from "react";
import { translateGiven } from "../locales/givenTexts";
import { translate } from "../shell/localization";
import { Card } from "../settings/AudioTab";
import type { LiveVoice } from "../voice/liveVoice";
import { useLiveVoice } from "../voice/useLiveVoice";
import type { AiRoot } from "./aiRoot";
import { type DelayEstimate, type ProcessingStatus, FreshnessTracker, cardGuidance, comparePaths, estimateBadgeKey, headlineKey } from "./processingStatus";
import { configOf } from "./responseModes";

const POLL_MS = 500;
const t = (key: string, values?: Record<string, string>) => translate(`aiVoicesTab.processing.${key}`, values);
const ms = (value: number | undefined) => (typeof value === "number" && Number.isFinite(value) ? `${Math.round(value)} ms` : "—");

function PathLine({ label, estimate }: { label: string; estimate: DelayEstimate }) {
  return (
    <div className="delay-line">
      <span>{label}</span>
      <small className="hint">
        {t("pathLine", {
          minimum: String(Math.round(estimate.minimumMs)),
          maximum: String(Math.round(estimate.maximumMs)),
          coverage: String(Math.round(estimate.coverage * 100)),
          blocks: String(estimate.measuredBlocks),
        })}
      </small>
      <strong>{ms(estimate.typicalMs)}</strong>
    </div>
  );
}

export function DazeProcessingCard({ voice, ai, onOpenAudioTab }: { voice: LiveVoice; ai: AiRoot; onOpenAudioTab: () => void }) {
  const state = useLiveVoice(voice);
  const [status, setStatus] = useState<ProcessingStatus | null>(null);
  const [fresh, setFresh] = useState(false);
  const tracker = useMemo(() => new FreshnessTracker(), []);
  useEffect(() => {
    let live = true;
    const read = () =>
      voice.call<ProcessingStatus>("get_daze_ai_processing_status").then(
        (next) => {
          if (!live || !next) return;
          setFresh(tracker.isFresh(next, Date.now()));
          setStatus(next);
        },
        () => undefined,
      );
    void read();
    const timer = setInterval(() => void read(), POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [voice, tracker]);
  const guidance = cardGuidance(status, fresh);
  const backend = status?.activeBackend
    ? status.activationMode === "hybrid_cpu_content_vec"
      ? t("hybrid", { backend: status.activeBackend })
      : translateGiven("aiVoicesTab.gpu.noModelLoaded", status.activeBackend)
    : translate("aiVoicesTab.gpu.noModelLoaded");
  const window = status?.chunkWindowMs ?? 0;
  const headroom = status?.processingHeadroomMs;
  const primary = fresh ? status?.primaryEstimatedDelay ?? null : null;
  const monitor = fresh ? status?.monitorEstimatedDelay ?? null : null;
  const shown = primary ?? monitor;
  const comparison = comparePaths(primary, monitor);
  const badge = shown ? estimateBadgeKey(shown) : null;
  return (
    <Card title={t("title")} description={t("hint")}>
      <div className="processing-summary" data-testid="daze-processing">
        <strong>{translate(headlineKey(status, fresh))}</strong>
        <span>{backend}</span>
        <span>{ms(status?.smoothedProcessingMs)}</span>
      </div>
      <div className="processing-guidance">
        {guidance.titleKey ? <strong>{translate(guidance.titleKey)}</strong> : null}
        <p className="hint">{translate(guidance.textKey, guidance.values)}</p>
        {guidance.offer ? (
          <button type="button" className="btn btn-sm" onClick={() => guidance.offer && void ai.changeResponse(configOf(guidance.offer))}>
            {t("tryMode", { mode: translate(`aiVoicesTab.modes.${guidance.offer.key}`) })}
          </button>
        ) : null}
      </div>
      {status ? (
        <dl className="processing-metrics">
          <dt>{t("last")}</dt>
          <dd>{ms(status.lastProcessingMs)}</dd>
          <dt>{t("chunk")}</dt>
          <dd>{ms(status.chunkWindowMs)}</dd>
          <dt>{t("headroom")}</dt>
          <dd>{typeof headroom === "number" ? `${headroom >= 0 ? "+" : ""}${Math.round(headroom)} ms` : "—"}</dd>
        </dl>
      ) : null}
      {status ? (
        <p className="hint">
          {t("caption", {
            blocks: String(status.completedBlocks ?? 0),
            late: String(status.deadlineMissCount ?? 0),
            rate: String(Math.round((status.deadlineMissRate ?? 0) * 100)),
            load: String(window > 0 ? Math.round(((status.smoothedProcessingMs ?? 0) / window) * 100) : 0),
          })}
        </p>
      ) : null}
      {shown && badge ? (
        <div className="delay-estimate">
          <strong>{t("delayTitle")}</strong>
          <span className="badge">
            {badge === "good" ? t("estimateGood", { route: t(primary ? "routeVirtual" : "routeMonitor") }) : t(badge === "missing" ? "estimateMissing" : "estimateKeepSpeaking")}
          </span>
          {comparison === "monitor_slower" ? (
            <div className="alert">
              <strong>{t("monitorSlowerTitle")}</strong>
              <p>{t("monitorSlowerText")}</p>
              {state.monitorRequested ? (
                <button type="button" className="btn btn-sm" onClick={() => void voice.setMonitor(state.monitorDevice, false)}>
                  {t("turnOffMonitor")}
                </button>
              ) : null}
            </div>
          ) : comparison === "primary_slower" ? (
            <div className="alert">
              <strong>{t("primarySlowerTitle")}</strong>
              <p>{t("primarySlowerText")}</p>
              <button type="button" className="btn btn-sm" onClick={onOpenAudioTab}>
                {t("openAudioSetup")}
              </button>
            </div>
          ) : (
            <>
              {primary ? <PathLine label={t("routeVirtual")} estimate={primary} /> : null}
              {monitor ? <PathLine label={t("routeMonitor")} estimate={monitor} /> : null}
            </>
          )}
        </div>
      ) : null}
    </Card>
  );
}
