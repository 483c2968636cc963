#pragma once
// The support bundle and the diagnostics report: the AI runtime report (settings, backend
// activation, runtime files, GPUs, worker facts) for the page to copy, and the same report with
// the failure the page is showing, written as one pretty JSON file where the user chose.
//
//   auto written = export_support_bundle(pipeline, switching, running_voice, paths, path, {code, kind, stage}, clock.now_wall());
//   base::json::Value report = collect_diagnostics(pipeline, switching, running_voice, paths);
//
// The report holds no secrets: no account token, sign-in verifier, analytics key or control
// server key is part of it. Blocking; run on a blocking thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "app/base/commands/command_table.h"
#include "app/inference/diagnostics/running_voice.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

struct PipelineSettings;
struct VoiceSwitching;

struct SupportFailure {
  std::string code;
  std::string kind;
  std::string stage;
};

base::json::Value collect_diagnostics(PipelineSettings& pipeline, VoiceSwitching& switching, const RunningVoiceProbe& running_voice,
                                      const platform::Paths& paths);

// {"diagnostics","failure":{"code","kind","stage"},"timestamp"} with two-space indentation,
// replacing the file at `path`. Failures: "Failed to prepare support bundle: {text}",
// "Failed to save support bundle: {system text}".
std::expected<void, std::string> export_support_bundle(PipelineSettings& pipeline, VoiceSwitching& switching,
                                                       const RunningVoiceProbe& running_voice,
                                                       const platform::Paths& paths,
                                                       const std::filesystem::path& path,
                                                       const SupportFailure& failure,
                                                       std::chrono::system_clock::time_point now);

// Binds collect_diagnostics and export_support_bundle.
void register_support_bundle_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
