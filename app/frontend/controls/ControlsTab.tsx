// The settings window's Controls tab: general shortcuts, the companion connection with pairing,
// shortcuts for voices and saved voice combinations.

import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { shownErrorText } from "../shell/errors";
import { translate } from "../shell/localization";
import { invokeCommand, useNativeEvent } from "../shell/nativeClient";
import {
  type CatalogVoice,
  type ControlCatalog,
  GENERAL_SHORTCUTS,
  type Invoke,
  PERMISSION_KEYS,
  groupVoices,
  sharedControlSettings,
} from "./controlRules";
import { ShortcutButton } from "./ShortcutButton";

const nativeInvoke: Invoke = (name, args) => invokeCommand(name, args ?? {});

export interface ConnectionStatus {
  enabled: boolean;
  listening: boolean;
  clients: Array<{ id: string; name: string }>;
  pending: { id: string; name: string; scopes: string[] } | null;
}

const KIND_LABELS: Record<string, string> = { dsp: "DSP", rvc: "RVC", hyperlite: "Hyperlite" };

function GeneralCard({ invoke }: { invoke: Invoke }) {
  return (
    <section className="settings-card controls-card">
      <h3>{translate("controls.generalShortcuts")}</h3>
      <p className="settings-hint">{translate("controls.generalDescription")}</p>
      <ul className="controls-rows">
        {GENERAL_SHORTCUTS.map((row) => (
          <li key={row.key} className="controls-row">
            <span>{translate(`controls.${row.key}`)}</span>
            <ShortcutButton action={row.action} name={translate(`controls.${row.key}`)} invoke={invoke} />
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ConnectionCard({ invoke, copy }: { invoke: Invoke; copy: (text: string) => Promise<void> }) {
  const [status, setStatus] = useState<ConnectionStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [shownCode, setShownCode] = useState<string | null>(null);

  const read = useCallback(async () => {
    try {
      setStatus(await invoke<ConnectionStatus>("control_connection_status"));
    } catch (failure) {
      setError(shownErrorText(failure));
    }
  }, [invoke]);
  useEffect(() => void read(), [read]);
  useNativeEvent("control-pairing-request", () => void read());
  useNativeEvent("control-pairing-changed", () => void read());

  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(shownErrorText(failure));
    } finally {
      await read();
      setBusy(false);
    }
  };

  const enabled = status?.enabled === true;
  return (
    <section className="settings-card controls-card" aria-busy={busy}>
      <h3>{translate("controls.connection")}</h3>
      <p className="settings-hint">{translate("controls.connectionDescription")}</p>
      <label className="switch-row">
        <input
          type="checkbox"
          role="switch"
          checked={enabled}
          disabled={busy || !status}
          onChange={(event) => {
            const next = event.target.checked;
            setCopied(false);
            setShownCode(null);
            void act(async () => void (await invoke("control_set_connection_enabled", { enabled: next })));
          }}
        />
        {translate("controls.enableConnection")}
      </label>
      {enabled && status && !status.listening ? <p className="settings-hint">{translate("controls.listenerFailed")}</p> : null}
      {status?.listening ? (
        <div>
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              void act(async () => {
                const code = String(await invoke<string>("control_begin_pairing"));
                setShownCode(null);
                try {
                  await copy(code);
                  setCopied(true);
                } catch {
                  // Where the page may not write the clipboard, the code is shown to copy by hand.
                  setShownCode(code);
                }
              })
            }
          >
            {translate("controls.copyPairing")}
          </button>
          {shownCode ? (
            <input className="pairing-code" readOnly aria-label={translate("controls.copyPairing")} value={shownCode} onFocus={(event) => event.target.select()} />
          ) : null}
          {copied || shownCode ? <p className="settings-hint">{translate("controls.pairingCopied")}</p> : null}
        </div>
      ) : null}
      {status?.pending ? (
        <div role="group" aria-label={translate("controls.approval")} className="controls-approval">
          <h4>{translate("controls.approval")}</h4>
          <p>
            {status.pending.name} — {translate("controls.requests")}
          </p>
          <ul>
            {(status.pending.scopes ?? []).map((scope) => (
              <li key={scope}>{PERMISSION_KEYS[scope] ? translate(PERMISSION_KEYS[scope]) : scope}</li>
            ))}
          </ul>
          <button
            type="button"
            disabled={busy}
            onClick={() => void act(async () => void (await invoke("control_approve_pairing", { requestId: status.pending?.id, allow: true })))}
          >
            {translate("controls.allow")}
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => void act(async () => void (await invoke("control_approve_pairing", { requestId: status.pending?.id, allow: false })))}
          >
            {translate("controls.deny")}
          </button>
        </div>
      ) : null}
      {status?.clients?.length ? (
        <ul className="controls-rows" aria-label={translate("controls.pairedClients")}>
          {status.clients.map((client) => (
            <li key={client.id} className="controls-row">
              <span>{client.name}</span>
              <button
                type="button"
                disabled={busy}
                onClick={() => void act(async () => void (await invoke("control_revoke_client", { clientId: client.id })))}
              >
                {translate("controls.removeConnection")}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {error ? (
        <p role="alert" className="form-error">
          {error}
        </p>
      ) : null}
    </section>
  );
}

function voiceKey(voice: CatalogVoice): string {
  return `${voice.target.kind}:${voice.target.id}`;
}

export function VoiceCards({ invoke }: { invoke: Invoke }) {
  const shared = sharedControlSettings(invoke);
  const settings = useSyncExternalStore(
    (listener) => shared.subscribe(listener),
    () => shared.current,
  );
  const [catalog, setCatalog] = useState<ControlCatalog | null>(null);
  const [chosen, setChosen] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const reread = useCallback(async () => {
    const [read] = await Promise.all([invoke<ControlCatalog>("control_get_catalog"), shared.read()]);
    setCatalog(read);
  }, [invoke, shared]);
  useEffect(() => {
    reread().catch((failure) => setError(shownErrorText(failure)));
  }, [reread]);

  const act = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      await reread();
    } catch (failure) {
      setError(shownErrorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const groups = groupVoices(catalog);
  const selected = catalog?.voices.find((voice) => voiceKey(voice) === chosen) ?? null;
  const combinations = Object.values(settings?.combinations ?? {});
  const available = (id: string) =>
    catalog?.voices.some((voice) => voice.target.kind === "combination" && voice.target.id === id && voice.available) === true;
  const useVoice = (target: CatalogVoice["target"]) => act(() => invoke("control_execute", { action: { action: "select_voice", target } }));

  return (
    <>
      <section className="settings-card controls-card">
        <h3>{translate("controls.voices")}</h3>
        <p className="settings-hint">{translate("controls.description")}</p>
        <label className="field-label">
          {translate("controls.choose")}
          <select value={chosen} onChange={(event) => setChosen(event.target.value)}>
            <option value="">{translate("controls.choose")}</option>
            {groups.map((group) => (
              <optgroup key={group.kind} label={group.kind === "combination" ? translate("controls.combinations") : KIND_LABELS[group.kind]}>
                {group.voices.map((voice) => (
                  <option key={voiceKey(voice)} value={voiceKey(voice)}>
                    {voice.name}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
        </label>
        {selected ? (
          <div className="controls-row">
            {selected.reason ? <p className="settings-hint">{selected.reason}</p> : null}
            <ShortcutButton
              action={{ action: "select_voice", target: selected.target }}
              name={selected.name}
              disabled={!selected.available}
              invoke={invoke}
            />
            <button type="button" disabled={busy || !selected.available} onClick={() => void useVoice(selected.target)}>
              {translate("controls.activate")}
            </button>
          </div>
        ) : null}
      </section>
      <section className="settings-card controls-card">
        <h3>{translate("controls.combinations")}</h3>
        <p className="settings-hint">{translate("controls.saveDescription")}</p>
        <div className="controls-row">
          <input
            aria-label={translate("controls.name")}
            placeholder={translate("controls.name")}
            maxLength={128}
            value={name}
            onChange={(event) => setName(event.target.value)}
          />
          <button
            type="button"
            disabled={busy || name.trim().length === 0}
            onClick={() =>
              void act(async () => {
                await invoke("control_save_combination", { name: name.trim(), id: null });
                setName("");
              })
            }
          >
            {translate("controls.save")}
          </button>
        </div>
        <ul className="controls-rows">
          {combinations.map((combination) => (
            <li key={combination.id} className="controls-row" data-combination={combination.id}>
              <span>{combination.name}</span>
              <ShortcutButton action={{ action: "select_voice", target: { kind: "combination", id: combination.id } }} name={combination.name} invoke={invoke} />
              <button type="button" disabled={busy || !available(combination.id)} onClick={() => void useVoice({ kind: "combination", id: combination.id })}>
                {translate("controls.activate")}
              </button>
              <button type="button" disabled={busy} onClick={() => void act(() => invoke("control_delete_combination", { id: combination.id }))}>
                {translate("controls.delete")}
              </button>
            </li>
          ))}
        </ul>
        {error ? (
          <p role="alert" className="form-error">
            {error}
          </p>
        ) : null}
      </section>
    </>
  );
}

// Copies through the clipboard interface, falling back to the editing command the page may use
// inside a click; rejects when neither is allowed.
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch (failure) {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand?.("copy") === true;
    area.remove();
    if (!copied) throw failure;
  }
}

export interface ControlsTabProps {
  invoke?: Invoke;
  copy?: (text: string) => Promise<void>;
}

export default function ControlsTab({ invoke = nativeInvoke, copy = copyText }: ControlsTabProps) {
  return (
    <div className="controls-tab">
      <GeneralCard invoke={invoke} />
      <ConnectionCard invoke={invoke} copy={copy} />
      <VoiceCards invoke={invoke} />
    </div>
  );
}
