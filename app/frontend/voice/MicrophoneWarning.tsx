// The warning at the top of the main column while the system does not let Kivo use a microphone.

import { translate } from "../shell/localization";

export function MicrophoneWarning({ message, onClose, onCheckAgain }: { message: string; onClose: () => void; onCheckAgain: () => void }) {
  return (
    <section className="mic-warning" role="alert">
      <span className="mic-warning-icon" aria-hidden="true" />
      <div className="mic-warning-body">
        <strong>{translate("permission.micRequired")}</strong>
        <p className="mic-warning-text">{message}</p>
        <button type="button" className="btn btn-sm btn-primary" onClick={onCheckAgain}>
          {translate("permission.checkAgain")}
        </button>
      </div>
      <button type="button" className="mic-warning-close" aria-label={translate("errorToast.dismiss")} onClick={onClose}>
        ×
      </button>
    </section>
  );
}
