/*
 * Names the main thread, then hands program_entry a set of callbacks for the modes the process can
 * run in and the events it can record. Falling off the end of main gives exit status 0, so a
 * different status has to be set before program_entry returns.
 */
#include "app/shell/entry/program_entry.h"
#include "app/gpu_runtime/runtime_model_preflight/preflight_child_mode.h"
#include "app/inference/inference_worker/worker_loop.h"
#include "app/shell/entry/uninstall_hook.h"
#include "app/shell/install_receipt/install_event.h"
#include "app/shell/application/run_application.h"
#include "kivo-base/named_thread.h"

int main() {
  kivo::base::set_current_thread_name("main");
  kivo::app::program_entry({
      .application_run = [] { return kivo::app::run_application(); },
      .inference_worker = [] { return kivo::app::run_inference_worker(); },
      .runtime_preflight =
          [](std::span<const std::string> command_line) {
            // An empty result becomes kPreflightChildFailed, so a preflight that reaches no
            // verdict counts as a failure.
            return kivo::app::run_runtime_preflight_mode(command_line).value_or(kivo::app::kPreflightChildFailed);
          },
      .wait_for_previous_instance = {},
      .record_uninstall_startup_context = [] { return kivo::app::record_uninstall_startup_context(); },
      .record_install_completed =
          [] {
            return kivo::app::record_install_completed(kivo::platform::Paths::from_process(),
                                                       kivo::app::AnalyticsEndpoints::from_build());
          },
  });
}
