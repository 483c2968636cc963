// The toast list as drawn: one card per toast, newest last, absent when there is none.

import { useSyncExternalStore } from "react";
import { translate } from "./localization";
import { type ToastStore, toastView } from "./toasts";

export function ToastList({ store, placement }: { store: ToastStore; placement: "top" | "bottom" }) {
  const toasts = useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.list(),
  );
  if (toasts.length === 0) return null;
  return (
    <section className={`toast-list toast-list--${placement}`} aria-label={translate("errorToast.notifications")}>
      {toasts.map((toast) => {
        const view = toastView(toast, translate);
        return (
          <div key={toast.id} className={`toast toast--${toast.type}`} role={toast.type === "error" ? "alert" : "status"}>
            <div className="toast-body">
              <strong className="toast-title">{view.title}</strong>
              <p className="toast-message">{view.message}</p>
            </div>
            <div className="toast-actions">
              {view.actionLabel !== null ? (
                <button type="button" className="btn btn-sm btn-primary" onClick={() => store.pressAction(toast.id)}>
                  {view.actionLabel}
                </button>
              ) : null}
              {view.secondaryActionLabel !== null ? (
                <button type="button" className="btn btn-sm" onClick={() => store.pressSecondaryAction(toast.id)}>
                  {view.secondaryActionLabel}
                </button>
              ) : null}
              <button
                type="button"
                className="toast-dismiss"
                aria-label={translate("errorToast.dismiss")}
                onClick={() => store.dismissToast(toast.id)}
              >
                ×
              </button>
            </div>
          </div>
        );
      })}
    </section>
  );
}
