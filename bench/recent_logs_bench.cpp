// get_recent_logs with its default 100 lines on a 5 MiB log (the log writer's limit), dispatched
// as the page's call is, on the thread that iterates the default main context as the GTK thread
// does, against reading the same file whole with `read_file_capped`. Counters: x_read_whole =
// command time over whole-read time, from the same run; bytes = the log's size.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glib.h>

#include "app/base/commands/command_table.h"
#include "app/base/logging/file_logging.h"
#include "app/base/logging/log_commands.h"
#include "kivo-base/files.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLogLimitBytes = 5 * 1024 * 1024;

// Lines of the shape the file log writes, up to `limit` bytes.
std::string log_text(std::uint64_t limit) {
  std::string text;
  for (int i = 0; text.size() < limit; ++i) {
    const std::string line = fmt::format(
        "[2026-12-17][14:{:02}:{:02}][INFO][app.audio] [audio] block {} converted in {} us, queue depth {}\n",
        (i / 60) % 60, i % 60, i, 900 + i % 300, i % 7);
    if (text.size() + line.size() > limit) break;
    text += line;
  }
  return text;
}

void BM_RecentLogsAgainstWholeRead(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("kivo-recent-logs-bench-" + kivo::base::uuid_v4());
  kivo::platform::PathEnvironment environment;
  environment.home = home.string();
  environment.xdg_state_home = (home / "state").string();
  const auto paths = std::make_shared<kivo::platform::Paths>(environment);
  const fs::path log = *paths->local_state_dir() / "logs" / kivo::app::kCurrentLogName;
  fs::create_directories(log.parent_path());
  const std::string text = log_text(kLogLimitBytes);
  std::ofstream(log, std::ios::binary) << text;

  kivo::platform::shell::StateRegistry states;
  states.add(typeid(kivo::platform::Paths), "Paths", paths);
  kivo::app::commands::CommandContext context;
  kivo::app::commands::CommandRegistry registry;
  kivo::app::register_logging_commands(registry);
  context.states = &states;

  Clock::duration command{}, whole{};
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::optional<std::string> answer;
    kivo::platform::shell::Invocation call;
    call.name = "get_recent_logs";
    call.payload = kivo::base::json::Value::object();
    call.window.label = "main";
    call.reply = kivo::platform::shell::InvokeReply([&answer](bool, std::string json) { answer = std::move(json); });
    kivo::app::commands::invoke_handler(registry, context, std::move(call));
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    command += Clock::now() - start;
    answer_bytes = answer->size();
    benchmark::DoNotOptimize(answer);

    start = Clock::now();
    auto read = kivo::base::read_file_capped(log, kLogLimitBytes);
    benchmark::DoNotOptimize(read);
    whole += Clock::now() - start;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["x_read_whole"] = seconds(command) / seconds(whole);
  fs::remove_all(home);
}
BENCHMARK(BM_RecentLogsAgainstWholeRead)->Unit(benchmark::kMillisecond);

}  // namespace
