// Shown when a voice failed to start on the graphics card: switch to the processor, pick another
// ready adapter, copy or save a support report, and the raw error folded away.

import { useEffect, useState } from "react";
import { translate } from "../shell/localization";
import { captureEvent } from "../shell/pageAnalytics";
import type { GpuFailure } from "./gpuFailure";
import type { Invoke } from "./voiceLibrary";

const t = (key: string, values?: Record<string, string>) => translate(`voiceLibraryPanel.gpu.${key}`, values);

interface Adapter {
  deviceId: string | number;
  name: string;
  driverVersion?: string;
  status?: string;
}

// "kivo-live-support-2026-12-18T13-30-00-000Z.json"
export function supportFileName(now: Date): string {
  return `kivo-live-support-${now.toISOString().replace(/[:.]/g, "-")}.json`;
}

export function GpuRecoveryCard({
  failure,
  invoke,
  supportLink,
  onDismiss,
  onSwitchToCpu,
  onAdapterChosen,
}: {
  failure: GpuFailure;
  invoke: Invoke;
  supportLink: string;
  onDismiss: () => void;
  onSwitchToCpu: () => Promise<void>;
  onAdapterChosen: () => void;
}) {
  const [switching, setSwitching] = useState(false);
  const [copied, setCopied] = useState(false);
  const [saved, setSaved] = useState(false);
  const [adapters, setAdapters] = useState<Adapter[]>([]);
  const [chosen, setChosen] = useState<string>("");
  const support = { failure_code: failure.code, failure_stage: failure.stage };

  useEffect(() => {
    let live = true;
    invoke<{ adapters?: Adapter[] } | Adapter[]>("probe_gpu_compatibility")
      .then((result) => {
        const list = (Array.isArray(result) ? result : (result?.adapters ?? [])).filter((adapter) => adapter.status === "provider_ready");
        if (!live) return;
        setAdapters(list);
        if (list.length > 0) setChosen(String(list[0].deviceId));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [invoke]);

  const flash = (set: (value: boolean) => void) => {
    set(true);
    setTimeout(() => set(false), 3_000);
  };

  const copyReport = async () => {
    const diagnostics = await invoke<Record<string, unknown>>("collect_diagnostics").catch(() => ({}));
    const report = {
      timestamp: new Date().toISOString(),
      failureCode: failure.code,
      failureKind: failure.kind,
      failureStage: failure.stage,
      error: failure.technicalDetails,
      ...(diagnostics ?? {}),
    };
    await navigator.clipboard.writeText(JSON.stringify(report, null, 2)).catch(() => undefined);
    captureEvent("gpu_support_action", { action: "copy_diagnostics", ...support });
    flash(setCopied);
  };

  const saveReport = async () => {
    const path = await invoke<string | null>("plugin:dialog|save", {
      options: { defaultPath: supportFileName(new Date()), filters: [{ name: "JSON", extensions: ["json"] }] },
    }).catch(() => null);
    if (!path) return;
    await invoke("export_support_bundle", { path, failureCode: failure.code, failureKind: failure.kind, failureStage: failure.stage }).catch(() => undefined);
    captureEvent("gpu_support_action", { action: "save_support_bundle", ...support });
    flash(setSaved);
  };

  return (
    <section className="gpu-recovery" role="alert">
      <header>
        <strong>{translate(failure.titleKey)}</strong>
        <button type="button" className="btn btn-sm" onClick={onDismiss}>
          {t("dismiss")}
        </button>
      </header>
      <p>{translate(failure.messageKey)}</p>
      <div className="gpu-recovery-actions">
        <button
          type="button"
          className="btn btn-primary btn-sm"
          disabled={switching}
          onClick={async () => {
            setSwitching(true);
            try {
              await onSwitchToCpu();
            } finally {
              setSwitching(false);
            }
          }}
        >
          {t(switching ? "switching" : "useCpu")}
        </button>
        <button type="button" className="btn btn-sm" onClick={() => void copyReport()}>
          {t(copied ? "copied" : "copyReport")}
        </button>
        <button type="button" className="btn btn-sm" onClick={() => void saveReport()}>
          {t(saved ? "saved" : "saveSupport")}
        </button>
        {supportLink ? (
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              captureEvent("gpu_support_action", { action: "open_support", ...support });
              void invoke("plugin:opener|open_url", { url: supportLink }).catch(() => undefined);
            }}
          >
            {t("getHelp")}
          </button>
        ) : null}
      </div>
      {adapters.length > 0 ? (
        <div className="gpu-recovery-adapters">
          <select aria-label={t("chooseAdapter")} value={chosen} onChange={(event) => setChosen(event.target.value)}>
            {adapters.map((adapter) => (
              <option key={String(adapter.deviceId)} value={String(adapter.deviceId)}>
                {adapter.driverVersion ? `${adapter.name} — driver ${adapter.driverVersion}` : adapter.name}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="btn btn-sm"
            onClick={async () => {
              const adapter = adapters.find((entry) => String(entry.deviceId) === chosen);
              if (!adapter) return;
              await invoke("set_gpu_device", { deviceId: adapter.deviceId });
              captureEvent("gpu_recovery_adapter_selected", { context: "voice_library", device_id: adapter.deviceId });
              onAdapterChosen();
            }}
          >
            {t("tryGpu")}
          </button>
        </div>
      ) : null}
      <details>
        <summary>{t("technicalDetails", { code: failure.code })}</summary>
        <pre>{failure.technicalDetails}</pre>
      </details>
    </section>
  );
}
