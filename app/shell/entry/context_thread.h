#pragma once
// The context-creation thread: the application context is built on a thread of its own with an
// 8 MiB stack (its generated tables are built in deep frames), joined at once.
//
//   auto context = kivo::app::build_context_on_thread<context::ApplicationContext>(
//       &context::build_application_context);
//   if (!context) std::exit(kExitContextPanicked);   // the panic was reported on that thread
//
// A panic in `generate`, or a thread that cannot be started, comes back as the PanicInfo; the
// calling thread blocks until the context is built.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"

namespace kivo::app {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

template <class T>
std::expected<T, base::PanicInfo> build_context_on_thread(std::function<T()> generate) {
  std::optional<std::expected<T, base::PanicInfo>> result;
  auto thread = base::NamedThread::start("context-creation", kContextThreadStackBytes,
                                         [&] { result.emplace(base::catch_panic([&] { return generate(); })); });
  if (!thread) {
    return std::unexpected(base::PanicInfo{.message = thread.error().message,
                                           .location = std::nullopt,
                                           .thread_name = base::current_thread_name(),
                                           .on_main_thread = false});
  }
  thread->join();
  return std::move(*result);
}

}  // namespace kivo::app
