/*
 * Collects the AI runtime report for the window and saves it, with the failure the user met, as a
 * support bundle file. Both commands do their work in a blocking job, because the report
 * enumerates GPUs and looks at files, and reply when the job ends. An export is first checked
 * against the paths picked in the save dialog; then the bundle is built in memory, turned into
 * text and written. The exported diagnostics come from the same collect_diagnostics that answers
 * the window, so both have the same shape.
 */
#include "app/inference/diagnostics/support_bundle.h"

#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/inference/diagnostics/ai_runtime_report.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/rfc3339.h"
#include "platform/picked_files.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Outcome;
using commands::Reply;
using commands::State;
using commands::TaskReply;

constexpr std::string_view kStoppedText = "This request stopped unexpectedly. Try again.";
// Octal: the owner may read and write the bundle, everyone else may only read it.
constexpr mode_t kBundleMode = 0644;
constexpr std::string_view kNotChosenText = "Failed to save support bundle: choose where to save it in the save dialog.";

void bind_collect_diagnostics(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "collect_diagnostics", context, std::move(call),
      [](TaskReply reply, PipelineSettings& pipeline, VoiceSwitching& switching, RunningVoiceProbe& running_voice,
         platform::Paths& paths) {
        // The job works on the managed objects themselves, by reference, so they must stay alive
        // until it ends. The handler's own `reply` goes to the completion, which is the one place
        // that answers.
        reply.runtime().spawn_blocking([&pipeline, &switching, &running_voice, &paths] {
                                         return collect_diagnostics(pipeline, switching, running_voice, paths);
                                       },
                                       [reply](std::expected<base::json::Value, base::JobEnded> done) {
                                         // JobEnded means the job gave no value, so the window
                                         // gets a general text in place of a report.
                                         if (!done) return reply(commands::fail(kStoppedText));
                                         reply(Reply(std::move(*done)));
                                       });
      },
      State<PipelineSettings>{"pipeline"}, State<VoiceSwitching>{"switching"}, State<RunningVoiceProbe>{"running_voice"},
      State<platform::Paths>{"app"});
}

void bind_export_support_bundle(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "export_support_bundle", context, std::move(call),
      [](TaskReply reply, PipelineSettings& pipeline, VoiceSwitching& switching, RunningVoiceProbe& running_voice,
         platform::Paths& paths, std::string path,
         std::string code,
         std::string kind, std::string stage) {
        // Only where the user chose in the save dialog: the page must not pick what gets replaced.
        if (!platform::was_picked(path, platform::PickedFor::kWriting)) {
          // Refused before any job starts, so no report is gathered and no file is touched for a
          // path that was not picked for writing. A path picked for another purpose does not pass
          // either.
          return reply(commands::fail(kNotChosenText));
        }
        // The strings are moved into the job because the handler returns before it runs; the path
        // is moved only after the check above has read it.
        reply.runtime().spawn_blocking(
            [&pipeline, &switching, &running_voice, &paths, path = std::move(path),
             failure = SupportFailure{std::move(code), std::move(kind), std::move(stage)}] {
              return export_support_bundle(pipeline, switching, running_voice, paths, path, failure,
                                           std::chrono::system_clock::now());
            },
            [reply](std::expected<std::expected<void, std::string>, base::JobEnded> done) {
              // Two layers can fail. The outer one says the job itself ended without a result; the
              // inner one carries the export's own error text, which is passed to the window
              // unchanged. Only when both hold is the empty success reply sent, and the order
              // matters because `*done` may be read only after the outer check.
              if (!done) return reply(commands::fail(kStoppedText));
              if (!*done) return reply(commands::fail(done->error()));
              reply(Reply());
            });
      },
      State<PipelineSettings>{"pipeline"}, State<VoiceSwitching>{"switching"}, State<RunningVoiceProbe>{"running_voice"},
      State<platform::Paths>{"app"}, Arg<std::string>{"path"},
      Arg<std::string>{"failureCode"}, Arg<std::string>{"failureKind"}, Arg<std::string>{"failureStage"});
}

}  // namespace

base::json::Value collect_diagnostics(PipelineSettings& pipeline, VoiceSwitching& switching, const RunningVoiceProbe& running_voice,
                                      const platform::Paths& paths) {
  // Adapters and runtime library are looked up afresh on each call, so a report shows the machine
  // as it is now and not as it was at start. Both lookups can be slow, which is why callers belong
  // on a blocking thread.
  return collect_ai_runtime_report(pipeline, switching, running_voice, paths, enumerate_gpu_adapters(), selected_runtime_library());
}

std::expected<void, std::string> export_support_bundle(PipelineSettings& pipeline, VoiceSwitching& switching,
                                                       const RunningVoiceProbe& running_voice,
                                                       const platform::Paths& paths,
                                                       const std::filesystem::path& path,
                                                       const SupportFailure& failure,
                                                       std::chrono::system_clock::time_point now) {
  base::json::Value bundle = base::json::Value::object();
  // The time comes from the caller, so a given `now` always yields the same timestamp; the zone is
  // written as an offset of zero.
  bundle["timestamp"] =
      base::format_rfc3339(now, base::Rfc3339Fraction::kFewestExact, base::Rfc3339Zone::kPlusZero);
  // The three failure texts are copied in as received, with no check against known codes, so empty
  // or unfamiliar ones appear in the bundle as they are.
  bundle["failure"] = {{"code", failure.code}, {"kind", failure.kind}, {"stage", failure.stage}};
  bundle["diagnostics"] = collect_diagnostics(pipeline, switching, running_voice, paths);
  std::string text;
  // An exception thrown while the text is being made becomes an ordinary error result. The file is
  // written only after this block, so such a failure leaves whatever is at the chosen path
  // untouched.
  try {
    base::json::TextWriter out(base::json::Layout::kPretty);
    out.value(bundle);
    text = out.take();
  } catch (const std::exception& error) {
    return std::unexpected(std::string("Failed to prepare support bundle: ") + error.what());
  }
  auto written = base::write_file_atomic(path, text, kBundleMode);
  if (!written) {
    // Only the system's text for the error is added; the chosen path is not repeated in the
    // message.
    return std::unexpected("Failed to save support bundle: " + platform::system_error_text(written.error().error.value()));
  }
  return {};
}

void register_support_bundle_commands(commands::CommandRegistry& registry) {
  // Each name here is repeated in the run_task call of its bind function, so a renamed command has
  // to be changed in both places.
  registry.bind("collect_diagnostics", &bind_collect_diagnostics);
  registry.bind("export_support_bundle", &bind_export_support_bundle);
}

}  // namespace kivo::app
