/*
 * Answers one command with a JSON report on the required models and the virtual cable. The command
 * handler gathers the environment and any existing audio host, then hands the slow checks to the
 * blocking pool. There the model report is built first and passed to the reply builder, which
 * looks for the cable itself. A check that cannot be made counts as missing instead of failing the
 * command.
 */
#include "app/shell/app_readiness/app_readiness.h"

#include <memory>
#include <utility>

#include "app/base/config/cable_endpoint_name.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "platform/pulse_audio_host.h"

namespace kivo::app {
namespace {

namespace json = base::json;

std::shared_ptr<spdlog::logger> readiness_log() { return base::logger("app.app_readiness"); }

// Stops at the first output device whose name is recognised, so at most one device is logged.
// Capture devices are passed over, and a device whose name cannot be read is skipped without
// ending the search.
bool has_cable_output(base::audio::AudioHost* host) {
  if (host == nullptr) return false;
  auto devices = host->devices();
  if (!devices) return false;
  for (const auto& device : *devices) {
    if (device.is_capture()) continue;
    auto name = device.name();
    if (!name) continue;
    if (classify_cable_endpoint_name(*name)) {
      readiness_log()->info("Found supported virtual audio cable (Linux): {}", *name);
      return true;
    }
  }
  return false;
}

}  // namespace

BundledModelsReport core_models_readiness(const ModelDownloadEnvironment& env) {
  BundledModelsReport report;
  const auto status = collect_core_models_status(env);
  if (!status) readiness_log()->warn("Core models could not be checked: {}", status.error());
  for (const CoreModel& model : env.core_models) {
    // Stays false when the status could not be collected or has no row with this filename, so an
    // unknown model is reported as absent.
    bool present = false;
    if (status) {
      for (const CoreModelStatus& row : status->models) {
        if (row.model != nullptr && row.model->filename == model.filename) present = row.exists;
      }
    }
    report.models.push_back(BundledModel{std::string(model.filename), model.required_by_default, present});
    // The report starts out ready and can only lose that here. A missing optional model is listed
    // as not present but leaves ready true.
    if (model.required_by_default && !present) report.ready = false;
  }
  return report;
}

std::string app_readiness_reply(const BundledModelsReport& models, base::audio::AudioHost* host,
                                std::string_view cable_download_url) {
  const bool cable = has_cable_output(host);
  // A build without a download address has no page to send the user to: the program makes the
  // cable itself from the Hardware tab.
  if (!cable && cable_download_url.empty()) {
    readiness_log()->warn("Virtual audio cable not found");
  } else if (!cable) {
    readiness_log()->warn("Virtual audio cable not found - install from {}", cable_download_url);
  }
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("modelsReady");
  out.boolean(models.ready);
  out.key("missingModels");
  out.begin_array();
  for (const BundledModel& model : models.models) {
    // The same test that clears ready in core_models_readiness, so for its reports the array is
    // empty exactly when modelsReady is true. With two required models, one absent, and one absent
    // optional model, it holds one name.
    if (model.required && !model.present) out.string(model.name);
  }
  out.end_array();
  out.key("virtualCableInstalled");
  out.boolean(cable);
  out.key("virtualCableDownloadUrl");
  out.string(cable_download_url);
  out.end_object();
  return out.take();
}

namespace {

void bind_check_app_readiness(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "check_app_readiness", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle) {
        // Shared so that the environment lives until the blocking job has used it, after this
        // function has returned.
        auto env = std::make_shared<ModelDownloadEnvironment>(model_download_environment(handle));
        std::shared_ptr<base::audio::AudioHost> host;
        // Copying the shared pointer keeps the host alive for the job even if the routing lets go
        // of its own. Without a managed routing, host stays null.
        if (AudioRouting* routing = handle.try_state<AudioRouting>()) host = *hold(routing->audio_host);
        reply.runtime().spawn_blocking(
            [env, host]() mutable {
              // Only when the routing gave no host is one made, here on the blocking pool because
              // it may have to wait for the sound server. The lambda is mutable for this
              // assignment.
              if (!host) host = platform::audio::make_pulse_audio_host();
              const auto models = core_models_readiness(*env);
              return app_readiness_reply(models, host.get(), env->sources.virtual_cable_download_url);
            },
            [reply](std::expected<std::string, base::JobEnded> answer) {
              // Returning here keeps it to one reply per call: either this failure, when the job
              // ended without an answer, or the JSON text below.
              if (!answer) return reply(commands::fail("The readiness check stopped unexpectedly."));
              reply(commands::Reply::text(std::move(*answer)));
            });
      },
      commands::Handle{});
}

}  // namespace

void register_app_readiness_commands(commands::CommandRegistry& registry) {
  registry.bind("check_app_readiness", &bind_check_app_readiness);
}

}  // namespace kivo::app
