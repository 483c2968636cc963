// The AI processing status through the dispatcher against the cheapest read of the same state,
// get_rvc_enabled, timed in turns within one run on the process's LiveVoice with a
// converted-block record and a worker client in place; counters in microseconds per call and their
// ratio. Each call is answered through the GLib main context, as on the window.

#include <glib.h>

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/base/commands/command_table.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/shell/application/application_commands.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "platform/shell.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::bench::ai_processing_status_bench {

using Clock = std::chrono::steady_clock;

// Dispatches `name` and pumps the main context until its answer is in.
void call_once(const app::commands::CommandRegistry& registry, const app::commands::CommandContext& context,
               const std::string& name) {
  bool answered = false;
  platform::shell::Invocation call;
  call.name = name;
  call.payload = base::json::Value::object();
  call.window.label = "main";
  call.reply = platform::shell::InvokeReply([&answered](bool, std::string json) {
    benchmark::DoNotOptimize(json);
    answered = true;
  });
  app::commands::invoke_handler(registry, context, std::move(call));
  while (!answered) g_main_context_iteration(nullptr, FALSE);
}

void BM_StatusAgainstRvcSwitch(benchmark::State& state) {
  static const base::ManualClock clock;
  static const auto live = std::make_shared<app::LiveVoice>(clock, app::AudioRouting::create(clock), app::VoiceSwitching::create(), app::PipelineSettings::create());
  live->state().ai_load_stats->blocks.store(1200);
  live->state().ai_load_stats->smoothed_time_us.store(180'000);
  live->state().output_delay_estimators[0]->measured_blocks.store(1200);
  *app::hold(*live->state().inference_worker) =
      std::make_shared<app::InferenceWorkerClient>(nullptr, app::WorkerLaunch{}, app::WorkerLauncher{}, clock);
  platform::shell::StateRegistry states;
  states.add(typeid(app::LiveVoice), "LiveVoice", live);
  app::commands::CommandContext context;
  context.states = &states;
  const app::commands::CommandRegistry registry = app::application_commands();

  double status_us = 0;
  double switch_us = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    call_once(registry, context, "get_daze_ai_processing_status");
    status_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    start = Clock::now();
    call_once(registry, context, "get_rvc_enabled");
    switch_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ++calls;
  }
  *app::hold(*live->state().inference_worker) = nullptr;
  state.counters["status_us_per_call"] = status_us / static_cast<double>(calls);
  state.counters["rvc_switch_us_per_call"] = switch_us / static_cast<double>(calls);
  state.counters["ratio"] = status_us / switch_us;
}
BENCHMARK(BM_StatusAgainstRvcSwitch)->Unit(benchmark::kMicrosecond);

}  // namespace kivo::bench::ai_processing_status_bench

