/*
 * Carries failures to a reporter chosen by the host. panic() throws a Panic with its source
 * location; the terminate handler, once installed, turns the active exception into a PanicInfo,
 * reports it and aborts.
 */
#include "kivo-base/panic.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

#include "kivo-base/named_thread.h"

namespace kivo::base {
namespace {

std::atomic<PanicReporter> g_reporter{nullptr};

// On Linux the main thread's id equals the process id.
bool is_main_thread() noexcept { return ::gettid() == ::getpid(); }

PanicInfo info_on_this_thread(std::string message, std::optional<std::source_location> where) {
  return PanicInfo{.message = std::move(message),
                   .location = where,
                   .thread_name = current_thread_name(),
                   .on_main_thread = is_main_thread()};
}

void report_and_abort() noexcept {
  if (std::current_exception()) {
    report_panic(current_panic_info());
  } else {
    report_panic(info_on_this_thread("terminate called without an active exception", std::nullopt));
  }
  std::abort();
}

}  // namespace

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

void set_panic_reporter(PanicReporter reporter) noexcept {
  g_reporter.store(reporter, std::memory_order_release);
}

void report_panic(const PanicInfo& info) noexcept {
  // The acquire pairs with the release store, so whatever was set up before the reporter was
  // installed is visible to it. Without a reporter nothing happens.
  if (auto reporter = g_reporter.load(std::memory_order_acquire)) reporter(info);
}

// Needs an exception in flight: a bare throw with none being handled calls std::terminate.
// report_and_abort checks for one first.
PanicInfo current_panic_info() noexcept {
  try {
    try {
      throw;
    } catch (const Panic& p) {
      return info_on_this_thread(p.message(), p.location());
    } catch (const std::exception& e) {
      return info_on_this_thread(e.what(), std::nullopt);
    } catch (...) {
      return info_on_this_thread("unknown exception", std::nullopt);
    }
  } catch (...) {
    // Building the record itself failed (out of memory): report what can be said without it.
    return PanicInfo{};
  }
}

void install_terminate_reporter() noexcept { std::set_terminate(&report_and_abort); }

}  // namespace kivo::base
