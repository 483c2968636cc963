// The avatar crop: a square selection over the picture, moved by dragging or the arrow keys, drawn
// into a 256 × 256 PNG.

import { useRef, useState } from "react";
import { translate } from "../shell/localization";
import { type CropRect, initialCrop, naturalCrop } from "./voiceLibrary";

const t = (key: string) => translate(`voiceLibraryPanel.crop.${key}`);

export function AvatarCropDialog({ source, onCancel, onCropped }: { source: string; onCancel: () => void; onCropped: (dataUrl: string) => Promise<void> }) {
  const image = useRef<HTMLImageElement | null>(null);
  const [crop, setCrop] = useState<CropRect | null>(null);
  const [busy, setBusy] = useState(false);
  const drag = useRef<{ x: number; y: number; start: CropRect } | null>(null);

  const reset = () => {
    const element = image.current;
    if (element) setCrop(initialCrop(element.width, element.height));
  };
  const move = (dx: number, dy: number, start: CropRect) => {
    const element = image.current;
    if (!element) return;
    setCrop({
      size: start.size,
      x: Math.min(Math.max(0, start.x + dx), element.width - start.size),
      y: Math.min(Math.max(0, start.y + dy), element.height - start.size),
    });
  };

  const apply = async () => {
    const element = image.current;
    const area = element ? naturalCrop(crop, { width: element.width, height: element.height }, { width: element.naturalWidth, height: element.naturalHeight }) : null;
    if (!element || !area) {
      console.warn("Image not fully loaded, cannot crop");
      return;
    }
    setBusy(true);
    try {
      const canvas = document.createElement("canvas");
      canvas.width = 256;
      canvas.height = 256;
      canvas.getContext("2d")?.drawImage(element, area.x, area.y, area.size, area.size, 0, 0, 256, 256);
      await onCropped(canvas.toDataURL("image/png", 1));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="library-modal-backdrop" onClick={(event) => event.target === event.currentTarget && onCancel()}>
      <div className="library-modal" role="dialog" aria-modal="true" aria-label={t("title")}>
        <h3>{t("title")}</h3>
        <p className="hint">{t("hint")}</p>
        <div className="crop-stage">
          <img ref={image} src={source} alt="" style={{ maxHeight: 400, maxWidth: "100%" }} onLoad={reset} draggable={false} />
          {crop ? (
            <div
              className="crop-box"
              role="slider"
              tabIndex={0}
              aria-label={t("title")}
              aria-valuenow={crop.x}
              style={{ left: crop.x, top: crop.y, width: crop.size, height: crop.size }}
              onPointerDown={(event) => {
                event.currentTarget.setPointerCapture(event.pointerId);
                drag.current = { x: event.clientX, y: event.clientY, start: crop };
              }}
              onPointerMove={(event) => {
                const held = drag.current;
                if (held) move(event.clientX - held.x, event.clientY - held.y, held.start);
              }}
              onPointerUp={() => {
                drag.current = null;
              }}
              onKeyDown={(event) => {
                const step = event.shiftKey ? 10 : 1;
                const delta = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[event.key];
                if (delta) {
                  event.preventDefault();
                  move(delta[0], delta[1], crop);
                }
              }}
            />
          ) : null}
        </div>
        <footer className="library-modal-actions">
          <button type="button" className="btn btn-sm" onClick={reset}>
            {t("reset")}
          </button>
          <button type="button" className="btn btn-sm" onClick={onCancel}>
            {t("cancel")}
          </button>
          <button type="button" className="btn btn-primary btn-sm" disabled={busy} aria-busy={busy} onClick={() => void apply()}>
            {busy ? <span className="spinner" aria-hidden="true" /> : null}
            {t("apply")}
          </button>
        </footer>
      </div>
    </div>
  );
}
