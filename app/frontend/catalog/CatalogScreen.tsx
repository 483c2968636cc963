// The outside voice catalogue: search, browse page by page, open an item's page or import it.

import { useEffect, useMemo, useState } from "react";
import { translate } from "../shell/localization";
import { captureEvent } from "../shell/pageAnalytics";
import { CATALOG_UNAVAILABLE_KEY, type CatalogItem, CatalogPager, EMPTY_PAGER, type Invoke, normaliseQuery, QUERY_LIMIT } from "./catalog";
import "./catalog.css";

const t = (key: string, values?: Record<string, string>) => translate(`catalog.${key}`, values);

const READINESS: Record<CatalogItem["import"]["state"], string> = { ready: "ready", check_required: "checkRequired", unavailable: "notReady" };

export default function CatalogScreen({ invoke, onBack, onImport }: { invoke: Invoke; onBack: () => void; onImport: (item: CatalogItem) => void }) {
  const [state, setState] = useState(EMPTY_PAGER);
  const pager = useMemo(() => new CatalogPager(invoke, setState), [invoke]);
  const [field, setField] = useState("");
  const [query, setQuery] = useState("");
  const [fieldError, setFieldError] = useState<string | null>(null);

  useEffect(() => {
    captureEvent("vocarium_catalog_opened");
    void pager.load("");
  }, [pager]);

  const error = fieldError ?? state.error;
  const openPage = (item: CatalogItem) => {
    invoke("plugin:opener|open_url", { url: item.pageUrl }).catch(() => window.open(item.pageUrl, "_blank", "noopener,noreferrer"));
  };

  return (
    <section className="panel catalog-screen">
      <button type="button" className="btn btn-sm" onClick={onBack}>
        {translate("catalog.back")}
      </button>
      <header className="catalog-hero">
        <small>{t("eyebrow")}</small>
        <h2>{t("title")}</h2>
        <p>{t("description")}</p>
      </header>
      {error === CATALOG_UNAVAILABLE_KEY ? null : (
      <form
        role="search"
        className="catalog-search"
        onSubmit={(event) => {
          event.preventDefault();
          const normal = normaliseQuery(field);
          if ("error" in normal) {
            setFieldError(normal.error);
            return;
          }
          setFieldError(null);
          setQuery(normal.query);
          void pager.load(normal.query);
        }}
      >
        <input
          type="search"
          value={field}
          maxLength={QUERY_LIMIT}
          placeholder={t("searchPlaceholder")}
          aria-label={t("searchLabel")}
          onChange={(event) => setField(event.target.value)}
        />
        <button type="submit" className="btn btn-primary btn-sm" disabled={state.loading}>
          {t("searchAction")}
        </button>
      </form>
      )}
      {state.stale ? <p role="status" className="hint">{t("staleNotice")}</p> : null}
      {error ? (
        <div role="alert" className="library-note">
          <div>
            <strong>{t("errorTitle")}</strong>
            <p>{translate(error)}</p>
          </div>
          {error === CATALOG_UNAVAILABLE_KEY ? null : (
            <button
              type="button"
              className="btn btn-sm"
              onClick={() => {
                setFieldError(null);
                void pager.load(query);
              }}
            >
              {t("retry")}
            </button>
          )}
        </div>
      ) : null}
      {state.loading && state.items.length === 0 ? (
        <p role="status" className="hint">
          <span className="spinner" aria-hidden="true" /> {t("loading")}
        </p>
      ) : !error && state.items.length === 0 ? (
        <div className="pane-empty">
          <strong>{t("emptyTitle")}</strong>
          <p>{t("emptyDescription")}</p>
        </div>
      ) : null}
      <div className="catalog-grid">
        {state.items.map((item) => (
          <article key={item.catalogId} className="catalog-card">
            <div className="catalog-card-top">
              <span className="voice-badge">{item.framework?.version === "v2" ? "RVC v2" : "RVC"}</span>
              <small>{t(READINESS[item.import.state] ?? "notReady")}</small>
            </div>
            <h3>{item.suggestedName}</h3>
            <p className="hint">{t("byCreator", { creator: item.creator?.name ?? "" })}</p>
            <dl>
              <dt>{t("language")}</dt>
              <dd>{(item.languages ?? []).join(", ")}</dd>
              <dt>{t("license")}</dt>
              <dd>{item.license?.label}</dd>
            </dl>
            <div className="catalog-card-actions">
              {item.pageUrl ? (
                <button type="button" className="btn btn-sm" onClick={() => openPage(item)}>
                  {t("openPage")}
                </button>
              ) : null}
              <button type="button" className="btn btn-primary btn-sm" disabled={item.import.state === "unavailable"} onClick={() => onImport(item)}>
                {t("importAction")}
              </button>
            </div>
          </article>
        ))}
      </div>
      {state.nextCursor && !error ? (
        <button type="button" className="btn" disabled={state.loadingMore} aria-busy={state.loadingMore} onClick={() => void pager.load(query, state.nextCursor)}>
          {state.loadingMore ? <span className="spinner" aria-hidden="true" /> : null}
          {t("loadMore")}
        </button>
      ) : null}
    </section>
  );
}
