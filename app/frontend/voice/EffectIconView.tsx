import { useState } from "react";
import { effectIcon } from "./effectPresets";

// An effect's picture, or its glyph when it has none (or the picture cannot be read).
export function EffectIconView({ name, className }: { name: string; className?: string }) {
  const icon = effectIcon(name);
  const [broken, setBroken] = useState(false);
  if ("image" in icon && !broken) {
    return <img className={`effect-icon ${className ?? ""}`} src={icon.image} alt="" onError={() => setBroken(true)} />;
  }
  const glyph = "glyph" in icon ? icon.glyph : "generic";
  return <span className={`effect-icon effect-glyph effect-glyph--${glyph} ${className ?? ""}`} aria-hidden="true" />;
}
