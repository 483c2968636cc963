#pragma once
// Panics: faults that end the current piece of work rather than being handled as a Result.
//
//   kivo::base::panic("state type registered twice");            // throws kivo::base::Panic
//
//   auto outcome = kivo::base::catch_panic([&] { return build(); });
//   if (!outcome) log(outcome.error().message);                  // reported already
//
// `catch_panic` stands at the edges of threads and tasks: a `Panic`, or any other exception that
// escapes the body, becomes a `PanicInfo` value and is handed once to the process's panic
// reporter (the crash-report client installs one). A `Panic` keeps its source location; another
// exception has none. `install_terminate_reporter` reports whatever still reaches
// std::terminate before the process aborts.
//
// Thread-safe: the reporter is one process-wide pointer, set before threads start.

#include <exception>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace kivo::base {

class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where) noexcept
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& location() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// A caught panic: its message, where it was raised (a Panic only), and the thread it ended.
struct PanicInfo {
  std::string message;
  std::optional<std::source_location> location;
  std::string thread_name;  // current_thread_name() of the panicking thread, empty when unnamed
  bool on_main_thread = false;
};

// Called on the panicking thread; must not throw. Null: panics are only returned, not reported.
using PanicReporter = void (*)(const PanicInfo&) noexcept;
void set_panic_reporter(PanicReporter reporter) noexcept;
void report_panic(const PanicInfo& info) noexcept;

// The PanicInfo of the exception being handled (call inside a catch block).
PanicInfo current_panic_info() noexcept;

// Runs `body`; its value, or the PanicInfo of a Panic or other exception that escaped it
// (reported before it is returned).
template <class F>
auto catch_panic(F&& body) noexcept -> std::expected<std::invoke_result_t<F&>, PanicInfo> {
  using R = std::invoke_result_t<F&>;
  PanicInfo info;
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (...) {
    info = current_panic_info();
  }
  report_panic(info);
  return std::unexpected(std::move(info));
}

// Makes std::terminate report the exception in flight (or "terminate called") before aborting.
void install_terminate_reporter() noexcept;

}  // namespace kivo::base
