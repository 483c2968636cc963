// The product tour: a dark veil with the step's target cut out, and a card beside it with the
// step's text. Arrow keys change the step; Escape or closing skips.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { translate } from "../shell/localization";
import { type Rect, type TourStep, cardSide, tourArrowPath } from "./tourRules";
import "./onboarding.css";

const CARD = { width: 376, height: 374 };
const CHAPTERS = ["explore", "modes", "ready"] as const;

export interface ProductTourProps {
  steps: readonly TourStep[];
  variant: "full" | "first_steps";
  startAt?: number;
  textOf: (step: TourStep, part: "title" | "body" | "note") => string;
  onStep: (step: TourStep) => void;
  onEnd: (outcome: "completed" | "skipped", step: TourStep) => void;
}

function targetRect(id: string): Rect | null {
  const element = document.querySelector(`[data-tour="${id}"]`);
  if (!element) return null;
  element.scrollIntoView?.({ block: "nearest" });
  const box = element.getBoundingClientRect();
  return { x: box.left, y: box.top, width: box.width, height: box.height };
}

export default function ProductTour({ steps, variant, startAt = 0, textOf, onStep, onEnd }: ProductTourProps) {
  const [index, setIndex] = useState(Math.min(Math.max(0, startAt), steps.length - 1));
  const step = steps[index];
  const [target, setTarget] = useState<Rect | null>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const [cardHeight, setCardHeight] = useState(CARD.height);
  useLayoutEffect(() => {
    const height = cardRef.current?.offsetHeight;
    if (height && height !== cardHeight) setCardHeight(height);
  });
  useEffect(() => {
    onStep(step);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step]);
  useLayoutEffect(() => {
    const measure = () => setTarget(targetRect(step.id));
    measure();
    const timer = setTimeout(measure, 150);
    const observer = new MutationObserver(measure);
    observer.observe(document.body, { childList: true, subtree: true, attributes: true });
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", measure, true);
    document.documentElement.setAttribute("data-product-tour", "active");
    return () => {
      clearTimeout(timer);
      observer.disconnect();
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
      document.documentElement.removeAttribute("data-product-tour");
    };
  }, [step]);
  const last = index === steps.length - 1;
  const next = () => (last ? onEnd("completed", step) : setIndex(index + 1));
  const back = () => setIndex(Math.max(0, index - 1));
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "ArrowRight") next();
      else if (event.key === "ArrowLeft") back();
      else if (event.key === "Escape") onEnd("skipped", step);
      else return;
      event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
  const view = { width: window.innerWidth, height: window.innerHeight };
  const side = cardSide(target, CARD, view);
  const gap = view.width < 600 ? 48 : 88;
  const clampX = (x: number) => Math.max(16, Math.min(view.width - CARD.width - 16, x));
  const clampY = (y: number) => Math.max(16, Math.min(view.height - CARD.height - 16, y));
  const position =
    side === "center" || !target
      ? { left: clampX((view.width - CARD.width) / 2), top: clampY((view.height - CARD.height) / 2) }
      : side === "right"
        ? { left: clampX(target.x + target.width + gap), top: clampY(target.y - 40) }
        : side === "left"
          ? { left: clampX(target.x - gap - CARD.width), top: clampY(target.y - 40) }
          : side === "below"
            ? { left: clampX(target.x), top: clampY(target.y + target.height + gap) }
            : { left: clampX(target.x), top: clampY(target.y - gap - CARD.height) };
  const note = textOf(step, "note");
  const arrow = tourArrowPath({ x: position.left, y: position.top, width: CARD.width, height: cardHeight }, target, side);
  return (
    <div className="product-tour" role="dialog" aria-modal="true" aria-label={translate(variant === "full" ? "tour.quickTour" : "tour.gettingStarted")}>
      {target && side !== "center" ? (
        <div className="product-tour-hole" style={{ left: target.x - 6, top: target.y - 6, width: target.width + 12, height: target.height + 12 }} />
      ) : (
        <div className="product-tour-veil" />
      )}
      {arrow ? (
        <svg className="product-tour-arrow" width={view.width} height={view.height} aria-hidden="true">
          <defs>
            <marker id="product-tour-arrowhead" markerWidth="10" markerHeight="10" refX="8" refY="5" orient="auto">
              <path d="M0,0 L10,5 L0,10 z" />
            </marker>
          </defs>
          <path d={arrow} markerEnd="url(#product-tour-arrowhead)" />
        </svg>
      ) : null}
      <div ref={cardRef} className="product-tour-card" style={{ left: position.left, top: position.top, width: CARD.width }}>
        {variant === "full" ? (
          <div className="product-tour-chapters">
            {CHAPTERS.map((chapter) => {
              const first = steps.findIndex((candidate) => candidate.chapter === chapter);
              const done = CHAPTERS.indexOf(chapter) < CHAPTERS.indexOf(step.chapter);
              return (
                <button key={chapter} type="button" className="btn btn-sm" aria-pressed={step.chapter === chapter} onClick={() => first >= 0 && setIndex(first)}>
                  {done ? "✓ " : ""}
                  {translate(`tour.chapter_${chapter}`)}
                </button>
              );
            })}
          </div>
        ) : null}
        <div className="product-tour-head">
          <small>{translate(variant === "full" ? "tour.quickTour" : "tour.gettingStarted")}</small>
          <small>{`${String(index + 1).padStart(2, "0")} / ${String(steps.length).padStart(2, "0")}`}</small>
          <button type="button" className="settings-close" aria-label={translate("tour.skip")} onClick={() => onEnd("skipped", step)}>
            ×
          </button>
        </div>
        <h3>{textOf(step, "title")}</h3>
        <p>{textOf(step, "body")}</p>
        {note ? <p className="hint">{note}</p> : null}
        <div className="product-tour-progress">
          {steps.map((entry, position) => (
            <span key={entry.id} data-done={position <= index} />
          ))}
        </div>
        <div className="product-tour-actions">
          <button type="button" className="btn" disabled={index === 0} onClick={back}>
            {translate("tour.back")}
          </button>
          <button type="button" className="btn btn-primary" onClick={next}>
            {translate(last ? (variant === "full" ? "tour.finish" : "tour.gotIt") : "tour.next")}
          </button>
        </div>
        <small className="hint">{translate("tour.keyHint")}</small>
      </div>
    </div>
  );
}
