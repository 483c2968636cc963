/*
 * Carries out the front end's requests to restart the program, store native preferences and change
 * how the interface is rendered. Plain functions do the work, and the bindings around them decode
 * arguments and turn errors into failed replies. The restarts take the relauncher as a parameter,
 * and their bindings ask the application to exit only after the dispatch has returned. Lasting
 * choices go to the registry store, while marks meant for the next instance go through
 * set_rendering_variable.
 */
#include "app/shell/startup_recovery/safe_mode_commands.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "app/base/logging/startup_state.h"
#include "app/base/native_strings/native_strings.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/startup_recovery/tray_labels.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Handle;
using commands::OptionalArg;
using commands::Outcome;
using commands::Reply;

auto log() { return base::logger("app.startup"); }

constexpr std::string_view kOpenPreferencesFailed = "Failed to open Kivo preferences: ";

// One step of sync_native_preferences: `change` under the store's lock; `save_failed` names the
// value when the write itself fails.
std::expected<void, std::string> store_preference(const std::filesystem::path& file, std::string_view save_failed,
                                                  const std::function<void(platform::RegistryValues&)>& change) {
  // Each call is one separate update of the store, so a caller that makes two can succeed with the
  // first and fail with the second.
  auto saved = platform::update_registry(file, change);
  if (saved) return {};
  // A store that cannot be opened gives the same prefix whichever value was being written; a
  // failure at another step uses the caller's text.
  const std::string_view what =
      saved.error().step == platform::RegistryError::Step::kOpen ? kOpenPreferencesFailed : save_failed;
  return std::unexpected(std::string(what) + saved.error().system_text());
}

bool clears_own_software_rendering_marks(bool disabled, const LaunchMode& launch) {
  // Nothing is cleared when software rendering stays chosen, when this launch does not use it, or
  // when the switch came from outside.
  if (disabled || !launch.software_rendering || launch.external_disable_gpu) return false;
  switch (launch.rendering_reason) {
    // Example: disabled false, software_rendering true, external_disable_gpu false and
    // kPersistentSetting give true. The same launch with external_disable_gpu true has already
    // returned false above.
    case UiRenderingReason::kAutomaticRecovery:
    case UiRenderingReason::kPersistentSetting:
    case UiRenderingReason::kLaunchArgument:
      return true;
    // A reason not named above leaves the marks alone, and so does one added to the enum later
    // until it is listed here.
    default:
      return false;
  }
}

// The outcome of a restart; on success `exiting` is the application to end once the reply is out.
Outcome restart_outcome(const std::expected<void, std::string>& started, const commands::AppHandle& handle,
                        platform::shell::App*& exiting) {
  if (!started) {
    log()->warn("{}", started.error());
    return commands::fail(started.error());
  }
  // Left null on the failure path, which is how the binding knows that this process must keep
  // running.
  exiting = handle.app();
  return Reply();
}

}  // namespace

RelaunchMode safe_mode_relaunch_mode(const std::optional<std::string>& entry) {
  // An empty optional compares unequal to text, so a missing entry gives the prompt. So does
  // "Menu", because the comparison is case-sensitive.
  return entry == "menu" ? RelaunchMode::kSafeModeMenu : RelaunchMode::kSafeModeStartupPrompt;
}

std::expected<void, std::string> restart_without_safe_mode(const Relauncher& relaunch) {
  return relaunch(RelaunchMode::kNormal);
}

std::expected<void, std::string> restart_in_safe_mode(const std::optional<std::string>& entry,
                                                       const Relauncher& relaunch) {
  auto started = relaunch(safe_mode_relaunch_mode(entry));
  if (!started) return started;
  record_quick_exit();
  return {};
}

void mark_restart_launch() { set_rendering_variable(kLaunchTriggerVariable, "restart"); }

std::expected<void, std::string> sync_native_preferences(bool telemetry_opted_out,
                                                         const std::optional<std::string>& language) {
  // Resolved before the path lookup, so this runs even if the store has no path. A missing or
  // unsupported language leaves `code` empty, which is no error: only the telemetry value is then
  // written.
  const std::optional<std::string> code = language ? select_native_strings_locale(*language) : std::nullopt;
  const auto file = platform::app_registry_path(platform::Paths::from_process());
  // A missing path brings no system error of its own, so the text of ENOENT completes the message
  // in its usual form.
  if (!file) return std::unexpected(std::string(kOpenPreferencesFailed) + platform::system_error_text(ENOENT));
  auto telemetry = store_preference(*file, "Failed to save the telemetry preference: ",
                                    [telemetry_opted_out](platform::RegistryValues& values) {
                                      // Written as an explicit 32-bit number, 1 for opted out and
                                      // 0 otherwise, so that the stored value keeps its numeric
                                      // kind.
                                      values[std::string(kTelemetryOptOutValue)] = {
                                          std::uint32_t{telemetry_opted_out ? 1u : 0u}};
                                    });
  // Serves two cases: it returns the error of a failed telemetry write, or success when there is
  // no language to store.
  if (!telemetry || !code) return telemetry;
  return store_preference(*file, "Failed to save the language preference: ",
                          [&code](platform::RegistryValues& values) {
                            values[std::string(kUiLanguageValue)] = {*code};
                          });
}

