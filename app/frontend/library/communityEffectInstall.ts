// The community effect install: a request (from a deep link or the web site) names one exact
// community revision; the native side checks it and opens an install session; the user names
// the effect and confirms, or closes, which releases the session. One request is handled at a
// time; the same revision twice is ignored; native error texts are never shown.

export interface EffectOpenRequest {
  catalogueId: string;
  revision: string | number;
}

export interface InstallPresentation {
  title?: string | null;
  creatorHandle?: string | null;
  effectCount?: number | null;
  minimumAppVersion?: string | null;
}

export interface InstallPreparation {
  catalogueId: string;
  revision: string | number;
  state: string;
  reasonCode?: string | null;
  canConfirm: boolean;
  installSessionId: string | null;
  suggestedName?: string | null;
  localRevision?: string | number | null;
  presentation?: InstallPresentation | null;
}

export interface InstallState {
  request: EffectOpenRequest | null;
  preparation: InstallPreparation | null;
  checking: boolean;
  failed: boolean;
  name: string;
  installed: { id: string; name: string } | null;
}

export const EMPTY_INSTALL: InstallState = { request: null, preparation: null, checking: false, failed: false, name: "", installed: null };
export const EFFECT_NAME_LIMIT = 80;

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

function requestKey(request: EffectOpenRequest): string {
  return `${request.catalogueId}:${request.revision}`;
}

export function isOpenRequest(value: unknown): value is EffectOpenRequest {
  const record = value as Partial<EffectOpenRequest> | null;
  return (
    !!record &&
    typeof record.catalogueId === "string" &&
    record.catalogueId !== "" &&
    (typeof record.revision === "string" || typeof record.revision === "number")
  );
}

export class CommunityEffectInstall {
  private current: InstallState = EMPTY_INSTALL;
  private key: string | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly invoke: Invoke,
    private readonly onInstalled: () => void = () => {},
  ) {}

  get state(): InstallState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(patch: Partial<InstallState>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener();
  }

  // Picks up a request that arrived before the window listened.
  async takePending(): Promise<void> {
    try {
      const pending = await this.invoke("take_pending_community_effect_open");
      if (isOpenRequest(pending)) await this.handle(pending);
    } catch {
      // nothing waiting
    }
  }

  async handle(request: EffectOpenRequest): Promise<void> {
    const key = requestKey(request);
    if (key === this.key) return;
    this.key = key;
    this.current = { ...EMPTY_INSTALL };
    this.update({ request, checking: true });
    try {
      const preparation = (await this.invoke("prepare_community_dsp_preset_install", {
        catalogueId: request.catalogueId,
        revision: request.revision,
      })) as InstallPreparation;
      if (this.key !== key) return;
      this.update({
        preparation,
        checking: false,
        name: (preparation?.suggestedName || preparation?.presentation?.title || "").slice(0, EFFECT_NAME_LIMIT),
      });
    } catch {
      if (this.key === key) this.update({ checking: false, failed: true });
    }
  }

  setName(name: string): void {
    this.update({ name: name.slice(0, EFFECT_NAME_LIMIT) });
  }

  canConfirm(): boolean {
    const preparation = this.current.preparation;
    return !!preparation?.canConfirm && !!preparation.installSessionId && this.current.name.trim() !== "";
  }

  async confirm(): Promise<void> {
    const preparation = this.current.preparation;
    if (!preparation || !this.canConfirm() || this.current.checking) return;
    this.update({ checking: true, failed: false });
    try {
      const reply = (await this.invoke("confirm_community_dsp_preset_install", {
        installSessionId: preparation.installSessionId,
        proposedName: this.current.name.trim(),
      })) as { installed?: { id?: unknown; name?: unknown } } | null;
      const installed = reply?.installed;
      this.update({
        checking: false,
        installed: { id: String(installed?.id ?? ""), name: String(installed?.name ?? this.current.name.trim()) },
        preparation: { ...preparation, state: "installed", canConfirm: false, installSessionId: null },
      });
      this.onInstalled();
    } catch {
      this.update({ checking: false, failed: true });
    }
  }

  async tryAgain(): Promise<void> {
    const request = this.current.request;
    if (!request || this.current.checking) return;
    this.key = null;
    await this.handle(request);
  }

  // Closes the dialog; a session that could still be confirmed is released.
  close(): void {
    const preparation = this.current.preparation;
    if (preparation?.canConfirm && preparation.installSessionId) {
      this.invoke("cancel_community_dsp_preset_install", { installSessionId: preparation.installSessionId }).catch(() => undefined);
    }
    this.key = null;
    this.current = { ...EMPTY_INSTALL };
    this.update({});
  }
}

const STATE_KEYS: Record<string, string> = {
  release_not_ready: "releaseNotReady",
  ready_create: "readyCreate",
  ready_update: "readyUpdate",
  already_installed: "alreadyInstalled",
  local_newer: "localNewer",
  content_conflict: "contentConflict",
  restore_required: "restoreRequired",
  incompatible_version: "incompatibleVersion",
  unsupported_effect: "unsupportedEffect",
  suspended: "suspended",
  not_found: "notFound",
  offline: "offline",
  hash_mismatch: "hashMismatch",
  invalid_artifact: "invalidArtifact",
  cancelled: "cancelled",
  installed: "installed",
};

const TONES: Record<string, "neutral" | "success" | "warning"> = {
  already_installed: "success",
  installed: "success",
  content_conflict: "warning",
  unsupported_effect: "warning",
  suspended: "warning",
  not_found: "warning",
  offline: "warning",
  hash_mismatch: "warning",
  invalid_artifact: "warning",
};

export interface InstallView {
  titleKey: string;
  bodyKey: string;
  values: Record<string, string>;
  tone: "neutral" | "success" | "warning" | "checking";
  footer: "confirm" | "installed" | "retry" | "close";
}

// What the dialog shows; `thisEffect` is the translated fallback effect name.
export function installView(state: InstallState, thisEffect: string): InstallView {
  const prefix = "communityEffectInstall.";
  const preparation = state.preparation;
  const effect = preparation?.presentation?.title || thisEffect;
  const values: Record<string, string> = { effect };
  let footer: InstallView["footer"] = "close";
  if (state.installed) footer = "installed";
  else if (state.failed || preparation?.state === "offline") footer = "retry";
  else if (preparation?.canConfirm) footer = "confirm";
  if (state.checking) return { titleKey: `${prefix}checkingTitle`, bodyKey: `${prefix}checkingBody`, values, tone: "checking", footer };
  if (state.failed) return { titleKey: `${prefix}checkFailedTitle`, bodyKey: `${prefix}checkFailedBody`, values, tone: "warning", footer };
  const stateKey = preparation ? STATE_KEYS[preparation.state] : undefined;
  if (!preparation || !stateKey) return { titleKey: `${prefix}title`, bodyKey: `${prefix}checkingBody`, values, tone: "neutral", footer };
  let bodyKey = `${prefix}states.${stateKey}.body`;
  const minimum = preparation.presentation?.minimumAppVersion;
  if (preparation.state === "incompatible_version" && minimum) {
    bodyKey = `${prefix}states.${stateKey}.versionedBody`;
    values.version = minimum;
  }
  return { titleKey: `${prefix}states.${stateKey}.title`, bodyKey, values, tone: TONES[preparation.state] ?? "neutral", footer };
}
