#pragma once
// Shared by the speech engine's tests: fixture paths, scratch folders and a log capture.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kivo-base/log.h"
#include "kivo_test_paths.h"

namespace kivo::tts::testing {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KIVO_TTS_FIXTURE_DIR) / name;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-tts-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `bytes` to `name` (folders created).
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    const auto target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
  }
  // A sparse file of exactly `size_bytes` (folders created).
  static void write_sparse(const std::filesystem::path& target, std::uint64_t size_bytes) {
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary).flush();
    std::filesystem::resize_file(target, size_bytes);
  }
  // Copies the fixture `from` (a file or a folder) to `name`.
  std::filesystem::path copy(const std::string& from, const std::string& name) const {
    const auto target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy(fixture(from), target, std::filesystem::copy_options::recursive);
    return target;
  }

 private:
  std::filesystem::path path_;
};

// Keeps the records of one target as "level|text" lines for the capture's lifetime.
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

  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    const std::string prefix = target_ + "|";
    for (auto line : sink_->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace kivo::tts::testing