std::string native_preferences_json(std::optional<bool> telemetry_opted_out) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("telemetryOptedOut");
  // Tests presence, not the value: a known false is written as false, and only an empty optional
  // becomes null.
  if (telemetry_opted_out) {
    out.boolean(*telemetry_opted_out);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::expected<UiRenderingStatus, std::string> set_ui_hardware_acceleration_disabled(bool disabled,
                                                                                    const LaunchMode& launch) {
  // The second argument is the recovery's success mark: false here, true when
  // confirm_rendering_recovery stores its choice. Storing comes first, so a failure returns before
  // the marks are touched.
  if (auto stored = persist_ui_hardware_acceleration_disabled(disabled, false); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (clears_own_software_rendering_marks(disabled, launch)) {
    set_rendering_variable(kRecoveryVariable, std::nullopt);
    // Strips the current value and writes the result back, where the recovery variable above is
    // removed outright.
    set_rendering_variable(kBrowserArgumentsVariable,
                           strip_disable_gpu_argument(rendering_variable(kBrowserArgumentsVariable)));
  }
  // Read back from the registry, so the caller gets what is stored and not an echo of the request.
  return read_ui_rendering_registry();
}

void bind_restart_without_safe_mode(const commands::CommandContext& context, commands::Invocation&& call) {
  // The handler fills this local by reference, which works only because run_immediate runs the
  // handler before it returns.
  platform::shell::App* exiting = nullptr;
  commands::run_immediate(
      "restart_without_safe_mode", context, std::move(call),
      [&exiting](const commands::AppHandle& handle) -> Outcome {
        return restart_outcome(restart_without_safe_mode(relaunch_application), handle, exiting);
      },
      Handle{});
  // Asked for after run_immediate has returned, so that the reply goes out before the application
  // starts to end. The pointer is null if the relaunch failed.
  if (exiting != nullptr) exiting->request_exit(0);
}

void bind_restart_in_safe_mode(const commands::CommandContext& context, commands::Invocation&& call) {
  platform::shell::App* exiting = nullptr;
  commands::run_immediate(
      "restart_in_safe_mode", context, std::move(call),
      [&exiting](const std::optional<std::string>& entry, const commands::AppHandle& handle) -> Outcome {
        // Passes the optional entry on unchecked: unknown text is no error, as
        // safe_mode_relaunch_mode maps it to the start-up prompt.
        return restart_outcome(restart_in_safe_mode(entry, relaunch_application), handle, exiting);
      },
      OptionalArg<std::string>{"entry"}, Handle{});
  if (exiting != nullptr) exiting->request_exit(0);
}

void bind_mark_restart_launch(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate("mark_restart_launch", context, std::move(call), []() -> Outcome {
    mark_restart_launch();
    return Reply();
  });
}

void bind_sync_native_preferences(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "sync_native_preferences", context, std::move(call),
      [](bool telemetry_opted_out, const std::optional<std::string>& language) -> Outcome {
        // A failed reply does not mean that nothing changed: the telemetry value may already be
        // stored when the language write fails.
        if (auto stored = sync_native_preferences(telemetry_opted_out, language); !stored) {
          return commands::fail(stored.error());
        }
        return Reply();
      },
      Arg<bool>{"telemetryOptedOut"}, OptionalArg<std::string>{"language"});
}

void bind_get_native_preferences(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate("get_native_preferences", context, std::move(call), []() -> Outcome {
    // An unknown preference is still a successful reply, with null as the value.
    return Reply::text(native_preferences_json(read_telemetry_opt_out()));
  });
}

void bind_get_ui_rendering_status(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate("get_ui_rendering_status", context, std::move(call),
                          []() -> Outcome { return Reply::text(read_ui_rendering_registry().to_json()); });
}

void bind_set_ui_hardware_acceleration_disabled(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_ui_hardware_acceleration_disabled", context, std::move(call),
      [](bool disabled) -> Outcome {
        // The mode of the running launch decides whether marks are cleared, while the status in
        // the reply comes from the registry after the change.
        auto status = set_ui_hardware_acceleration_disabled(disabled, launch_mode());
        if (!status) return commands::fail(status.error());
        return Reply::text(status->to_json());
      },
      Arg<bool>{"disabled"});
}

}  // namespace kivo::app
