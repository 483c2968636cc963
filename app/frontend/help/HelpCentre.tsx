// The help centre: a modal with the tour replay, the frequently asked questions by topic, the
// safe-mode block under troubleshooting, and the rating, feedback and community links.

import { CircleQuestionMark } from "lucide-react";
import { useEffect, useState } from "react";
import { playInterfaceSound } from "../shell/interfaceSounds";
import { translate } from "../shell/localization";
import { type SafeModeHelpProps, SafeModeHelpBlock } from "./SafeModeHelpBlock";
import { HELP_CATEGORIES, type HelpCategory, expandedAfterChoosing, paragraphsOf, questionsOf, toggled } from "./helpTopics";
import "./help.css";

export interface HelpCentreProps {
  open: boolean;
  onClose: () => void;
  onStartTour?: () => void;
  onRateApp?: () => void;
  onSendFeedback?: () => void;
  chatInvite: string | null;
  openUrl: (url: string) => Promise<unknown>;
  // The safe-mode block; none where the page cannot restart the program (a plain browser).
  safeMode?: SafeModeHelpProps;
}

const helpText = (key: string) => translate(key, { ns: "help" });

export default function HelpCentre({ open, onClose, onStartTour, onRateApp, onSendFeedback, chatInvite, openUrl, safeMode }: HelpCentreProps) {
  const [category, setCategory] = useState<HelpCategory>("getting-started");
  const [expanded, setExpanded] = useState<Set<string>>(() => expandedAfterChoosing("getting-started"));
  useEffect(() => {
    if (!open) return;
    setCategory("getting-started");
    setExpanded(expandedAfterChoosing("getting-started"));
    playInterfaceSound("modalOpen");
  }, [open]);
  if (!open) return null;
  const close = () => {
    playInterfaceSound("modalClose");
    onClose();
  };
  return (
    <div className="modal-backdrop help-backdrop" role="presentation" onMouseDown={(event) => event.target === event.currentTarget && close()}>
      <div className="help-centre" role="dialog" aria-modal="true" aria-labelledby="help-centre-title">
        <header className="help-header">
          <CircleQuestionMark className="help-icon" size={20} aria-hidden="true" />
          <h2 id="help-centre-title">{translate("helpCentre.title")}</h2>
          <button type="button" className="settings-close" aria-label={translate("review.close")} onClick={close}>
            ×
          </button>
        </header>
        {onStartTour ? (
          <button type="button" className="help-tour-row" onClick={onStartTour}>
            <strong>{helpText("replay")}</strong>
            <small>{helpText("replayHint")}</small>
          </button>
        ) : null}
        <nav className="help-categories" role="tablist" aria-label={helpText("categoriesLabel")}>
          {HELP_CATEGORIES.map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={category === id}
              className="help-category"
              onClick={() => {
                setCategory(id);
                setExpanded(expandedAfterChoosing(id));
              }}
            >
              {helpText(`categories.${id}`)}
            </button>
          ))}
        </nav>
        <div className="help-questions">
          {questionsOf(category).map((id) => {
            const isOpen = expanded.has(id);
            return (
              <div key={id} className="help-question">
                <button type="button" aria-expanded={isOpen} aria-controls={`help-answer-${id}`} onClick={() => setExpanded((old) => toggled(old, id))}>
                  {helpText(`faq.${id}.question`)}
                </button>
                {isOpen ? (
                  <div id={`help-answer-${id}`} className="help-answer">
                    {paragraphsOf(helpText(`faq.${id}.answer`)).map((line, index) => (
                      <p key={index}>{line}</p>
                    ))}
                  </div>
                ) : null}
              </div>
            );
          })}
          {category === "troubleshooting" && safeMode ? <SafeModeHelpBlock {...safeMode} /> : null}
        </div>
        <footer className="help-footer">
          {onRateApp ? (
            <button type="button" className="btn btn-sm" onClick={onRateApp}>
              {translate("review.rateApp")}
            </button>
          ) : null}
          {onSendFeedback ? (
            <button type="button" className="btn btn-sm" onClick={onSendFeedback}>
              {translate("helpCentre.sendFeedback")}
            </button>
          ) : null}
          {chatInvite ? (
            <p className="hint">
              {translate("helpCentre.discordSupport")}{" "}
              <a
                href={chatInvite}
                onClick={(event) => {
                  event.preventDefault();
                  openUrl(chatInvite).catch((error: unknown) => console.error("Failed to open Discord support:", error));
                }}
              >
                Discord
              </a>
            </p>
          ) : null}
        </footer>
      </div>
    </div>
  );
}
