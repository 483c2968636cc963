// The optional NVIDIA runtime card: when it shows, what it says in each state and which buttons it
// offers. Pure; the card component runs the commands.

export type RuntimeState =
  | "absent"
  | "downloading"
  | "verifying"
  | "installed_unverified"
  | "provider_ready"
  | "model_ready"
  | "pending_activation"
  | "active"
  | "quarantined"
  | "pending_removal";

export interface RuntimeStatus {
  state: RuntimeState | string;
  operation?: string | null;
  stage?: string | null;
  inProgress?: boolean;
  available?: boolean;
  backendCompiled?: boolean;
  nvidiaAdapterDetected?: boolean;
  installedPackageVersion?: string | null;
  restartRequired?: boolean;
  runtimeActive?: boolean;
  runtimeSelected?: boolean;
  runtimeRejectionCode?: string | null;
  failureCode?: string | null;
  detailCode?: string | null;
  assetsReady?: boolean;
}

export interface RuntimeFailure {
  code: string;
  detailCode: string | null;
  retryable: boolean;
}

const UNEXPECTED: RuntimeFailure = { code: "UNEXPECTED_ERROR", detailCode: null, retryable: true };

function failureFromObject(value: unknown): RuntimeFailure | null {
  if (!value || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  if (typeof record.code !== "string" || record.code === "") return null;
  return {
    code: record.code,
    detailCode: typeof record.detailCode === "string" ? record.detailCode : null,
    retryable: typeof record.retryable === "boolean" ? record.retryable : true,
  };
}

// A command failure: the object itself, or its JSON text (also inside an Error's message).
export function parseRuntimeFailure(error: unknown): RuntimeFailure {
  const direct = failureFromObject(error);
  if (direct) return direct;
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : null;
  if (text === null) return UNEXPECTED;
  try {
    return failureFromObject(JSON.parse(text)) ?? UNEXPECTED;
  } catch {
    return UNEXPECTED;
  }
}

// Shown when the status could not be read, or it reports an NVIDIA adapter or a package.
export function isRuntimeCardShown(status: RuntimeStatus | null, readFailed: boolean): boolean {
  if (readFailed) return true;
  if (!status) return false;
  return status.nvidiaAdapterDetected === true || status.state !== "absent";
}

const STAGE_TEXTS: Record<string, string> = {
  downloading_manifest: "stageManifest",
  manifest: "stageManifest",
  downloading_archive: "stageArchive",
  archive: "stageArchive",
  installing: "stageInstalling",
  resolving_device: "stageResolvingDevice",
  provider_preflight: "stageProviderPreflight",
  model_preflight: "stageModelPreflight",
  preparing_restart: "stagePreparingRestart",
  verifying_repair: "stageVerifyingRepair",
  scheduling_removal: "stageSchedulingRemoval",
};

export function stageTextKey(stage: string | null | undefined): string {
  return `aiVoicesTab.nvidia.${STAGE_TEXTS[stage ?? ""] ?? "stageOther"}`;
}

const FAILURE_TEXTS: Record<string, string> = {
  CUDA_ADAPTER_NOT_FOUND: "failureAdapterNotFound",
  DEVICE_UNAVAILABLE: "failureDevice",
  DEVICE_EVIDENCE_FAILED: "failureDevice",
  NETWORK_UNAVAILABLE: "failureNetwork",
  DOWNLOAD_UNAVAILABLE: "failureDownloadUnavailable",
  DOWNLOAD_REJECTED: "failureRejected",
  PACKAGE_VERIFICATION_FAILED: "failureRejected",
  PROVIDER_PREFLIGHT_FAILED: "failureProvider",
  MODEL_PREFLIGHT_FAILED: "failureModel",
  ACTIVATION_FAILED: "failureActivation",
  STORAGE_FAILURE: "failureStorage",
  STATE_COMMIT_FAILED: "failureStorage",
  CANCELLED: "failureCancelled",
};

export function failureTextKey(code: string | null | undefined): string {
  return `aiVoicesTab.nvidia.${FAILURE_TEXTS[code ?? ""] ?? "failureOther"}`;
}

const REJECTION_TEXTS: Record<string, string> = {
  DEVICE_IDENTITY_CHANGED: "rejectionIdentity",
  PACKAGE_REJECTED: "rejectionPackage",
  STATE_INVALID: "rejectionState",
};

export type RuntimeButton = "install" | "goToVoices" | "continue" | "tryAgain" | "restart" | "remove" | "reread";

export interface RuntimeView {
  // Catalogue keys of the sentences shown, in order.
  messages: string[];
  buttons: RuntimeButton[];
}

function failureCodeOf(failure: RuntimeFailure | null, status: RuntimeStatus | null): string | null {
  if (failure) return failure.detailCode ?? failure.code;
  return status?.detailCode ?? status?.failureCode ?? null;
}

// What the idle card says and offers. `failure` is the last failed action of this card.
export function runtimeView(status: RuntimeStatus | null, failure: RuntimeFailure | null): RuntimeView {
  const key = (name: string) => `aiVoicesTab.nvidia.${name}`;
  if (!status) {
    return failure ? { messages: [failureTextKey(failureCodeOf(failure, null))], buttons: ["reread"] } : { messages: [], buttons: [] };
  }
  const messages: string[] = [];
  const state = status.state;
  const compiled = status.backendCompiled === true;
  const detail = status.detailCode ?? failure?.detailCode ?? null;
  const assetsMissing =
    state === "provider_ready" &&
    (status.assetsReady === false || detail === "MODEL_ASSETS_UNAVAILABLE" || detail === "MODEL_ASSETS_REJECTED");
  const unusable = !compiled && state !== "absent";
  if (unusable) messages.push(key("buildCannotUse"));
  else if (!compiled && state === "absent") messages.push(key("notIncluded"));
  else if (status.nvidiaAdapterDetected && !status.available && state === "absent") messages.push(failureTextKey("DOWNLOAD_UNAVAILABLE"));
  if (status.runtimeRejectionCode && !status.runtimeSelected) {
    messages.push(key(REJECTION_TEXTS[status.runtimeRejectionCode] ?? "rejectionOther"));
  }
  if (state === "active" && status.runtimeActive) messages.push(key("active"));
  else if (state === "active" && status.runtimeSelected) messages.push(key("readyLoadVoice"));
  else if (state === "pending_activation" && status.runtimeSelected) messages.push(key("pendingActivation"));
  if (assetsMissing) {
    messages.push(key("notActiveYet"));
    messages.push(key(detail === "MODEL_ASSETS_REJECTED" ? "assetsRejected" : "assetsMissing"));
  }
  if (status.restartRequired) {
    messages.push(key(state === "pending_removal" ? "restartToRemove" : "restartToActivate"));
  } else if (failure || state === "quarantined") {
    messages.push(failureTextKey(failureCodeOf(failure, status)));
  }

  const buttons: RuntimeButton[] = [];
  if (status.restartRequired) return { messages, buttons: ["restart"] };
  if (state === "absent" && compiled && status.nvidiaAdapterDetected && status.available) buttons.push("install");
  if (assetsMissing) buttons.push("goToVoices");
  else if (compiled && (state === "installed_unverified" || state === "provider_ready" || state === "model_ready")) buttons.push("continue");
  if (state === "quarantined") buttons.push("tryAgain");
  if (state !== "absent" && state !== "pending_removal") buttons.push("remove");
  return { messages, buttons };
}

export function percentOf(value: number | null | undefined): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 0;
  return Math.max(0, Math.min(100, value));
}
