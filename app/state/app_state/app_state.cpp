/*
 * Makes the one AppState of the process and numbers effect graphs, both from process-wide atomics.
 */
#include "app/state/app_state/app_state.h"

#include <utility>

#include "kivo-base/panic.h"

namespace kivo::app {
namespace {

std::atomic<std::uint64_t> g_graph_instance_ids{0};
std::atomic<bool> g_app_state_created{false};

}  // namespace

std::uint64_t next_graph_instance_id() { return g_graph_instance_ids.fetch_add(1) + 1; }

std::shared_ptr<AppState> AppState::create(const base::Clock& clock) {
  // The flag is never cleared, so a second call panics even after the first state is gone.
  if (g_app_state_created.exchange(true)) base::panic("AppState created twice");
  return std::shared_ptr<AppState>(new AppState(clock));
}

AppState::AppState(const base::Clock& clock) : clock(&clock) {}

}  // namespace kivo::app
