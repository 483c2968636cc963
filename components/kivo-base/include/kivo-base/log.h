#pragma once
// Named loggers per module target, one filter, host-installed sinks.
//
//   const auto log = kivo::base::logger("dsp.graph");     // the same logger on every call
//   log->info("[audio] graph rebuilt with {} nodes", count);
//
//   // host, once at start-up:
//   kivo::base::set_log_filter(*kivo::base::LogFilter::parse(kivo::base::kDefaultLogFilter));
//   kivo::base::set_log_sinks({file_sink});
//
// A target names the emitting module ("app.studio", "dsp.graph", "ort"). Every logger comes
// from one process-wide registry and writes to the sinks the host installs; until then records go
// nowhere. The filter gives each target its level: the directive whose target is the longest
// prefix of the logger's target wins, else the bare level, else nothing passes.
//
// Thread-safe. Logging formats on the calling thread and takes the sinks' locks, so it may block:
// never log from device callbacks or other real-time threads (they count events in atomics that a
// control thread logs).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "kivo-base/error.h"

namespace kivo::base {

// Records of level info and above, except the ONNX Runtime layer ("ort…") below warn.
inline constexpr std::string_view kDefaultLogFilter = "info,ort=warn";

class LogFilter {
 public:
  // The text split at commas, empty pieces skipped; each piece is a level ("debug") or
  // target=level ("ort=warn"), with the levels trace, debug, info, warn, error and off in any
  // letter case; spaces and tabs around pieces, targets and levels are ignored. The empty text
  // gives a filter that lets nothing pass. Any piece that does not parse fails the whole text
  // with "invalid log filter directive \"<piece>\"".
  static Result<LogFilter> parse(std::string_view text);

  // The least severe level that passes for `target`; spdlog::level::off when none does.
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

// The logger of `target`, created on first use with the current filter and sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Re-levels every logger, present and future. Until the first call the filter is kDefaultLogFilter.
void set_log_filter(const LogFilter& filter);

// Replaces the sinks every logger writes to, present and future.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace kivo::base
