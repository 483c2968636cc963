// The rating prompt: the schedule that counts active use and opens the dialog at a quiet moment,
// and the dialog with its stars, the private text for low ratings and the thanks view.

import { useEffect, useState } from "react";
import { translate } from "../shell/localization";
import { playInterfaceSound } from "../shell/interfaceSounds";
import { MAX_MESSAGE, canSendRating, feedbackMessage } from "./reviewRules";
import type { ReviewSchedule } from "./reviewSchedule";
import "./help.css";

const RATING_WORDS = ["poor", "fair", "okay", "good", "great"] as const;

export interface ReviewPromptProps {
  schedule: ReviewSchedule;
  send: (message: string, rating: number) => Promise<void>;
  reviewPage: string | null;
  openUrl: (url: string) => Promise<unknown>;
}

export default function ReviewPrompt({ schedule, send, reviewPage, openUrl }: ReviewPromptProps) {
  const record = schedule.scheduler.record;
  const [rating, setRating] = useState<number | null>(record.rating);
  const [hover, setHover] = useState<number | null>(null);
  const [message, setMessage] = useState(record.message);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [thanks, setThanks] = useState(false);
  useEffect(() => {
    if (!schedule.open) return;
    setRating(schedule.scheduler.record.rating);
    setMessage(schedule.scheduler.record.message);
    setThanks(false);
    setError(null);
  }, [schedule.open, schedule.scheduler]);
  const close = () => {
    if (busy) return;
    playInterfaceSound("modalClose");
    schedule.dismiss();
  };
  useEffect(() => {
    if (!schedule.open) return undefined;
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && close();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
  if (!schedule.open) return null;
  const low = rating !== null && rating <= 3;
  const submit = async () => {
    if (busy || rating === null || !canSendRating(rating, message)) return;
    setBusy(true);
    setError(null);
    try {
      await send(feedbackMessage(rating, message), rating);
      schedule.complete();
      setThanks(true);
    } catch {
      setError(translate("review.sendError"));
    } finally {
      setBusy(false);
    }
  };
  const shown = hover ?? rating;
  return (
    <div className="modal-backdrop review-backdrop" role="presentation">
      <div className="review-dialog" role="dialog" aria-modal="true" aria-labelledby="review-title">
        <header className="help-header">
          <h2 id="review-title">{translate(thanks ? (low ? "review.thanks" : "review.thankYou") : "review.title")}</h2>
          <button type="button" className="settings-close" aria-label={translate("review.close")} disabled={busy} onClick={close}>
            ×
          </button>
        </header>
        {thanks ? (
          <>
            <p>{translate(low ? "review.received" : "review.trustpilotHint")}</p>
            {error ? <p className="alert alert--warning" role="alert">{error}</p> : null}
            <div className="review-actions">
              <button type="button" className={low || !reviewPage ? "btn btn-primary" : "btn"} onClick={() => schedule.dismiss()}>
                {translate("review.done")}
              </button>
              {!low && reviewPage ? (
                <button
                  type="button"
                  className="btn btn-primary"
                  onClick={() => openUrl(reviewPage).then(() => schedule.dismiss(), () => setError(translate("review.openError")))}
                >
                  {translate("review.continue")}
                </button>
              ) : null}
            </div>
          </>
        ) : (
          <>
            <p>{translate("review.description")}</p>
            <div className="review-stars" role="radiogroup" aria-label={translate("review.chooseRating")} onMouseLeave={() => setHover(null)}>
              {RATING_WORDS.map((word, index) => {
                const value = index + 1;
                return (
                  <button
                    key={word}
                    type="button"
                    role="radio"
                    className="review-star"
                    aria-checked={rating === value}
                    aria-label={`${value}/5 — ${translate(`review.${word}`)}`}
                    data-filled={shown !== null && value <= shown}
                    onMouseEnter={() => setHover(value)}
                    onClick={() => {
                      setRating(value);
                      setError(null);
                      schedule.saveDraft(value, message);
                    }}
                  >
                    ★
                  </button>
                );
              })}
            </div>
            <p className="hint">{rating ? translate(`review.${RATING_WORDS[rating - 1]}`) : translate("review.chooseRating")}</p>
            {low ? (
              <label className="field">
                <span>{translate("review.whatWrong")}</span>
                <textarea
                  required
                  minLength={5}
                  maxLength={MAX_MESSAGE}
                  placeholder={translate("review.placeholder")}
                  value={message}
                  onChange={(event) => {
                    setMessage(event.target.value);
                    setError(null);
                    schedule.saveDraft(rating, event.target.value);
                  }}
                />
                <small className="hint">{`${message.length}/${MAX_MESSAGE}`}</small>
                <small className="hint">{translate("review.private")}</small>
              </label>
            ) : null}
            {error ? <p className="alert alert--warning" role="alert">{error}</p> : null}
            <div className="review-actions">
              <button type="button" className="btn" disabled={busy} onClick={close}>
                {translate("review.notNow")}
              </button>
              <button type="button" className="btn btn-primary" disabled={busy || !canSendRating(rating, message)} onClick={() => void submit()}>
                {translate(busy ? "review.sending" : low ? "review.send" : "review.sendReview")}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
