// The shortcut button of one control action: shows the bound combination and opens a small dialog
// that records a new one or removes it. Effect cards use its compact form.

import { useEffect, useState, useSyncExternalStore } from "react";
import "./controls.css";
import { shownErrorText } from "../shell/errors";
import { HotkeyField } from "../shell/HotkeyField";
import { translate } from "../shell/localization";
import { invokeCommand } from "../shell/nativeClient";
import { windowPauseSwitch } from "../shell/shortcuts";
import { type ControlAction, type Invoke, findBinding, sharedControlSettings } from "./controlRules";

export interface ShortcutButtonProps {
  action: ControlAction;
  name: string;
  compact?: boolean;
  disabled?: boolean;
  invoke?: Invoke;
}

const nativeInvoke: Invoke = (name, args) => invokeCommand(name, args ?? {});

export function ShortcutButton({ action, name, compact, disabled, invoke = nativeInvoke }: ShortcutButtonProps) {
  const shared = sharedControlSettings(invoke);
  const settings = useSyncExternalStore(
    (listener) => shared.subscribe(listener),
    () => shared.current,
  );
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pause = windowPauseSwitch(invoke);
  const bound = findBinding(settings, action)?.binding.shortcut ?? null;
  const setLabel = translate("soundboard.setHotkey");

  useEffect(() => {
    if (!shared.current) shared.read().catch(() => undefined);
  }, [shared]);

  const close = () => {
    if (saving) return;
    setOpen(false);
    setError(null);
    pause.request(false).catch(() => undefined);
  };

  useEffect(() => {
    if (!open) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      // A recording field takes its own Escape (it stops the recording).
      if ((event.target as HTMLElement | null)?.dataset?.recording === "true") return;
      event.stopPropagation();
      close();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });

  const run = async (shortcut: string | null) => {
    setSaving(true);
    setError(null);
    try {
      await shared.bind(action, shortcut);
    } catch (failure) {
      setError(shownErrorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const title = [setLabel, name, bound].filter(Boolean).join(" · ");
  return (
    <span className={`shortcut-button-wrap${compact ? " shortcut-button-wrap--compact" : ""}`} onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
      <button
        type="button"
        className="shortcut-button"
        title={title}
        aria-label={title}
        disabled={disabled}
        onClick={() => {
          setOpen(true);
          shared.read().catch((failure) => setError(shownErrorText(failure)));
        }}
      >
        <span className="shortcut-glyph" aria-hidden="true">⌨</span>
        {bound ? <span className="shortcut-combination">{bound}</span> : compact ? null : <span>{setLabel}</span>}
      </button>
      {open ? (
        <div className="shortcut-dialog" role="dialog" aria-label={`${setLabel} ${name}`}>
          <h4>
            {setLabel} · {name}
          </h4>
          <label className="field-label">
            {translate("soundboard.hotkey")}
            <HotkeyField
              value={bound}
              label={translate("soundboard.hotkey")}
              placeholder={setLabel}
              recordingPlaceholder={translate("soundboard.pressKeys")}
              pause={pause}
              disabled={saving}
              onCapture={(combination) => run(combination)}
              onPauseError={(failure) => setError(shownErrorText(failure))}
            />
          </label>
          {error ? (
            <p role="alert" className="form-error">
              {error}
            </p>
          ) : null}
          <div className="dialog-actions">
            {bound ? (
              <button type="button" disabled={saving} onClick={() => void run(null)}>
                {translate("controls.removeShortcut")}
              </button>
            ) : null}
            <button type="button" disabled={saving} onClick={close}>
              {translate("controls.close")}
            </button>
          </div>
        </div>
      ) : null}
    </span>
  );
}
