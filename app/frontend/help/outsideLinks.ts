// Addresses of outside pages and the feedback channel, as the build names them. Every one is
// empty unless a packager or a test sets it; an empty one hides the control that would use it.

import { buildSettingsOf, siteAddress } from "../shell/buildSettings";

export interface OutsideLinks {
  chatInvite: string | null;
  reviewPage: string | null;
  downloadPage: string | null;
  feedback: { ingest: string; key: string } | null;
}

const webAddress = (value: unknown): string | null => {
  if (typeof value !== "string" || value.trim() === "") return null;
  try {
    const url = new URL(value.trim());
    return url.protocol === "https:" || url.protocol === "http:" ? url.toString() : null;
  } catch {
    return null;
  }
};

export function outsideLinksOf(published: Record<string, unknown> | undefined): OutsideLinks {
  const raw = published ?? {};
  const settings = buildSettingsOf(raw);
  const ingest = webAddress(raw.feedbackIngest) ?? webAddress(settings.crashReportIngest);
  return {
    chatInvite: webAddress(raw.chatInviteUrl),
    reviewPage: webAddress(raw.reviewPageUrl),
    downloadPage: webAddress(raw.downloadPageUrl) ?? siteAddress(settings.makerSiteOrigin, "/download"),
    feedback: ingest ? { ingest, key: typeof raw.feedbackKey === "string" ? raw.feedbackKey : settings.crashReportKey } : null,
  };
}

export function outsideLinks(): OutsideLinks {
  return outsideLinksOf(typeof window === "undefined" ? undefined : (window.__KIVO_BUILD_SETTINGS__ as Record<string, unknown> | undefined));
}

export interface FeedbackSubmission {
  message: string;
  source: string;
  tags: Record<string, string>;
}

// Posts a user-feedback event to the crash-report service; rejects when it did not arrive.
export async function sendFeedback(
  channel: { ingest: string; key: string },
  submission: FeedbackSubmission,
  fetchImpl: typeof fetch = (...args) => fetch(...args),
): Promise<void> {
  const response = await fetchImpl(channel.ingest, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Kivo-Crash-Key": channel.key },
    body: JSON.stringify({
      event_id: Array.from(crypto.getRandomValues(new Uint8Array(16)), (byte) => byte.toString(16).padStart(2, "0")).join(""),
      timestamp: new Date().toISOString(),
      level: "info",
      type: "user_feedback",
      message: submission.message,
      source: submission.source,
      tags: submission.tags,
    }),
  });
  if (!response.ok) throw new Error(`feedback service answered ${response.status}`);
}
