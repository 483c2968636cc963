/*
 * Counts users of the runtime package under the coordinator's lock and refuses a new one while a
 * change runs; releasing, overwriting or dropping a guard takes its user off again.
 */
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"

#include <limits>

namespace kivo::app {

std::optional<RuntimeUseGuard> RuntimeMutationCoordinator::try_begin_use(
    std::shared_ptr<RuntimeMutationCoordinator> coordinator) {
  {
    auto locked = coordinator->inner.lock();
    auto& held = locked ? *locked : locked.error().guard();
    if (held->changing) return std::nullopt;
    if (held->users < std::numeric_limits<std::uint64_t>::max()) ++held->users;
  }
  return RuntimeUseGuard(std::move(coordinator));
}

RuntimeUseGuard& RuntimeUseGuard::operator=(RuntimeUseGuard&& other) noexcept {
  if (this != &other) {
    release();
    coordinator_ = std::move(other.coordinator_);
  }
  return *this;
}

void RuntimeUseGuard::release() noexcept {
  if (!coordinator_) return;
  {
    auto locked = coordinator_->inner.lock();
    auto& held = locked ? *locked : locked.error().guard();
    if (held->users > 0) --held->users;
  }
  // Stays outside the lock's block: this may drop the last reference and destroy the mutex, which
  // must be unlocked by then.
  coordinator_.reset();
}

void release_runtime_use(RuntimeUseGuard guard) { guard.release(); }

}  // namespace kivo::app
