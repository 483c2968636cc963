#pragma once
// The window's status panel and preparation of the optional GPU runtime:
// get_optional_runtime_distribution_status (immediate) and prepare_optional_runtime (a task on the
// blocking pool). Both fail with JSON objects: {code, retryable} for the status,
// {code, detailCode, retryable} for the preparation.

#include <functional>

#include "app/base/commands/command_table.h"
#include "app/gpu_runtime/runtime_setup/runtime_preparation.h"
#include "app/gpu_runtime/runtime_setup/runtime_status.h"

namespace kivo::app {

// A managed state that replaces parts of the live sources (tests: adapters, the driver folders,
// the child program).
struct RuntimePreparationSetup {
  std::function<void(RuntimePreparationServices&)> adjust_preparation;
  std::function<void(RuntimeStatusSources&)> adjust_status;
};

void register_runtime_preparation_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
