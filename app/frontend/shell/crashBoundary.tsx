// The crash boundary around the whole interface: a render fault anywhere below replaces the
// interface with a recovery screen offering Try Again, Reset App, a copyable report with recent log
// lines, and (when the crash-report service runs) a report to support.

import { Component, type ErrorInfo, type ReactNode } from "react";
import { bootInterface } from "./boot/bootInterface";
import { translate } from "./localization";
import { invokeCommand, isNativeHost } from "./nativeClient";
import { pageCrashReporter } from "./pageAnalytics";
import { reportStartupMilestone } from "./startupMilestones";

const LOG_LINES_FETCHED = 50;
const LOG_LINES_SHOWN = 20;
const COPIED_MS = 2_000;

export interface CrashReportInput {
  now: Date;
  platform: string;
  userAgent: string;
  error: { name?: string; message?: string; stack?: string } | null;
  componentStack: string | null;
  logs: readonly string[];
}

export function crashReportText(input: CrashReportInput): string {
  return [
    "=== KivoRVC Error Report ===",
    `Time: ${input.now.toISOString()}`,
    `Platform: ${input.platform}`,
    `User Agent: ${input.userAgent}`,
    "",
    "--- Error ---",
    input.error?.name || "Unknown Error",
    input.error?.message || "No message",
    "",
    "--- Stack Trace ---",
    input.error?.stack || "No stack trace",
    "",
    "--- Component Stack ---",
    input.componentStack || "No component stack",
    "",
    "--- Recent Logs ---",
    ...input.logs.slice(-LOG_LINES_SHOWN),
  ].join("\n");
}

// What the boundary needs from the page; the defaults are the real ones.
export interface CrashBoundaryServices {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  // Sends the error to the crash-report client; the event id, or null when the client is off.
  captureException: (error: unknown, componentStack: string) => string | null;
  // Opens the crash-report service's feedback dialog for an event.
  openFeedback: ((eventId: string) => void) | null;
  reload: () => void;
  writeClipboard: (text: string) => Promise<void>;
  now: () => Date;
}

const defaultServices: CrashBoundaryServices = {
  invoke: (name, args) => (isNativeHost() ? invokeCommand(name, args) : Promise.reject(new Error("no native side"))),
  captureException: (error, componentStack) =>
    pageCrashReporter().captureError(error, {
      contexts: { componentStack: { stack: componentStack } },
      tags: { boundary: "ErrorBoundary" },
    }),
  openFeedback: null,
  reload: () => window.location.reload(),
  writeClipboard: (text) => navigator.clipboard.writeText(text),
  now: () => new Date(),
};

interface Props {
  children: ReactNode;
  services?: Partial<CrashBoundaryServices>;
}

interface State {
  hasError: boolean;
  error: Error | null;
  componentStack: string | null;
  logs: string[];
  showDetails: boolean;
  copied: boolean;
  eventId: string | null;
}

const CLEAR: State = {
  hasError: false,
  error: null,
  componentStack: null,
  logs: [],
  showDetails: false,
  copied: false,
  eventId: null,
};

export class CrashBoundary extends Component<Props, State> {
  state: State = CLEAR;
  private copiedTimer: ReturnType<typeof setTimeout> | undefined;

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { hasError: true, error };
  }

  private get services(): CrashBoundaryServices {
    return { ...defaultServices, ...this.props.services };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    const componentStack = info.componentStack ?? null;
    console.error("ErrorBoundary caught an error:", error, componentStack);
    reportStartupMilestone("frontend_render_failed");
    bootInterface()?.committed();
    const eventId = this.services.captureException(error, componentStack || "N/A");
    this.setState({ componentStack, eventId });
    this.services
      .invoke("get_recent_logs", { lines: LOG_LINES_FETCHED })
      .then((lines) => {
        if (Array.isArray(lines)) this.setState({ logs: lines.map(String) });
      })
      .catch((failure) => console.error("Failed to fetch logs:", failure));
  }

  componentWillUnmount(): void {
    clearTimeout(this.copiedTimer);
  }

  private tryAgain = () => this.setState(CLEAR);

  private resetApp = async () => {
    for (const command of ["stop_conversion", "unload_models"]) {
      try {
        await this.services.invoke(command);
      } catch {
        // Reset goes on: the reload below starts clean either way.
      }
    }
    this.services.reload();
  };

  private copyReport = async () => {
    const text = crashReportText({
      now: this.services.now(),
      platform: navigator.platform,
      userAgent: navigator.userAgent,
      error: this.state.error,
      componentStack: this.state.componentStack,
      logs: this.state.logs,
    });
    try {
      await this.services.writeClipboard(text);
      this.setState({ copied: true });
      clearTimeout(this.copiedTimer);
      this.copiedTimer = setTimeout(() => this.setState({ copied: false }), COPIED_MS);
    } catch (failure) {
      console.error("Failed to copy:", failure);
    }
  };

  render(): ReactNode {
    if (!this.state.hasError) return this.props.children;
    const { openFeedback } = this.services;
    const { eventId, showDetails, logs, error, copied } = this.state;
    return (
      <div className="crash-screen" role="alert">
        <div className="crash-icon" aria-hidden="true">
          !
        </div>
        <h1>{translate("crashBoundary.title")}</h1>
        <p>{translate("crashBoundary.message")}</p>
        <div className="crash-actions">
          <button type="button" className="btn btn-primary" onClick={this.tryAgain}>
            {translate("crashBoundary.tryAgain")}
          </button>
          <button type="button" className="btn" onClick={() => void this.resetApp()}>
            {translate("crashBoundary.resetApp")}
          </button>
          <button type="button" className="btn" onClick={() => void this.copyReport()}>
            {translate(copied ? "crashBoundary.copied" : "crashBoundary.copyReport")}
          </button>
          {openFeedback && eventId ? (
            <button type="button" className="btn" onClick={() => openFeedback(eventId)}>
              {translate("crashBoundary.reportSupport")}
            </button>
          ) : null}
        </div>
        <button type="button" className="crash-details-toggle" onClick={() => this.setState({ showDetails: !showDetails })}>
          {translate(showDetails ? "crashBoundary.hideDetails" : "crashBoundary.showDetails")}
        </button>
        {showDetails ? (
          <div className="crash-details">
            <h2>{translate("crashBoundary.errorDetails")}</h2>
            <pre>{error?.stack || String(error)}</pre>
            {logs.length > 0 ? (
              <>
                <h2>{translate("crashBoundary.recentLogs")}</h2>
                <pre>{logs.slice(-LOG_LINES_SHOWN).join("\n")}</pre>
              </>
            ) : null}
          </div>
        ) : null}
        <p className="crash-help">{translate("crashBoundary.help")}</p>
      </div>
    );
  }
}
