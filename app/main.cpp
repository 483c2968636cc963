#include <fmt/core.h>

#include "app/entry/program_entry.h"
#include "app/inference_worker/worker_loop.h"
#include "kivo-base/named_thread.h"

int main() {
  kivo::base::set_current_thread_name("main");
  kivo::app::program_entry({
      .application_run = [] {
        fmt::print("Kivo Daze {}\n", KIVO_VERSION);
        return kivo::app::kExitOk;
      },
      .inference_worker = [] { return kivo::app::run_inference_worker(); },
      .runtime_preflight = {},
      .wait_for_previous_instance = {},
  });
}
