// Importing one catalogue voice: download and prepare on the native side, convert in a worker,
// then save under the chosen name.

import { useEffect, useMemo, useRef, useState } from "react";
import { translate } from "../shell/localization";
import { useNativeEvent } from "../shell/nativeClient";
import { captureEvent } from "../shell/pageAnalytics";
import { type CatalogItem, CatalogImport, type ImportStage, type Invoke, QUERY_LIMIT, type WorkerLike } from "./catalog";
import "./catalog.css";

const t = (key: string, values?: Record<string, string>) => translate(`catalog.importDialog.${key}`, values);

// The revision of the checkpoint converter, handed in by the build (the native side checks it).
declare const __KIVO_CONVERTER_REVISION__: string;
const CONVERTER_REVISION = typeof __KIVO_CONVERTER_REVISION__ === "string" ? __KIVO_CONVERTER_REVISION__ : "";

function makeConverterWorker(): WorkerLike {
  return new Worker(new URL("../converter/converter.worker.ts", import.meta.url), { type: "module", name: "vocarium-rvc-converter" }) as unknown as WorkerLike;
}

export default function CatalogImportDialog({
  item,
  invoke,
  onClose,
  onSaved,
  onError,
}: {
  item: CatalogItem;
  invoke: Invoke;
  onClose: () => void;
  onSaved: (voice: unknown) => void;
  onError: (text: string) => void;
}) {
  const [name, setName] = useState(item.suggestedName);
  const [stage, setStage] = useState<ImportStage>("review");
  const [percent, setPercent] = useState(0);
  const mounted = useRef(true);
  const job = useMemo(
    () =>
      new CatalogImport(
        {
          invoke,
          makeWorker: makeConverterWorker,
          converterRevision: CONVERTER_REVISION,
          capture: captureEvent,
          onStage: (next, value) => {
            if (!mounted.current) return;
            setStage(next);
            setPercent(value);
          },
          newJobId: () => crypto.randomUUID(),
          now: () => Date.now(),
        },
        item,
      ),
    [invoke, item],
  );
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      job.close();
    };
  }, [job]);
  useNativeEvent<{ jobId?: string; percent?: number }>("vocarium-import-progress", ({ payload }) => job.progress(payload));

  const busy = stage === "preparing" || stage === "converting" || stage === "saving";
  const close = () => {
    if (stage === "saving") return;
    job.close();
    onClose();
  };
  const prepare = async () => {
    if (!name.trim()) {
      onError(translate("catalog.importErrors.name"));
      return;
    }
    const failed = await job.prepare();
    if (failed && mounted.current) onError(translate(failed));
  };
  const save = async () => {
    const result = await job.save(name);
    if ("voice" in result) onSaved(result.voice);
    else onError(translate(result.error));
  };

  return (
    <div className="library-modal-backdrop">
      <button type="button" className="library-modal-scrim" aria-label={t("close")} disabled={stage === "saving"} onClick={close} />
      <div className="library-modal" role="dialog" aria-modal="true" aria-labelledby="catalog-import-title">
        <header className="library-modal-head">
          <div>
            <small>{t("eyebrow")}</small>
            <h3 id="catalog-import-title">{t("title")}</h3>
          </div>
          <button type="button" className="icon-button" aria-label={t("close")} disabled={stage === "saving"} onClick={close}>
            ×
          </button>
        </header>
        <p>
          <strong>{item.suggestedName}</strong> · {translate("catalog.byCreator", { creator: item.creator?.name ?? "" })} ·{" "}
          {item.framework?.version === "v2" ? "RVC v2" : "RVC"}
        </p>
        <label className="field">
          <span>{t("nameLabel")}</span>
          <input value={name} maxLength={QUERY_LIMIT} disabled={busy} onChange={(event) => setName(event.target.value)} />
          <small className="hint">{t("nameHint")}</small>
        </label>
        {stage !== "review" ? (
          <div role="status" className="catalog-import-progress">
            {stage === "ready" ? <span aria-hidden="true">✓</span> : <span className="spinner" aria-hidden="true" />}
            <span>{t(`stages.${stage}`)}</span>
            {stage === "preparing" && percent > 0 ? <span>{`${Math.round(percent)}%`}</span> : null}
            <span className="library-progress-bar" style={{ width: `${stage === "ready" || stage === "saving" ? 100 : percent}%` }} />
          </div>
        ) : null}
        <p className="hint">{t("directDownload")}</p>
        <footer className="library-modal-actions">
          <button type="button" className="btn btn-sm" disabled={stage === "saving"} onClick={close}>
            {t("cancel")}
          </button>
          {stage === "ready" || stage === "saving" ? (
            <button type="button" className="btn btn-primary btn-sm" disabled={stage === "saving"} onClick={() => void save()}>
              {stage === "saving" ? <span className="spinner" aria-hidden="true" /> : null}
              {t("save")}
            </button>
          ) : (
            <button type="button" className="btn btn-primary btn-sm" disabled={busy} onClick={() => void prepare()}>
              {busy ? <span className="spinner" aria-hidden="true" /> : null}
              {t("prepare")}
            </button>
          )}
        </footer>
      </div>
    </div>
  );
}
