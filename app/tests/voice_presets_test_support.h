#pragma once
// What the tests of presets on the running voice share: a data folder with a factory folder of two
// small voices and a user graph preset, the live voice as at launch, an event recorder managed as
// the session's sink, and calls as the page makes them.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/labs/graph_lab/graph_lab_session.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/json.h"
#include "preset_test_support.h"

namespace kivo::app::testing {

using base::json::Value;

// A data folder with a factory folder of two small voices, the live voice as at launch and an event
// recorder managed as the session's sink.
class VoicePresetsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (const char* previous = std::getenv("KIVORVC_PRESETS_DIR")) saved_factory_ = previous;
    write_file(folder_ / "factory" / "banana.json", legacy_voice_text("Banana", -3.0));
    write_file(folder_ / "factory" / "disco_robot.json", legacy_voice_text("Disco Robot", -9.0));
    ::setenv("KIVORVC_PRESETS_DIR", (folder_ / "factory").c_str(), 1);
    auto dirs = resolve_dsp_preset_dirs(*paths_);
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
    write_file(dirs_.user_dir / "graph.json", graph_text("graph-voice", "Graph Voice"));
    auto sink = std::make_shared<SessionEventSink>();
    sink->emit = [this](std::string event, Value) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::move(event));
    };
    states_.add(typeid(SessionEventSink), "SessionEventSink", sink);
  }
  void TearDown() override {
    hold(graph_lab_session_slot())->reset();
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    CommandTest::TearDown();
  }
  std::string id_of(std::string_view name) const {
    auto found = find_preset_by_name(dirs_, name);
    EXPECT_TRUE(found.has_value()) << name;
    return found ? found->id : std::string();
  }
  // The reply's JSON value, and whether the call succeeded.
  std::pair<bool, Value> reply(std::string name, const Value& payload) {
    auto answer = call_with(std::move(name), payload);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {false, Value()};
    auto value = base::json::parse(answer->json);
    return {answer->ok, value ? *value : Value(answer->json)};
  }
  std::string ok(std::string name, const Value& payload) {
    auto [succeeded, value] = reply(name, payload);
    EXPECT_TRUE(succeeded) << name << ": " << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  std::string failure(std::string name, const Value& payload) {
    auto [succeeded, value] = reply(name, payload);
    EXPECT_FALSE(succeeded) << name << ": " << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::uint64_t live_chain_id() { return live_->state().live_effect_chain->lock()->id(); }
  std::uint64_t alternate_chain_id() { return live_->state().alternate_effect_chain->lock()->id(); }
  // The stereo output stage's cells: enabled, delay in tenths of ms, width in percent.
  std::tuple<bool, std::uint64_t, std::uint64_t> stereo_cells() {
    return {live_->state().stereo_output.enabled->load(), live_->state().stereo_output.delay_tenths_ms->load(),
            live_->state().stereo_output.width_percent->load()};
  }
  void set_stereo_cells(bool enabled, std::uint64_t delay, std::uint64_t width) {
    live_->state().stereo_output.enabled->store(enabled);
    live_->state().stereo_output.delay_tenths_ms->store(delay);
    live_->state().stereo_output.width_percent->store(width);
  }

  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

}  // namespace kivo::app::testing
