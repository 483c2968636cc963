/*
 * Builds a self-contained text block for a start-up event and appends it to a file in the logs
 * folder. The event's index picks its text; the launch mode and processor features are queried
 * anew for each block. No state is kept here between calls, so an append depends on no earlier
 * one, and a failure to find the folder or open the file simply ends the call.
 */
#include "app/base/logging/startup_diagnostic.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_records.h"
#include "kivo-base/files.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app {
namespace {

// The position in this table is the stage index, so the order must match StartupDiagnosticStage:
// "ui_ready" is entry 24 and "quick_exit" entry 33. Inserting a text in the middle shifts the
// later ones. Too many entries for kStartupDiagnosticStages do not compile, but too few leave
// empty texts at the end.
constexpr std::string_view kTexts[kStartupDiagnosticStages] = {
    "process started",
    "crash reporter initialized",
    "file logging deferred until setup",
    "app builder created",
    "single instance plugin configured",
    "primary instance confirmed",
    "app setup entered",
    "app log directory unavailable",
    "app log directory ready",
    "file logging initialized",
    "file logging init failed",
    "file logging init skipped",
    "app setup completed",
    "webview page load started",
    "webview page load finished",
    "frontend_bootstrap_started",
    "frontend_module_loaded",
    "frontend_module_failed",
    "react_committed",
    "shell_visible",
    "splash_completed",
    "audio_init_started",
    "audio_ready",
    "audio_degraded",
    "ui_ready",
    "webview browser process exited",
    "webview render process exited",
    "webview render process unresponsive",
    "webview gpu process exited",
    "webview process failed (other)",
    "webview software recovery requested",
    "webview software recovery succeeded",
    "webview software recovery failed",
    "quick_exit",
    "app run failed",
    "frontend render failed",
    "webview2 runtime missing",
    "webview2 window creation failed",
    "startup watchdog: user chose keep waiting",
    "safe mode active",
    "webview reloaded after renderer failure",
};

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

std::string_view flag(bool value) { return value ? "true" : "false"; }

struct CpuFeatures {
  bool avx = false, avx2 = false, bmi2 = false, fma = false, sse41 = false, sse42 = false;
};

// On processors outside the x86 family the flags keep their false defaults, so the block has the
// same lines everywhere.
CpuFeatures cpu_features() {
  CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  features.avx = __builtin_cpu_supports("avx");
  features.avx2 = __builtin_cpu_supports("avx2");
  features.bmi2 = __builtin_cpu_supports("bmi2");
  features.fma = __builtin_cpu_supports("fma");
  features.sse41 = __builtin_cpu_supports("sse4.1");
  features.sse42 = __builtin_cpu_supports("sse4.2");
#endif
  return features;
}

}  // namespace

// The index is used directly as an array position, so it must lie between 0 and 40.
std::string_view startup_diagnostic_text(int index) { return kTexts[index]; }

std::optional<std::filesystem::path> startup_diagnostic_path() {
  auto folder = startup_logs_folder();
  if (!folder) return std::nullopt;
  return *folder / "startup-diagnostic.txt";
}

std::string format_local_time(base::Clock::WallTime time) {
  const auto since_epoch = time.time_since_epoch();
  // Rounds down, so the milliseconds left over are from 0 to 999 even before the epoch: 1500 ms
  // gives second 1 and 500, and -250 ms gives second -1 and 750.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&whole, &local);
  // A four-digit year makes 23 characters and the terminating null, well within the 40.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(milliseconds));
  return text;
}

std::string startup_diagnostic_block(int index, base::Clock::WallTime time) {
  const LaunchMode mode = launch_mode();
  const CpuFeatures cpu = cpu_features();
  std::string block;
  auto line = [&block](std::string_view a, std::string_view b) {
    block.append(a);
    block.append(b);
    block.push_back('\n');
  };
  // The time goes in without a line feed, so the stage text added next ends up on the same line.
  // That first line and the eleven indented ones make up the block.
  block.append("[" + format_local_time(time) + "] ");
  line(startup_diagnostic_text(index), "");
  line("  version: ", KIVO_APP_VERSION);
  line("  os: ", "linux");
  line("  arch: ", kArchitecture);
  line("  ui.rendering_mode: ", display_form(mode.software_rendering ? UiRenderingMode::kSoftware
                                                                     : UiRenderingMode::kHardware));
  // Tells why the mode was chosen, not which mode it is: "false" can stand beside either rendering
  // mode.
  line("  ui.automatic_recovery: ", flag(mode.rendering_reason == UiRenderingReason::kAutomaticRecovery));
  line("  cpu.avx: ", flag(cpu.avx));
  line("  cpu.avx2: ", flag(cpu.avx2));
  line("  cpu.bmi2: ", flag(cpu.bmi2));
  line("  cpu.fma: ", flag(cpu.fma));
  line("  cpu.sse4.1: ", flag(cpu.sse41));
  line("  cpu.sse4.2: ", flag(cpu.sse42));
  return block;
}

void append_startup_diagnostic(int index) {
  auto file = startup_diagnostic_path();
  if (!file) return;
  std::error_code ignored;
  // O_CREAT makes the file but not its folders, so they have to exist first. The error is ignored
  // because the open below fails if the folder is still missing.
  base::create_own_folders(file->parent_path(), ignored);
  const std::string block = startup_diagnostic_block(index, startup_clock().now_wall());
  // O_APPEND moves each write to the current end of the file, which keeps blocks from separate
  // descriptors from overwriting each other. Mode 0600 limits a newly created file to its owner.
  base::UniqueFd fd(::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.is_open()) return;
  // One write so concurrent appenders never interleave inside a block; a short write is dropped.
  [[maybe_unused]] auto written = ::write(fd.get(), block.data(), block.size());
}

}  // namespace kivo::app
