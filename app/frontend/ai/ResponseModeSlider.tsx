// The response mode slider: seven positions from the fastest to the smoothest mode. Moving the
// thumb only moves it; the mode is applied when the pointer or a navigation key is released, or
// when the slider loses focus, and only when the position differs from the last applied one.

import { useEffect, useRef, useState } from "react";
import { translate } from "../shell/localization";
import { type ResponseConfig, RESPONSE_MODES, configOf, exactMode, modeIndex, nearestMode } from "./responseModes";

const APPLY_KEYS = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown"]);

export function modeLabel(index: number): string {
  const mode = RESPONSE_MODES[index];
  return translate(`aiVoicesTab.modes.${mode.key}`);
}

export function ResponseModeSlider({
  config,
  hwBlockDefaults,
  onApply,
  id = "response-mode",
}: {
  config: ResponseConfig;
  hwBlockDefaults: boolean;
  onApply: (config: ResponseConfig) => void;
  id?: string;
}) {
  const configured = modeIndex(exactMode(config) ?? nearestMode(config));
  const [position, setPosition] = useState(configured);
  const applied = useRef(configured);
  const moved = useRef(configured);
  useEffect(() => {
    setPosition(configured);
    applied.current = configured;
    moved.current = configured;
  }, [configured]);
  const apply = () => {
    const chosen = moved.current;
    if (chosen === applied.current) return;
    applied.current = chosen;
    onApply(configOf(RESPONSE_MODES[chosen]));
  };
  const mode = RESPONSE_MODES[position];
  return (
    <div className="response-slider">
      <div className="response-slider-head">
        <label htmlFor={id}>{translate("aiVoicesTab.response.tuning")}</label>
        <output htmlFor={id} className="response-slider-output">
          <strong>{modeLabel(position)}</strong> <span>{`${position + 1}/${RESPONSE_MODES.length}`}</span>
          {hwBlockDefaults && mode.blockSize <= 4096 ? <span className="badge badge--experimental">{translate("aiVoicesTab.response.experimental")}</span> : null}
        </output>
      </div>
      <input
        id={id}
        type="range"
        min={0}
        max={RESPONSE_MODES.length - 1}
        step={1}
        value={position}
        list={`${id}-ticks`}
        aria-valuetext={modeLabel(position)}
        onChange={(event) => {
          moved.current = Number(event.target.value);
          setPosition(moved.current);
        }}
        onPointerUp={apply}
        onPointerCancel={apply}
        onKeyUp={(event) => APPLY_KEYS.has(event.key) && apply()}
        onBlur={apply}
      />
      <datalist id={`${id}-ticks`}>
        {RESPONSE_MODES.map((entry, index) => (
          <option key={entry.id} value={index} />
        ))}
      </datalist>
      <div className="response-slider-ends">
        <span>{translate("aiVoicesTab.response.faster")}</span>
        <span>{translate("aiVoicesTab.response.moreStable")}</span>
      </div>
    </div>
  );
}
