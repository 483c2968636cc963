import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { initLocalization } from "../shell/localization";
import { App } from "./App";
import "./styles.css";

initLocalization();

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
