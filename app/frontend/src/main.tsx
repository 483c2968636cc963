import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { initLocalization } from "../shell/localization";
import { CommitMarker, reportStartupMilestone } from "../shell/startupMilestones";
import { App } from "./App";
import "./styles.css";

initLocalization();
reportStartupMilestone("frontend_module_loaded");

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <CommitMarker />
      <App />
    </StrictMode>,
  );
}
