import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { bootInterface, earlyErrorMessages } from "../shell/boot/bootInterface";
import { CrashBoundary } from "../shell/crashBoundary";
import { installInterfaceSoundListener } from "../shell/interfaceSounds";
import { initLocalization } from "../shell/localization";
import { captureEvent, pageAnalytics } from "../shell/pageAnalytics";
import { CommitMarker, reportStartupMilestone } from "../shell/startupMilestones";
import { App } from "./App";
import "./styles.css";

initLocalization();
// Errors caught before this script ran go to the log; the crash-report service has no endpoint in
// this build.
for (const early of earlyErrorMessages(bootInterface()?.takeErrors() ?? [])) {
  console.error(early.message, early.tags);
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
