// The optional NVIDIA runtime package: its state, the running operation with its progress, and
// the one action at a time the user may start (install, continue, retry, remove, restart).

import { useCallback, useEffect, useRef, useState } from "react";
import { translate } from "../shell/localization";
import { invokeCommand, isNativeHost, useNativeEvent } from "../shell/nativeClient";
import { Card } from "../settings/AudioTab";
import type { LiveVoice } from "../voice/liveVoice";
import {
  type RuntimeButton,
  type RuntimeFailure,
  type RuntimeStatus,
  isRuntimeCardShown,
  parseRuntimeFailure,
  percentOf,
  runtimeView,
  stageTextKey,
} from "./nvidiaRuntime";

interface DownloadProgress {
  stage?: string;
  downloadedBytes?: number;
  totalBytes?: number;
  percent?: number;
}

const t = (key: string, values?: Record<string, string>) => translate(`aiVoicesTab.nvidia.${key}`, values);

export function NvidiaRuntimeCard({ voice, onShowVoices }: { voice: LiveVoice; onShowVoices: () => void }) {
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [readFailed, setReadFailed] = useState(false);
  const [failure, setFailure] = useState<RuntimeFailure | null>(null);
  const [action, setAction] = useState<RuntimeButton | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [download, setDownload] = useState<DownloadProgress | null>(null);
  const [preparation, setPreparation] = useState<string | null>(null);
  const running = useRef(false);

  const readStatus = useCallback(async () => {
    try {
      const read = await voice.call<RuntimeStatus>("get_optional_runtime_distribution_status");
      setStatus(read ?? null);
      setReadFailed(false);
    } catch (error) {
      setReadFailed(true);
      setFailure((old) => old ?? parseRuntimeFailure(error));
    }
  }, [voice]);

  useEffect(() => {
    void readStatus();
  }, [readStatus]);
  useNativeEvent<{ active?: unknown; attempt?: { status?: string } }>("backend-activation-changed", ({ payload }) => {
    if (payload?.active && payload.attempt?.status === "idle") void readStatus();
  });
  useNativeEvent<DownloadProgress>("optional-runtime-download-progress", ({ payload }) => {
    setDownload(payload ?? null);
    setPreparation(null);
  });
  useNativeEvent<{ stage?: string }>("optional-runtime-preparation-progress", ({ payload }) => {
    setPreparation(payload?.stage ?? null);
    setDownload(null);
  });

  const run = async (button: RuntimeButton, steps: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setAction(button);
    setFailure(null);
    try {
      await steps();
    } catch (error) {
      setFailure(parseRuntimeFailure(error));
    } finally {
      running.current = false;
      setAction(null);
      setCancelling(false);
      setDownload(null);
      setPreparation(null);
      await readStatus();
    }
  };

  const actions: Record<RuntimeButton, () => void> = {
    install: () =>
      void run("install", async () => {
        await voice.call("install_optional_runtime");
        await voice.call("prepare_optional_runtime");
      }),
    continue: () => void run("continue", async () => void (await voice.call("prepare_optional_runtime"))),
    tryAgain: () =>
      void run("tryAgain", async () => {
        const answer = await voice.call<{ preparationRequired?: boolean }>("retry_optional_runtime");
        if (answer?.preparationRequired) await voice.call("prepare_optional_runtime");
      }),
    remove: () => void run("remove", async () => void (await voice.call("remove_optional_runtime"))),
    restart: () =>
      void run("restart", async () => {
        await voice.call("mark_restart_launch");
        if (isNativeHost()) await invokeCommand("plugin:process|restart");
      }),
    goToVoices: onShowVoices,
    reread: () => void run("reread", readStatus),
  };

  const cancel = async () => {
    setCancelling(true);
    try {
      await voice.call<boolean>("cancel_optional_runtime_operation");
    } catch (error) {
      setFailure(parseRuntimeFailure(error));
      setCancelling(false);
    }
  };

  if (!isRuntimeCardShown(status, readFailed)) return null;
  const busy = action !== null && action !== "reread" ? true : status?.inProgress === true;
  const stage = download?.stage ?? preparation ?? status?.stage ?? null;
  const archive = download?.stage === "archive" || stage === "downloading_archive";
  const percent = percentOf(download?.percent);
  const view = runtimeView(status, failure);
  const labels: Record<RuntimeButton, string> = {
    install: "install",
    goToVoices: "goToVoices",
    continue: "continueSetup",
    tryAgain: "tryAgain",
    restart: "restart",
    remove: "remove",
    reread: "tryAgain",
  };
  return (
    <Card title={t("title")} description={t("description")}>
      <span className="badge badge--experimental nvidia-experimental">{t("experimental")}</span>
      {busy ? (
        <div className="nvidia-progress" role="status">
          <span className="spinner" aria-hidden="true" />
          <span>{translate(stageTextKey(stage))}</span>
          {archive ? (
            <>
              <span>{`${Math.round(percent)}%`}</span>
              <div className="progress-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
                <div style={{ width: `${percent}%` }} />
              </div>
            </>
          ) : null}
          <button type="button" className="btn btn-sm" disabled={cancelling} onClick={() => void cancel()}>
            {t(cancelling ? "cancelling" : "cancel")}
          </button>
        </div>
      ) : (
        <>
          {view.messages.map((key) => (
            <p key={key} className="hint nvidia-message">
              {translate(key)}
            </p>
          ))}
          <div className="nvidia-actions">
            {view.buttons.map((button) => (
              <button key={button} type="button" className={`btn btn-sm${button === "remove" ? " btn-danger" : ""}`} onClick={actions[button]}>
                {t(labels[button])}
              </button>
            ))}
          </div>
        </>
      )}
      <footer className="nvidia-footer hint">
        <span>{t("footer")}</span>
        {status?.installedPackageVersion ? <span>{`v${status.installedPackageVersion}`}</span> : null}
      </footer>
    </Card>
  );
}
