#pragma once
// An X display for benchmarks that open windows: with neither DISPLAY nor KIVO_TEST_DISPLAY_FILE
// set, one is started through scripts/xvfb-test-display (KIVO_XVFB_SCRIPT) and stopped when the
// object goes away.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace kivo::bench {

class OwnDisplay {
 public:
  OwnDisplay() {
    if (std::getenv("DISPLAY") != nullptr || std::getenv("KIVO_TEST_DISPLAY_FILE") != nullptr) return;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("kivo-bench-display-{}", ::getpid());
    if (std::system(fmt::format("'{}' start '{}' >/dev/null", KIVO_XVFB_SCRIPT, dir_.string()).c_str()) == 0) {
      ::setenv("KIVO_TEST_DISPLAY_FILE", (dir_ / "display").c_str(), 1);
    }
  }
  ~OwnDisplay() {
    if (!dir_.empty()) {
      (void)std::system(fmt::format("'{}' stop '{}' >/dev/null", KIVO_XVFB_SCRIPT, dir_.string()).c_str());
      std::filesystem::remove_all(dir_);
    }
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

 private:
  std::filesystem::path dir_;
};

}  // namespace kivo::bench
