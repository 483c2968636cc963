// A read-only field that records a key combination. Focusing it pauses the global shortcuts and
// recording starts once the native side has confirmed the pause, so that pressing a combination
// that is already bound records it instead of running it.

import { useRef, useState } from "react";
import { captureShortcut, type ShortcutPauseSwitch } from "./shortcuts";

export interface HotkeyFieldProps {
  id?: string;
  value: string | null;
  placeholder: string;
  recordingPlaceholder: string;
  pause: ShortcutPauseSwitch;
  // Escape stops recording; with this set it also asks to clear the combination.
  onEscape?: () => Promise<unknown> | void;
  onCapture: (combination: string) => Promise<unknown> | void;
  onPauseError: (error: unknown) => void;
  disabled?: boolean;
  label?: string;
}

export function HotkeyField(props: HotkeyFieldProps) {
  const [recording, setRecording] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  const focus = () => {
    props.pause.request(true).then(
      () => {
        if (document.activeElement === input.current && document.hasFocus()) setRecording(true);
      },
      (error: unknown) => props.onPauseError(error),
    );
  };

  const finish = async (send: () => Promise<unknown> | void) => {
    setRecording(false);
    try {
      await send();
    } finally {
      input.current?.blur();
    }
  };

  const keyDown = (event: React.KeyboardEvent<HTMLInputElement>) => {
    if (!recording) return;
    event.stopPropagation();
    event.nativeEvent.stopImmediatePropagation();
    event.preventDefault();
    const native = event.nativeEvent;
    if (native.repeat || native.isComposing) return;
    if (event.key === "Escape") {
      void finish(() => props.onEscape?.());
      return;
    }
    const combination = captureShortcut(native);
    if (!combination) return;
    void finish(() => props.onCapture(combination));
  };

  return (
    <input
      ref={input}
      id={props.id}
      className="hotkey-field"
      data-recording={recording ? "true" : undefined}
      readOnly
      aria-label={props.label}
      disabled={props.disabled}
      value={props.value ?? ""}
      placeholder={recording ? props.recordingPlaceholder : props.placeholder}
      onFocus={focus}
      onBlur={() => setRecording(false)}
      onKeyDown={keyDown}
    />
  );
}
