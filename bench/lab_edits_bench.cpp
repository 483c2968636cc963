// What a slider move of the running voice costs, from the command's call to the new value sounding
// in the running chain's next block, against that block alone: one 480-frame `process_in_place`
// (10 ms at 48 kHz) of the same chain, measured in the same run. Each program run reports medians
// over many moves and their ratios to the block's median (x_block).
//   LabParamDuringPreview   set_lab_effect_param on the lab draft while a preview runs (typed
//                           values through the live slot's edit queue), then the audio thread's
//                           drain and the next block
//   RingParamUpdate         update_effect_param on the live-edit ring (nothing locked, nothing
//                           allocated), then the audio thread's drain and the next block
//   Block                   the next block alone

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/labs/lab/key_params.h"
#include "app/labs/lab/lab_draft.h"
#include "app/labs/lab/lab_edits.h"
#include "app/labs/lab/lab_preview.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/runtime_switches.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::app::lab_edits_bench {
namespace {

using Clock = std::chrono::steady_clock;
using base::json::Value;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 480;
constexpr int kMoves = 2000;

// The labs' workspace and a live voice that asks it whether a preview runs, as the application
// builder makes them.
struct BenchVoice {
  std::shared_ptr<LabWorkspace> workspace = std::make_shared<LabWorkspace>();
  LiveVoice live{base::real_clock(),
                 AudioRouting::create(base::real_clock()),
                 VoiceSwitching::create(),
                 PipelineSettings::create(),
                 LiveParameterSlot::create(),
                 std::make_shared<ActiveLibraryVoice>(),
                 std::make_shared<std::atomic<bool>>(false),
                 std::make_shared<base::PoisonMutex<std::optional<std::string>>>(),
                 workspace};
};

BenchVoice& bench_voice() {
  static BenchVoice voice;
  return voice;
}

std::vector<float> tone() {
  std::vector<float> block(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) block[i] = 0.25f * static_cast<float>((i % 48) < 24 ? 1 : -1);
  return block;
}

// A draft with a gain, a compressor, an equalizer, a chorus and a reverb switched on, previewing.
void start_preview(LabWorkspace& workspace, LiveVoice& live) {
  LabDraft draft = empty_lab_draft();
  for (LabDraftEntry& entry : draft.effects) {
    const std::string_view type = entry.effect->type_id();
    if (type == "gain" || type == "compressor" || type == "equalizer" || type == "chorus" || type == "reverb") {
      entry.effect->set_enabled(true);
    }
  }
  *hold(workspace.draft) = std::move(draft);
  auto previewed = apply_lab_draft_to_engine(workspace, live, true);
  if (!previewed) throw std::runtime_error(previewed.error());
  live.state().live_effect_chain->lock()->prepare(kRate);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// The next block of the running chain as the audio thread runs it: drain, then process.
double next_block(LiveVoice& live, std::vector<float>& block) {
  block = tone();
  const auto start = Clock::now();
  {
    auto running = live.state().live_effect_chain->lock();
    dsp::apply_pending_daze_edits(*running);
    running->process_in_place(block, kRate);
  }
  benchmark::DoNotOptimize(block.data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_LabEditsAgainstTheBlock(benchmark::State& bench) {
  LiveVoice& live = bench_voice().live;
  LabWorkspace& workspace = *bench_voice().workspace;
  start_preview(workspace, live);
  dsp::set_daze_edits_accepting(true);
  dsp_daze_edits_switch().store(true);
  std::vector<float> block = tone();
  for (int i = 0; i < 200; ++i) next_block(live, block);
  const std::string activation = std::to_string(live.state().live_effect_chain->lock()->id());

  std::vector<double> blocks;
  std::vector<double> lab;
  std::vector<double> ring;
  for (auto _ : bench) {
    blocks.clear();
    lab.clear();
    ring.clear();
    for (int i = 0; i < kMoves; ++i) {
      const double value = -20.0 + static_cast<double>(i % 40) * 0.5;
      blocks.push_back(next_block(live, block));

      auto start = Clock::now();
      auto edited =
          edit_lab_effect(workspace, live, 0, LabEffectEdit{LabEffectEdit::Params{Value{{"gain_db", value}}}});
      const double edit_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!edited) throw std::runtime_error(edited.error());
      lab.push_back(edit_seconds + next_block(live, block));

      start = Clock::now();
      auto moved = update_effect_param(workspace, live, {"gain", "gain_db", value - 1.0, std::nullopt, activation});
      const double move_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!moved) throw std::runtime_error(moved.error());
      ring.push_back(move_seconds + next_block(live, block));
    }
  }
  const double block_median = median(blocks);
  bench.counters["block_median_us"] = block_median * 1e6;
  bench.counters["lab_median_us"] = median(lab) * 1e6;
  bench.counters["ring_median_us"] = median(ring) * 1e6;
  bench.counters["lab_x_block"] = median(lab) / block_median;
  bench.counters["ring_x_block"] = median(ring) / block_median;
  end_lab_preview(workspace, live);
}
BENCHMARK(BM_LabEditsAgainstTheBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo::app::lab_edits_bench
