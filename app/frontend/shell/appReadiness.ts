// The page's question whether the program is ready for live voice use: the required models that
// ship with it, and a virtual cable that other programs can hear. Asked once the window shows;
// what is missing goes to the log, where a support bundle carries it.

export interface AppReadiness {
  modelsReady: boolean;
  missingModels: string[];
  virtualCableInstalled: boolean;
  virtualCableDownloadUrl: string;
}

type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

export async function checkAppReadiness(invoke: Invoke, log: (message: string, detail?: unknown) => void): Promise<AppReadiness | null> {
  try {
    const report = (await invoke("check_app_readiness")) as AppReadiness;
    if (!report.modelsReady) log("Required voice models are missing:", report.missingModels.join(", "));
    if (!report.virtualCableInstalled) log("No virtual audio cable was found.");
    return report;
  } catch (error) {
    log("Could not check whether Kivo is ready:", error);
    return null;
  }
}
