// The splash covers the window for the first moments of every page load, then fades out. Its
// completion (500 ms after the fade starts) is what the root waits for before "splash_completed".
// The timers start once at mount; a completion callback passed later is the one called.

import { useEffect, useRef, useState } from "react";
import { translate } from "./localization";

const FADE_MS = 500;

interface Props {
  onComplete: () => void;
  minDisplayTime?: number;
}

export function SplashScreen({ onComplete, minDisplayTime = 1_500 }: Props) {
  const [visible, setVisible] = useState(true);
  const latest = useRef(onComplete);
  latest.current = onComplete;

  useEffect(() => {
    const fade = setTimeout(() => setVisible(false), minDisplayTime);
    const done = setTimeout(() => latest.current(), minDisplayTime + FADE_MS);
    return () => {
      clearTimeout(fade);
      clearTimeout(done);
    };
    // The timers run once per mount by design.
  }, []);

  return (
    <div className={visible ? "splash-screen" : "splash-screen fade-out"} data-testid="splash">
      <div className="splash-content">
        <div className="viewfinder">
          <span className="bracket top-left" />
          <span className="bracket top-right" />
          <span className="bracket bottom-left" />
          <span className="bracket bottom-right" />
          <div className="daze-indicator">
            <span className="daze-dot" />
          </div>
        </div>
        <div className="splash-text">
          <span className="splash-daze">KIVO</span> <span className="splash-brand">REALTIME</span>
        </div>
        <div className="loading-bar">
          <div className="loading-progress" />
        </div>
        <p className="loading-text">{translate("splash.initializingEngine")}</p>
      </div>
    </div>
  );
}
