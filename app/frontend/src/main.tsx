import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { bootInterface, earlyErrorMessages } from "../shell/boot/bootInterface";
import { CrashBoundary } from "../shell/crashBoundary";
import { installInterfaceSoundListener } from "../shell/interfaceSounds";
import { initLocalization } from "../shell/localization";
import { captureEvent, pageAnalytics, pageCrashReporter } from "../shell/pageAnalytics";
import { CommitMarker, reportStartupMilestone } from "../shell/startupMilestones";
import { App } from "./App";
import "./styles.css";

initLocalization();
// Errors caught before this script ran go to the log and to the crash-report client, which sends
// them only when the build names its ingest address.
for (const early of earlyErrorMessages(bootInterface()?.takeErrors() ?? [])) {
  console.error(early.message, early.tags);
  pageCrashReporter().captureMessage(early.message, "error", early.tags);
}
reportStartupMilestone("frontend_module_loaded");
void pageAnalytics()
  .start()
  .then(() => captureEvent("app_launched"))
  .catch(() => undefined);
installInterfaceSoundListener();

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <CrashBoundary>
        <CommitMarker />
        <App />
      </CrashBoundary>
    </StrictMode>,
  );
}
