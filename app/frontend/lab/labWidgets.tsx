// Small controls shared by the lab screens.

import type { ReactNode } from "react";

export function Switch({
  label,
  checked,
  disabled,
  onChange,
  text,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
  text?: string;
}) {
  return (
    <label className="lab-switch">
      <input type="checkbox" role="switch" className="switch" aria-label={label} checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      {text !== undefined ? <span className="lab-switch-text">{text}</span> : null}
    </label>
  );
}

export function Modal({ title, description, children, onClose }: { title: string; description?: string; children: ReactNode; onClose: () => void }) {
  return (
    <div className="modal-backdrop" role="presentation" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="modal" role="dialog" aria-modal="true" aria-label={title} onKeyDown={(event) => event.key === "Escape" && onClose()}>
        <h2>{title}</h2>
        {description ? <p className="hint">{description}</p> : null}
        {children}
      </div>
    </div>
  );
}

// An effect type's picture: a glyph per category, drawn here.
export function EffectTypeIcon({ category }: { category: string }) {
  const paths: Record<string, ReactNode> = {
    Pitch: <path d="M4 16 L8 8 L12 13 L16 4 L20 10" />,
    Space: (
      <>
        <circle cx="12" cy="12" r="3" />
        <circle cx="12" cy="12" r="7" opacity="0.6" />
        <circle cx="12" cy="12" r="10" opacity="0.3" />
      </>
    ),
    Texture: <path d="M3 12 h3 v-5 h3 v10 h3 v-8 h3 v6 h3 v-3 h3" />,
    Control: (
      <>
        <path d="M6 4 v16 M12 4 v16 M18 4 v16" opacity="0.5" />
        <circle cx="6" cy="9" r="2" />
        <circle cx="12" cy="15" r="2" />
        <circle cx="18" cy="7" r="2" />
      </>
    ),
  };
  return (
    <svg className="lab-effect-icon" viewBox="0 0 24 24" width="28" height="28" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
      {paths[category] ?? paths.Texture}
    </svg>
  );
}

// The lab's mascot: a small smiling waveform.
export function LabMascot() {
  return (
    <svg className="lab-mascot" viewBox="0 0 80 48" width="80" height="48" aria-hidden="true">
      <rect x="2" y="6" width="76" height="36" rx="18" fill="var(--color-surface-3)" />
      <path d="M12 24 q6 -14 12 0 t12 0 t12 0 t12 0 t12 0" fill="none" stroke="var(--color-accent)" strokeWidth="3" />
      <circle cx="30" cy="17" r="2.5" fill="var(--color-text-primary)" />
      <circle cx="50" cy="17" r="2.5" fill="var(--color-text-primary)" />
    </svg>
  );
}
