// Graphics and backend classes: coarse families of an adapter name and of an inference backend
// name, used for starting recommendations and analytics segments. Pure.

export type GraphicsClass =
  | "apple"
  | "nvidia_rtx40_50"
  | "nvidia_rtx20_30"
  | "nvidia_gtx_mx"
  | "amd_integrated"
  | "amd_discrete"
  | "intel_integrated"
  | "intel_arc"
  | "other"
  | "unknown";

export type BackendClass = "tensorrt" | "cuda" | "directml" | "coreml" | "cpu" | "other" | "unknown";

const NVIDIA = /nvidia|geforce|quadro|tesla|\brtx\b|\bgtx\b|\btitan\b/;
const NVIDIA_NEW = /\brtx ?(40|50)\d\d\b|\brtx \d{4} ada\b|\bada generation\b|\brtx pro \d{4}.*blackwell|\bblackwell\b/;
const NVIDIA_MID = /\brtx ?(20|30)\d\d\b|\brtx a\d{3,4}\b|\bquadro rtx\b|\btitan rtx\b/;
const AMD = /\bamd\b|radeon|\bati\b/;
const INTEL_ARC = /\barc(\(tm\))? ?(pro ?)?[ab]\d{2,3}m?\b/;
const RADEON_INTEGRATED = /radeon ?(\(tm\))? ?graphics|radeon.*\b\d{3}m\b|\b(rx ?)?vega ?\d{1,2} graphics|\br[2-7] graphics/;

// Integrated graphics: Intel parts other than Arc, UHD and Iris parts, and Radeon integrated parts.
export function isIntegratedGraphics(name: string): boolean {
  const lower = name.trim().toLowerCase();
  if (lower.includes("intel")) return !INTEL_ARC.test(lower);
  return lower.includes("uhd graphics") || lower.includes("iris") || RADEON_INTEGRATED.test(lower);
}

export function graphicsClassOf(name: string | null | undefined): GraphicsClass {
  const lower = (name ?? "").trim().toLowerCase();
  if (lower === "" || lower === "unknown") return "unknown";
  if (/\bapple\b/.test(lower)) return "apple";
  if (NVIDIA.test(lower)) {
    if (NVIDIA_NEW.test(lower)) return "nvidia_rtx40_50";
    if (NVIDIA_MID.test(lower)) return "nvidia_rtx20_30";
    return "nvidia_gtx_mx";
  }
  if (AMD.test(lower)) return isIntegratedGraphics(lower) ? "amd_integrated" : "amd_discrete";
  if (lower.includes("intel")) return isIntegratedGraphics(lower) ? "intel_integrated" : "intel_arc";
  return "other";
}

export function backendClassOf(name: string | null | undefined): BackendClass {
  const lower = (name ?? "").trim().toLowerCase();
  if (lower === "") return "unknown";
  if (lower.includes("tensorrt")) return "tensorrt";
  if (lower.includes("cuda")) return "cuda";
  if (lower.includes("directml") || lower.includes("dml")) return "directml";
  if (lower.includes("coreml")) return "coreml";
  if (lower.includes("cpu")) return "cpu";
  return "other";
}
