#pragma once
// Shared by the core's tests: paths of the generated models and a capture of one log target.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kivo-base/log.h"
#include "kivo_test_paths.h"

namespace kivo::core::testing {

inline std::string fixture(const std::string& name) { return std::string(KIVO_CORE_FIXTURE_DIR) + "/" + name; }

// Sends every log record to a capture for the test's lifetime and keeps those of `target` as
// "level|text" lines; the filter is opened to trace meanwhile. Restores no sinks and the default
// filter afterwards. One capture at a time: sinks and filter are process-wide.
class LogCapture {
 public:
  explicit LogCapture(std::string target)
      : target_(std::move(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%n|%l|%v");
    kivo::base::set_log_sinks({sink_});
    kivo::base::set_log_filter(*kivo::base::LogFilter::parse("trace"));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    kivo::base::set_log_sinks({});
    kivo::base::set_log_filter(*kivo::base::LogFilter::parse(kivo::base::kDefaultLogFilter));
  }

  std::vector<std::string> lines() const { return lines(target_); }
  // The records of another target than the one the capture was made for.
  std::vector<std::string> lines(const std::string& target) const {
    std::vector<std::string> lines;
    const std::string prefix = target + "|";
    for (auto line : sink_->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }
  bool contains(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace kivo::core::testing
