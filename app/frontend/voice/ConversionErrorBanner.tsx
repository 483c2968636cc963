import { useState } from "react";
import { translate } from "../shell/localization";
import { type BannerState, bannerBody } from "./conversionBanner";
import type { LiveVoice } from "./liveVoice";

const COPIED_MS = 3_000;

export function ConversionErrorBanner({ voice, banner, onDismiss }: { voice: LiveVoice; banner: BannerState; onDismiss: () => void }) {
  const [copied, setCopied] = useState(false);
  const event = banner.event;
  if (!event || banner.dismissed) return null;
  const copyReport = async () => {
    try {
      const diagnostics = await voice.call<Record<string, unknown>>("collect_diagnostics");
      const report = { timestamp: new Date().toISOString(), failureCode: event.failureCode, consecutiveErrors: event.consecutiveErrors, ...diagnostics };
      await navigator.clipboard.writeText(JSON.stringify(report, null, 2));
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      voice.showError(error);
    }
  };
  return (
    <section className="conversion-banner" role="alert">
      <div className="conversion-banner-body">
        <strong>{translate(event.suggestCpuMode ? "conversionError.titleKeepsFailing" : "conversionError.titleInterrupted")}</strong>
        <p>{bannerBody(event, (key, values) => translate(key, values))}</p>
        {event.suggestCpuMode ? <p className="hint">{translate("conversionError.cpuNote")}</p> : null}
        <div className="guide-actions">
          {event.suggestCpuMode ? (
            <button type="button" className="btn btn-sm btn-primary" onClick={() => void voice.switchToCpu()}>
              {translate("conversionError.switchToCpu")}
            </button>
          ) : null}
          <button type="button" className="btn btn-sm" onClick={() => void copyReport()}>
            {translate(copied ? "conversionError.copied" : "conversionError.copyReport")}
          </button>
        </div>
      </div>
      <button type="button" className="mic-warning-close" aria-label={translate("conversionError.dismiss")} onClick={onDismiss}>
        ×
      </button>
    </section>
  );
}
