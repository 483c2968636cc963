// The graph lab, called as the page calls it: the view of a document, a session bound to the live
// voice (open, live edits and rebuilds, macros, saves and closes), the running voice's macros and
// control trace, and the calibrations kept in the settings file.
#include "app/labs/graph_lab/graph_lab_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/dsp_calibration_store.h"
#include "app/labs/graph_lab/dsp_calibration_commands.h"
#include "app/labs/graph_lab/graph_lab_view.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/live_chains.h"
#include "app/tests/lab_test_support.h"
#include "app/tests/voice_presets_test_support.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/daze_edit_plan.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/graph_plan.h"

namespace kivo::app::graph_lab_test {
namespace {

using base::json::Value;
using testing::tone_block;
using testing::write_file;

// A serial root of a gain whose level follows the macro "level" (0 dB at 1, -24 dB at 0).
std::string level_graph(std::string_view id, std::string_view name, double gain_db = 0.0) {
  // The doubled braces are how fmt writes a single one. The id and the name are pasted unescaped,
  // so they must not contain quotes or backslashes. The gain parameter is the one the macro is
  // bound to, which lets a test edit the document value and the macro position separately.
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":1,)"
      R"("metadata":{{"name":"{}"}},"compatibility":{{"minimum_app_version":"1.0.0","required_effects":["gain"]}},)"
      R"("graph":{{"root":"chain","nodes":[{{"kind":"serial","id":"chain","children":["level"]}},)"
      R"({{"kind":"effect","id":"level","type":"gain","params":{{"gain_db":{}}}}}]}},)"
      R"("control":{{"macros":[{{"id":"level","label":"Level","default":1.0,)"
      R"("targets":[{{"node":"level","param":"gain_db","min":-24.0,"max":0.0}}]}}]}}}})",
      id, name, gain_db);
}

Value parsed(std::string_view text) { return Value::parse(text); }

// Adds two copies of the level graph to the preset folders of the base fixture, one among the
// user's presets and one among the factory ones. They differ in what the lab may do with them: the
// first can be saved in place, the second only as a copy.
class GraphLab : public testing::VoicePresetsTest {
 protected:
  void SetUp() override {
    // The base has to run first, since the folders written to below are set up by it.
    VoicePresetsTest::SetUp();
    write_file(dirs_.user_dir / "level.json", level_graph("level-graph", "Level"));
    write_file(folder_ / "factory" / "graph" / "shipped.json", level_graph("shipped-level", "Shipped"));
  }
  // The lab document of the open session as the page would edit it.
  Value working_document() {
    // The slot stays locked while held lives, so the session cannot change while its document is
    // converted. The value returned is separate from the session: editing it has no effect until
    // it is sent with graph_lab_update.
    auto held = hold(graph_lab_session_slot());
    EXPECT_TRUE(held->has_value());
    return held->has_value() ? (*held)->working.to_value() : Value();
  }
  // Reads the position from the graph that is actually running, not from the lab session. Nothing
  // is returned for a flat chain, for a graph without controls, and for an id that no macro has,
  // so a test can tell a missing macro from one at 0.
  std::optional<float> running_macro(std::string_view id) {
    auto running = live_->state().live_effect_chain->lock();
    dsp::GraphPlan* plan = running->plan();
    if (plan == nullptr || !plan->controls) return std::nullopt;
    for (const dsp::MacroRuntime& macro : plan->controls->macros) {
      if (macro.id == id) return macro.value;
    }
    return std::nullopt;
  }
  // Read from the settings file on each call, so a test sees what was stored and not a value kept
  // in memory.
  AppConfig settings() { return read_app_config_locked(*paths_); }
};

// ---- the view

TEST(GraphLabView, TitleCaseSplitsAtUnderscoresAndHyphens) {
  // Separators at the start, at the end or in a row produce no empty words, so "__a" is "A" and
  // "a--b__" is "A B". The first letter is raised by Unicode rules and may grow: "ß" becomes "SS".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kivo-input-level", "Kivo Input Level"}, {"pitch_v2", "Pitch V2"}, {"__a", "A"},
      {"ßig-éclat", "SSig Éclat"},              {"", ""},                 {"a--b__", "A B"}};
  for (const auto& [id, want] : cases) EXPECT_EQ(title_case_id(id), want) << id;
}

TEST(GraphLabView, LanesNodesMacrosClarityAndPalette) {
  // The document is broken on purpose in several places: the child "gone" has no node, one effect
  // has a type nobody knows, and a number is given as true. It must still be read, and the view
  // has to cope with each of these.
  auto document = dsp::DspPresetDocumentV2::deserialize(Value::parse(R"({
    "schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"view-doc","revision":1,
    "metadata":{"name":"View"},"compatibility":{"minimum_app_version":"1.0.0","required_effects":["gain"]},
    "graph":{"root":"root","nodes":[
      {"kind":"serial","id":"root","children":["trim","my_pitch","gone","mystery_lane"]},
      {"kind":"effect","id":"trim","type":"gain","params":{"gain_db":3}},
      {"kind":"effect","id":"my_pitch","type":"pitch_v2","params":{"semitones":true}},
      {"kind":"effect","id":"mystery_lane","type":"no_such_effect","params":{}}]},
    "output":{"gain_db":-1.5,"clarity":{"enabled":true,"level_db":-10.0,"level_mode":"fixed"}},
    "control":{"macros":[{"id":"m1","label":"One","default":0.25,"targets":[{"node":"trim","param":"gain_db","min":-6,"max":0}]},
                         {"id":"m2","label":"Two","default":0.5,"targets":[{"node":"trim","param":"gain_db","min":-6,"max":0}]}]}})"));
  ASSERT_TRUE(document) << document.error();
  // Only m2 gets a position here, so m1 has to fall back to its default.
  const GraphLabView view = compose_graph_lab_view(*document, {{"m2", 0.75}});

  ASSERT_TRUE(view.lanes);
  // One lane for each child of the serial root, in the order of the children, including those that
  // cannot be shown properly.
  ASSERT_EQ(view.lanes->size(), 4u);
  const auto& lanes = *view.lanes;
  EXPECT_TRUE(lanes[0].fixed);
  EXPECT_FALSE(lanes[1].fixed);
  // The label joins the title-cased id with the effect's display name, because the id was chosen
  // freely and does not show which effect it is.
  EXPECT_EQ(lanes[1].label, fmt::format("My Pitch ({})", view.nodes[1].name));
  // A child without a node keeps its lane, so the later lanes do not move up. It is fixed, has no
  // nodes, and takes its label from the id alone.
  EXPECT_EQ(lanes[2].kind, "missing");
  EXPECT_TRUE(lanes[2].fixed);
  EXPECT_EQ(lanes[2].label, "Gone");
  EXPECT_TRUE(lanes[2].nodes.empty());
  // The unknown effect is still listed in its lane by id, although it gets no row among the nodes.
  EXPECT_EQ(lanes[3].nodes, std::vector<std::string>{"mystery_lane"});

  ASSERT_EQ(view.nodes.size(), 2u);  // the unknown type has no row
  ASSERT_EQ(view.nodes[0].params.size(), 1u);
  EXPECT_EQ(view.nodes[0].params[0].key, "gain_db");
  // The value comes from the document's integer 3.
  EXPECT_EQ(view.nodes[0].params[0].value, 3.0);
  // A parameter whose value is not a number is left out of the row, rather than being shown as 0
  // or 1.
  for (const GraphLabParam& param : view.nodes[1].params) EXPECT_NE(param.key, "semitones");

  ASSERT_EQ(view.macros.size(), 2u);
  // 0.25 is m1's default, while m2 shows the given position 0.75 and not its default 0.5.
  EXPECT_EQ(view.macros[0].value, 0.25);
  EXPECT_EQ(view.macros[1].value, 0.75);
  ASSERT_TRUE(view.clarity);
  // This is the range for a level in fixed mode; in relative mode the upper end is 0 instead of 6.
  EXPECT_EQ(view.clarity->min, -48.0);
  EXPECT_EQ(view.clarity->max, 6.0);
  EXPECT_EQ(view.output_gain_db, -1.5);
  ASSERT_FALSE(view.palette.empty());
  EXPECT_EQ(view.palette.back().type, "gain");

  // The writer adds a "view" member to an object that the caller opens and closes, so the begin
  // and end here are part of using it.
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  write_graph_lab_view(view, out);
  out.end_object();
  const Value written = Value::parse(out.text());
  const Value& row = written.at("view").at("nodes").at(0).at("params").at(0);
  // The document had the integer 3, but the page must get a floating-point number: the written
  // text keeps the fraction so that it parses back as one.
  EXPECT_TRUE(row.at("value").is_number_float());
  EXPECT_EQ(written.at("view").at("outputGainDb"), -1.5);
  // Compared as text because parsing would hide the order of the members, and because the empty
  // lists must be written out rather than omitted.
  EXPECT_NE(out.text().find(R"("kind":"missing","label":"Gone","fixed":true,"nodes":[],"parallels":[],"blends":[])"),
            std::string::npos);
}

TEST(GraphLabView, NoSerialRootGivesNoLanesAndRelativeClarityEndsAtZero) {
  // The root of this graph is an effect and not a serial node, so there are no children to make
  // lanes from.
  auto document = dsp::DspPresetDocumentV2::deserialize(Value::parse(testing::graph_text("g1", "G")));
  ASSERT_TRUE(document);
  document->output.clarity.emplace();
  document->output.clarity->level_mode = dsp::ClarityLevelMode::Relative;
  const GraphLabView view = compose_graph_lab_view(*document, {});
  // Absent lanes are different from an empty list: the graph simply has no lane form.
  EXPECT_FALSE(view.lanes);
  ASSERT_TRUE(view.clarity);
  EXPECT_EQ(view.clarity->max, 0.0);
  // A root that names no node gives the same answer and no failure.
  document->graph.root = "nowhere";
  EXPECT_FALSE(compose_graph_lab_view(*document, {}).lanes);
}

// ---- the session

TEST_F(GraphLab, OpenMakesThePresetLiveAndRefusesAFlatOne) {
  // Both refusals come before a session is created, which the empty slot below confirms.
  EXPECT_EQ(failure("graph_lab_open", {{"id", id_of("Banana")}}),
            "This voice has no graph version; open it in the Classic Voice Lab.");
  EXPECT_EQ(failure("graph_lab_open", {{"id", "nope"}}), "DSP preset not found: nope");
  EXPECT_FALSE(hold(graph_lab_session_slot())->has_value());

  const Value opened = parsed(ok("graph_lab_open", {{"id", "level-graph"}}));
  EXPECT_EQ(opened.at("sourceId"), "level-graph");
  EXPECT_EQ(opened.at("sourceName"), "Level");
  EXPECT_EQ(opened.at("canUpdateSource"), true);
  EXPECT_EQ(opened.at("previewing"), true);
  // The hash is left out of the document given to the page, which is going to edit that document.
  EXPECT_FALSE(opened.at("document").contains("content_hash"));
  EXPECT_EQ(opened.at("view").at("macros").at(0).at("value"), 1.0);
  // Opening is not only a look at the preset: it becomes the live voice.
  EXPECT_EQ(*hold(*live_->state().live_voice_id), "level-graph");

  // Opened again while it runs: the running graph and its macro positions stay.
  ASSERT_TRUE(graph_lab_set_macro(*live_, "level", 0.25));
  // The chain's id changes when a new chain is put on, so an equal id further down means that the
  // voice was not rebuilt.
  const std::uint64_t running = live_chain_id();
  const Value again = parsed(ok("graph_lab_open", {{"id", "level-graph"}}));
  EXPECT_EQ(live_chain_id(), running);
  // The position comes from the running graph. Had the preset been started again, it would be back
  // at the default 1.0.
  EXPECT_EQ(again.at("view").at("macros").at(0).at("value"), 0.25);
}

TEST_F(GraphLab, UpdatesAreLiveEditsUntilTheyNeedARebuild) {
  ok("graph_lab_open", {{"id", "level-graph"}});
  Value document = working_document();
  // Node 0 is the serial root and node 1 the gain.
  document["graph"]["nodes"][1]["params"]["gain_db"] = -6.0;
  Value reply = parsed(ok("graph_lab_update", {{"document", document}}));
  EXPECT_EQ(reply.at("mode"), "daze");
  EXPECT_TRUE(reply.at("reason").is_null());
  EXPECT_EQ(reply.at("view").at("nodes").at(0).at("params").at(0).at("value"), -6.0);

  // Set only to be cleared: a rebuilt voice no longer matches the library combination it came
  // from.
  live_->state().library_voice->set_combination("combo");
  // A new node needs both steps, the entry in the node list and its id among the root's children,
  // and changes the structure of the graph.
  document["graph"]["nodes"].push_back(
      Value::parse(R"({"kind":"effect","id":"extra","type":"gain","params":{"gain_db":0.0}})"));
  document["graph"]["nodes"][0]["children"].push_back("extra");
  const std::uint64_t before = live_chain_id();
  reply = parsed(ok("graph_lab_update", {{"document", document}}));
  EXPECT_EQ(reply.at("mode"), "rebuilt");
  EXPECT_TRUE(reply.at("reason").is_string());
  // The reason must be about the edit itself; the text excluded here belongs to the case where
  // another voice has taken over.
  EXPECT_NE(reply.at("reason"), kGraphLabLiveVoiceChangedText);
  EXPECT_NE(live_chain_id(), before);
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());

  // Another voice applied meanwhile: the lab's document goes back on the live voice.
  ok("apply_voice", {{"name", "Banana"}});
  // The document is the one already accepted above, so nothing in it asks for a rebuild. The mode
  // is "rebuilt" only because the running voice is no longer the lab's.
  reply = parsed(ok("graph_lab_update", {{"document", document}}));
  EXPECT_EQ(reply.at("mode"), "rebuilt");
  EXPECT_EQ(reply.at("reason"), kGraphLabLiveVoiceChangedText);
  // The flat voice has no macros, so finding this one proves that the lab's graph is running
  // again.
  EXPECT_TRUE(running_macro("level"));
  const std::vector<std::string> seen = events();
  EXPECT_GE(std::count(seen.begin(), seen.end(), "control-state-changed"), 3);
}

// The peak of the running chain's output for a 0.1 sine after `blocks` blocks of 10 ms at 48 kHz,
// each handed to the chain as the audio thread hands it.
float running_peak(LiveVoice& live, int blocks) {
  // Filled anew for each pass because the chain overwrites it. The sine starts at the same phase
  // every time, so two calls get identical input and their peaks can be compared directly.
  std::vector<float> block(480);
  for (int b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 48000.0f);
    }
    // The lock is a temporary that lives until the end of the statement, so it covers one block
    // and is free between blocks, which is when a pending edit can get in.
    live.state().live_effect_chain->lock_to_run()->process_in_place(block, 48000);
  }
  float peak = 0.0f;
  // Only the last block is measured. The earlier ones give glides and crossfades time to finish:
  // 50 blocks are half a second.
  for (const float x : block) peak = std::max(peak, std::fabs(x));
  return peak;
}

// Each kind of document edit arrives while the engine is in the middle of a block, holding the
// running graph as it does to run it: the update, and a macro move, do not wait for that block (they
// take no lock the engine takes), and the blocks after them play the edit.
TEST_F(GraphLab, AnUpdateDoesNotWaitForTheBlockTheEngineIsRunning) {
  // Two gains in a row, of which only "level" is bound to a macro. The edits can therefore use
  // "trim" without a macro having a say, and the macro move at the end has a gain to itself.
  write_file(dirs_.user_dir / "two.json",
             R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"two-gains","revision":1,)"
             R"("metadata":{"name":"Two"},"compatibility":{"minimum_app_version":"1.0.0","required_effects":["gain"]},)"
             R"("graph":{"root":"chain","nodes":[{"kind":"serial","id":"chain","children":["trim","level"]},)"
             R"({"kind":"effect","id":"trim","type":"gain","params":{"gain_db":0.0}},)"
             R"({"kind":"effect","id":"level","type":"gain","params":{"gain_db":0.0}}]},)"
             R"("control":{"macros":[{"id":"level","label":"Level","default":1.0,)"
             R"("targets":[{"node":"level","param":"gain_db","min":-24.0,"max":0.0}]}]}})");
  ok("graph_lab_open", {{"id", "two-gains"}});
  const struct {
    const char* name;
    std::function<void(Value&)> edit;
    const char* want_mode;
  } cases[] = {
      {"an unbound parameter, as typed values", [](Value& d) { d["graph"]["nodes"][1]["params"]["gain_db"] = -6.0; },
       "daze"},
      {"the output gain, keeping every running effect", [](Value& d) { d["output"]["gain_db"] = -6.0; }, "daze"},
      {"a new node, rebuilt",
       [](Value& d) {
         d["graph"]["nodes"].push_back(
             Value::parse(R"({"kind":"effect","id":"extra","type":"gain","params":{"gain_db":-6.0}})"));
         d["graph"]["nodes"][0]["children"].push_back("extra");
       },
       "rebuilt"},
  };
  // One document goes through all the cases, so the edits add up: after the third, three gains of
  // -6 dB are in effect. Each case therefore compares with the peak measured just before it.
  Value document = working_document();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float before = running_peak(*live_, 50);
    c.edit(document);
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task; if the check below fails, the engine's lock is released first, and an update stuck
    // on it can then finish.
    std::future<std::string> updated;
    {
      // This stands for the audio thread in the middle of a block and is held until the update has
      // answered.
      auto engine_block = live_->state().live_effect_chain->lock_to_run();
      // The update needs a thread of its own, since this one keeps the lock. It reads the document
      // by reference, which is sound because nothing here changes the document before the result
      // has been fetched.
      updated = std::async(std::launch::async, [this, &document] { return ok("graph_lab_update", {{"document", document}}); });
      // Bounded, so that an update that waits for the block fails here instead of hanging.
      ASSERT_EQ(updated.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "the update waited for the engine's block";
    }
    EXPECT_EQ(parsed(updated.get()).at("mode"), c.want_mode);
    const float after = running_peak(*live_, 50);
    // The ratio of the peaks in decibels: -6 dB is a factor of about 0.501, so a peak of 0.1
    // should drop to about 0.05.
    EXPECT_NEAR(20.0f * std::log10(after / before), -6.0f, 0.1f);
  }

  // A macro move, as typed values too: "level" at 0 sets its gain to -24 dB.
  const float before = running_peak(*live_, 50);
  // As with the update above, the future outlives the lock, so a failed wait cannot leave the test
  // stuck in its destructor.
  std::future<bool> moved;
  {
    auto engine_block = live_->state().live_effect_chain->lock_to_run();
    moved = std::async(std::launch::async, [this] { return graph_lab_set_macro(*live_, "level", 0.0).has_value(); });
    ASSERT_EQ(moved.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the macro move waited for the engine's block";
  }
  EXPECT_TRUE(moved.get());
  // The macro stood at its default 1, which maps to 0 dB, so the whole distance to its minimum
  // shows as -24 dB, a factor of about 0.063.
  EXPECT_NEAR(20.0f * std::log10(running_peak(*live_, 50) / before), -24.0f, 0.1f);
}

// A serial root of a trim, a parallel of two branches (an LFO sways the clean one's gain), a blend
// whose wet gain a macro binds, and a pitch shift, with a clarity path.
constexpr std::string_view kSwayingGraph =
    R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"swaying","revision":1,)"
    R"("metadata":{"name":"Swaying"},"compatibility":{"minimum_app_version":"1.0.0",)"
    R"("required_effects":["gain","saturator","pitch_shift"]},)"
    R"("graph":{"root":"main","nodes":[{"kind":"serial","id":"main","children":["trim","split","mixer","shift"]},)"
    R"({"kind":"effect","id":"trim","type":"gain","params":{"gain_db":-2}},)"
    R"({"kind":"parallel","id":"split","branches":[{"node":"warm","gain_db":-6,"pan":0},)"
    R"({"node":"clean","gain_db":-6,"pan":0}]},)"
    R"({"kind":"effect","id":"warm","type":"saturator",)"
    R"("params":{"drive_db":0,"bias":0,"tone":0,"mix":1,"output_db":0}},)"
    R"({"kind":"effect","id":"clean","type":"gain","params":{"gain_db":0}},)"
    R"({"kind":"blend","id":"mixer","wet":"shade","mix":0.5,"curve":"linear"},)"
    R"({"kind":"effect","id":"shade","type":"gain","params":{"gain_db":-4}},)"
    R"({"kind":"effect","id":"shift","type":"pitch_shift",)"
    R"("params":{"semitones":2,"grain_size_ms":50,"transient_preserve":0.5}}]},)"
    R"("output":{"gain_db":0,"clarity":{"enabled":true,"low_hz":300,"high_hz":4000,"level_db":-12,)"
    R"("level_mode":"relative"},"limiter":{"mode":"auto","kind":"lookahead","ceiling_db":-0.5,"release_ms":150}},)"
    R"("control":{"macros":[{"id":"shade","label":"Shade","default":0.5,)"
    R"("targets":[{"node":"shade","param":"gain_db","min":-12.0,"max":0.0}]}],)"
    R"("modulators":[{"type":"lfo","id":"sway","shape":"sine","rate_hz":2,"phase":0,)"
    R"("polarity":"bipolar","targets":[{"node":"split","branch":"clean","param":"gain_db","depth":1.5,)"
    R"("min":-9,"max":-3}]}]}})";

// Each edit the running graph took in place, as the live edit of its document applies it under the
// chain's exclusive access (`plan_daze_graph_edit`), sounds the same reaching it through the slot's
// queue: a twin of the running chain edited that way plays the same samples from the edit on, so
// that a gain or mix still glides over 32 samples, the LFO keeps its phase, and the pitch shift
// keeps its buffers and glides to the new shift instead of starting again behind a crossfade.
TEST_F(GraphLab, AnEditTheRunningGraphTakesInPlaceSoundsAsItDidUnderTheChainsLock) {
  write_file(dirs_.user_dir / "swaying.json", kSwayingGraph);
  // The indices follow the node list of the graph above: 0 main, 1 trim, 2 split, 3 warm, 4 clean,
  // 5 mixer, 6 shade, 7 shift. Branch 1 of the split is the clean one, which the LFO moves.
  const struct {
    const char* name;
    std::function<void(Value&)> edit;
  } cases[] = {
      {"a branch gain the LFO sways", [](Value& d) { d["graph"]["nodes"][2]["branches"][1]["gain_db"] = -12.0; }},
      {"a blend mix", [](Value& d) { d["graph"]["nodes"][5]["mix"] = 0.75; }},
      {"the output gain", [](Value& d) { d["output"]["gain_db"] = -6.0; }},
      {"the clarity level", [](Value& d) { d["output"]["clarity"]["level_db"] = -6.0; }},
      {"a bypass", [](Value& d) { d["graph"]["nodes"][1]["bypass"] = true; }},
      {"a parameter a macro binds", [](Value& d) { d["graph"]["nodes"][6]["params"]["gain_db"] = -8.0; }},
      {"a pitch shift's setting", [](Value& d) { d["graph"]["nodes"][7]["params"]["semitones"] = 5.0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each case from the stored preset, so a case starts without the edits of the
    // one before.
    ok("graph_lab_open", {{"id", "swaying"}});
    Value document = working_document();
    // A second copy in typed form, kept unedited: the twin is compiled from it, and the difference
    // for the twin's edit is taken against it later.
    auto old_document = dsp::DspPresetDocumentV2::deserialize(document);
    ASSERT_TRUE(old_document.has_value());
    auto twin = compile_daze_voice_graph(*old_document);
    ASSERT_TRUE(twin.has_value()) << twin.error();
    // The live chain has the stereo output settings on it as well, so the twin needs the same ones
    // or the two would differ before any edit.
    dsp::EffectChain reference = apply_stereo_output_settings(*live_->state().live_parameters, std::move(*twin));
    // The rate has to equal the one passed with the blocks in play.
    reference.prepare(48000);
    // Both from a reset: the running one has faded in from the voice it replaced.
    live_->state().live_effect_chain->lock()->reset();
    // Delay buffers, glides and the LFO phase all carry over from block to block, so the
    // comparison holds only if both chains start from the same state.
    reference.reset();
    // Shared by both calls of play below, so the tone runs on across the edit without a jump of
    // its own.
    std::size_t position = 0;
    // The largest difference between the running chain and its twin over `blocks` blocks.
    const auto play = [&](int blocks) {
      float largest = 0.0f;
      for (int b = 0; b < blocks; ++b, position += 480) {
        // Each chain gets its own copy of the same input, because both process in place.
        std::vector<float> heard = tone_block(position, 0.3f);
        std::vector<float> want = heard;
        // Both chains run the same number of blocks of the same length, which keeps their internal
        // states in step.
        live_->state().live_effect_chain->lock_to_run()->process_in_place(heard, 48000);
        reference.process_in_place(want, 48000);
        for (std::size_t i = 0; i < heard.size(); ++i) largest = std::max(largest, std::fabs(heard[i] - want[i]));
      }
      return largest;
    };
    // Checked before the edit because a difference already present here would make the later
    // comparison meaningless. 30 blocks are 14400 samples, or 0.3 seconds.
    ASSERT_LE(play(30), 1e-6f) << "the twin plays as the running chain before the edit";

    c.edit(document);
    // Any other mode would mean that a new chain was started, with fresh buffers and a fresh LFO
    // phase.
    EXPECT_EQ(parsed(ok("graph_lab_update", {{"document", document}})).at("mode"), "daze");
    auto new_document = dsp::DspPresetDocumentV2::deserialize(document);
    ASSERT_TRUE(new_document.has_value());
    const dsp::DazeGraphDiff diff = dsp::diff_graph_presets_for_daze_edit(*old_document, *new_document);
    // The twin takes the edit directly. No block is played between the two edits, so both chains
    // change at the same sample, position 14400.
    ASSERT_TRUE(dsp::plan_daze_graph_edit(reference, diff));
    // 60 blocks are 0.6 seconds, more than one full turn of the 2 Hz LFO, so a phase lost in the
    // edit would show. The limit is looser than before the edit, by a factor of ten.
    EXPECT_LE(play(60), 1e-5f) << "the running chain departs from the one edited in place";
    // Closing with restore puts the stored voice back, so the next opening does not find this
    // case's edited graph still running.
    ok("graph_lab_close", {{"id", "swaying"}, {"restore", true}});
  }
}

TEST_F(GraphLab, UpdateRefusalsLeaveTheSession) {
  // The document itself is valid, so the refusal is due only to the missing session.
  EXPECT_EQ(failure("graph_lab_update", {{"document", parsed(level_graph("xyz", "X"))}}), kGraphLabNotOpenText);
  ok("graph_lab_open", {{"id", "level-graph"}});
  // Only the start of the message is compared; what follows depends on the parser.
  EXPECT_EQ(failure("graph_lab_update", {{"document", Value::object()}}).rfind("invalid voice graph: ", 0), 0u);
  Value document = working_document();
  document["schema_version"] = 2;  // with a control section: read as version 3
  ok("graph_lab_update", {{"document", document}});
  // The session holds the version that was understood, not the number that was sent.
  EXPECT_EQ((*hold(graph_lab_session_slot()))->working.schema_version, 3u);
  // Taken last, since it is held until the end of the test and blocks every later update. While a
  // voice switch is under way, the lab is refused instead of waiting.
  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(lease);
  EXPECT_EQ(failure("graph_lab_update", {{"document", document}}), kVoiceActivationBusyText);
}

TEST_F(GraphLab, SetMacroClampsAndOnlyRecordsOnceTheVoiceChanged) {
  EXPECT_EQ(failure("graph_lab_set_macro", {{"id", "level"}, {"value", 0.5}}), kGraphLabNotOpenText);
  ok("graph_lab_open", {{"id", "level-graph"}});
  struct Case {
    double value;
    float want;
  };
  // A value that is not a number becomes the middle, 0.5. The others are clamped to the range from
  // 0 to 1, so 1.7 gives 1 and -0.2 gives 0.
  for (const Case c : {Case{std::numeric_limits<double>::quiet_NaN(), 0.5f}, Case{1.7, 1.0f}, Case{-0.2, 0.0f}}) {
    ASSERT_TRUE(graph_lab_set_macro(*live_, "level", c.value));
    EXPECT_EQ(running_macro("level"), c.want) << c.value;
  }
  // While the lab's voice is running, the id is checked against its macros.
  EXPECT_EQ(failure("graph_lab_set_macro", {{"id", "ghost"}, {"value", 0.5}}), "This voice has no macro 'ghost'");
  ok("apply_voice", {{"name", "Banana"}});
  // Once another voice is live there is no running graph to check against. The position is only
  // noted in the session, so even an unknown id is accepted.
  EXPECT_TRUE(graph_lab_set_macro(*live_, "ghost", 0.4));
  EXPECT_EQ((*hold(graph_lab_session_slot()))->macro_positions.at("ghost"), 0.4);
}

TEST_F(GraphLab, SavingInPlaceDropsTheSavedGraphStateAndAFactoryPresetIsSavedAsNew) {
  EXPECT_EQ(failure("graph_lab_save", {{"name", "x"}, {"saveAsNew", false}}), kGraphLabNotOpenText);
  ok("graph_lab_open", {{"id", "level-graph"}});
  // The name is trimmed before it is checked, so blanks alone count as no name.
  EXPECT_EQ(failure("graph_lab_save", {{"name", "   "}, {"saveAsNew", false}}), "Give the voice a name");
  // A calibration for the graph form is stored under the preset's id followed by "#graph". It was
  // tuned for the old content, so saving over the preset has to remove it.
  ASSERT_TRUE(store_dsp_calibration_by_id(*paths_, "level-graph", {{"level.gain_db", -3.0}}));
  const Value saved = parsed(ok("graph_lab_save", {{"name", "  Mine "}, {"saveAsNew", false}}));
  EXPECT_EQ(saved.at("id"), "level-graph");
  // Saving in place keeps the id and raises the revision from 1 to 2.
  EXPECT_EQ(saved.at("revision"), 2);
  EXPECT_EQ(saved.at("name"), "Mine");
  EXPECT_FALSE(settings().voice.dsp_calibration.contains("level-graph#graph"));

  // Opened while the first session is still there: the slot holds one session, and this one takes
  // its place.
  const Value shipped = parsed(ok("graph_lab_open", {{"id", "shipped-level"}}));
  EXPECT_EQ(shipped.at("canUpdateSource"), false);
  // saveAsNew is false, yet a new preset is made, because a factory preset cannot be written over.
  const Value copy = parsed(ok("graph_lab_save", {{"name", "Copy"}, {"saveAsNew", false}}));
  const std::string id = copy.at("id").get<std::string>();
  // The new id is the prefix "dsp-" followed by 32 more characters, and the copy starts at
  // revision 1.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("dsp-", 0), 0u);
  EXPECT_EQ(copy.at("revision"), 1);
  // Looked up in the preset folders again, so the origin is checked in what was stored and not
  // only in the reply.
  auto stored = find_dsp_preset(dirs_, id);
  ASSERT_TRUE(stored && stored->graph && stored->graph->public_provenance);
  EXPECT_EQ(stored->graph->public_provenance->forked_from, "shipped-level");
  EXPECT_FALSE(stored->graph->public_provenance->community_revision.has_value());
  // The session now belongs to the copy, so a further save would go there and not to the factory
  // preset.
  EXPECT_EQ((*hold(graph_lab_session_slot()))->source_id, id);
}

TEST_F(GraphLab, CloseRestoresOnlyALabChangeStillRunning) {
  ok("graph_lab_open", {{"id", "level-graph"}});
  Value document = working_document();
  document["graph"]["nodes"][1]["params"]["gain_db"] = -12.0;
  ok("graph_lab_update", {{"document", document}});

  // An id other than the session's is answered as if all were well, but leaves the session open. A
  // late close for an earlier voice therefore cannot end the present one.
  EXPECT_EQ(ok("graph_lab_close", {{"id", "other"}, {"restore", true}}), "null");
  ASSERT_TRUE(hold(graph_lab_session_slot())->has_value());

  const std::uint64_t edited = live_chain_id();
  EXPECT_EQ(ok("graph_lab_close", {{"id", "level-graph"}, {"restore", true}}), "null");
  EXPECT_FALSE(hold(graph_lab_session_slot())->has_value());
  // A different chain id shows that the original voice was put on again in place of the edited
  // one.
  EXPECT_NE(live_chain_id(), edited);

  // Only macro moves: the documents are equal and nothing is restored.
  ok("graph_lab_open", {{"id", "level-graph"}});
  // Macro positions are kept apart from the document, so moving one does not count as a change to
  // restore.
  ASSERT_TRUE(graph_lab_set_macro(*live_, "level", 0.1));
  const std::uint64_t moved = live_chain_id();
  ok("graph_lab_close", {{"id", "level-graph"}, {"restore", true}});
  EXPECT_EQ(live_chain_id(), moved);

  // After a save nothing is restored either.
  ok("graph_lab_open", {{"id", "level-graph"}});
  // The document still carries the -12 dB edit made at the top, so this session does differ from
  // its source until it is saved.
  ok("graph_lab_update", {{"document", document}});
  // The save makes the edited document the stored one; putting the old sound back would contradict
  // what the user has just saved.
  ok("graph_lab_save", {{"name", "Level"}, {"saveAsNew", false}});
  const std::uint64_t saved = live_chain_id();
  ok("graph_lab_close", {{"id", "level-graph"}, {"restore", true}});
  EXPECT_EQ(live_chain_id(), saved);
}

TEST(GraphLabDocuments, AnIntegerAndAFloatDiffer) {
  auto a = dsp::DspPresetDocumentV2::deserialize(Value::parse(testing::graph_text("g1", "G", "1.0.0", 1.0)));
  ASSERT_TRUE(a);
  dsp::DspPresetDocumentV2 b = *a;
  EXPECT_TRUE(graph_lab_documents_equal(*a, b));
  Value& gain = std::get<dsp::GraphNode::Effect>(b.graph.nodes[0].node).params["gain_db"];
  // Switches the number between integer and floating point without changing its value, 1 against
  // 1.0. An equality that compares only values would miss it.
  gain = gain.is_number_float() ? Value(1) : Value(1.0);
  EXPECT_FALSE(graph_lab_documents_equal(*a, b));
  b = *a;
  // NaN is unequal even to itself, so a document holding one is never equal, not even when
  // compared with the same object. A session in that state counts as changed.
  b.output.gain_db = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(graph_lab_documents_equal(b, b));
}

// ---- macros and the control trace

TEST_F(GraphLab, MacrosAndTraceOfTheRunningVoice) {
  // With no graph running, the macros are an empty list but the trace is null.
  EXPECT_EQ(ok("get_voice_macros", Value::object()), "[]");
  EXPECT_EQ(ok("get_control_trace", Value::object()), "null");
  ok("apply_dsp_preset", {{"id", "level-graph"}});
  const Value macros = parsed(ok("get_voice_macros", Value::object()));
  ASSERT_EQ(macros.size(), 1u);
  EXPECT_EQ(macros[0].at("id"), "level");
  EXPECT_EQ(macros[0].at("value"), 1.0);

  // A library combination is marked first so that the macro move further down can be seen to clear
  // it.
  live_->state().library_voice->set_combination("combo");
  ok("graph_lab_open", {{"id", "level-graph"}});
  ASSERT_TRUE(set_voice_macro(*live_, {}, "level", std::nan("")));  // JSON has no NaN to send
  // As in the lab's own command, a NaN becomes 0.5. The move has to reach the running graph and
  // the open session alike, or the lab would later show an old position.
  EXPECT_EQ(running_macro("level"), 0.5f);
  EXPECT_EQ((*hold(graph_lab_session_slot()))->macro_positions.at("level"), 0.5);
  // 3.0 is clamped to 1.0, again in both places.
  EXPECT_EQ(ok("set_voice_macro", {{"id", "level"}, {"value", 3.0}}), "null");
  EXPECT_EQ(running_macro("level"), 1.0f);
  EXPECT_EQ((*hold(graph_lab_session_slot()))->macro_positions.at("level"), 1.0);
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());

  const Value trace = parsed(ok("get_control_trace", Value::object()));
  EXPECT_EQ(trace.at("macros").at(0).at("value"), 1.0);
  EXPECT_TRUE(trace.at("modulators").empty());
  // A destination is named by node and parameter, joined with a dot.
  EXPECT_EQ(trace.at("destinations").at(0).at("target"), "level.gain_db");
  // Nothing in this graph follows the input signal, so there is no analysis frame to report.
  EXPECT_TRUE(trace.at("analysis").is_null());

  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(lease);
  EXPECT_EQ(failure("set_voice_macro", {{"id", "level"}, {"value", 0.2}}), kVoiceActivationBusyText);
  // A refused move changes nothing: the macro is still at 1.0 and not at 0.2.
  EXPECT_EQ(running_macro("level"), 1.0f);
}

TEST_F(GraphLab, AnAnalysingGraphTracesItsModulatorAndTheDefaultFrameBeforeAnyBlock) {
  // The envelope modulator has to follow the input, so this graph needs the analysis that the
  // level graph did without. Its root is the gain itself, with no serial node around it.
  write_file(dirs_.user_dir / "env.json",
             R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"env-graph","revision":1,)"
             R"("metadata":{"name":"Envelope"},)"
             R"("compatibility":{"minimum_app_version":"1.0.0","required_effects":["gain"]},)"
             R"("graph":{"root":"g","nodes":[{"kind":"effect","id":"g","type":"gain","params":{"gain_db":0.0}}]},)"
             R"("control":{"modulators":[{"id":"env","type":"envelope",)"
             R"("targets":[{"node":"g","param":"gain_db","depth":0.5,"min":-6,"max":0}]}]}})");
  ok("apply_dsp_preset", {{"id", "env-graph"}});
  // No block has been played yet, so the trace must already be complete with resting values:
  // silence at -120 dB, no voice and no pitch. Comparing the whole reply also catches members that
  // were added or lost.
  EXPECT_EQ(parsed(ok("get_control_trace", Value::object())),
            parsed(R"({"macros":[],"modulators":[{"id":"env","value":0.0}],)"
                   R"("destinations":[{"target":"g.gain_db","requested":0.0,"mapped":0.0,"modulated":0.0,"applied":0.0}],)"
                   R"("analysis":{"level_db":-120.0,"vad":false,"f0_hz":0.0,"confidence":0.0}})"));
}

// ---- calibrations

TEST_F(GraphLab, SaveByIdChecksTheLiveVoiceAndMerges) {
  ok("apply_dsp_preset", {{"id", "level-graph"}});
  // The id of the running chain as text. It names one activation of the preset, so applying the
  // same preset again would give another.
  const std::string activation = std::to_string(live_chain_id());
  EXPECT_EQ(ok("save_dsp_calibration_by_id",
               {{"presetId", "level-graph"}, {"params", {{"level.gain_db", -3.0}}}, {"activationId", activation}}),
            "Saved calibration for Level");
  // Without an activation id only the preset is compared with the live voice. The earlier value
  // has to survive this save, since a save by id merges its parameters into the stored ones.
  EXPECT_EQ(ok("save_dsp_calibration_by_id", {{"presetId", "level-graph"}, {"params", {{"@macro.level", 0.5}}}}),
            "Saved calibration for Level");
  EXPECT_EQ(parsed(ok("load_dsp_calibration_by_id", {{"presetId", "level-graph"}})),
            parsed(R"({"@macro.level":0.5,"level.gain_db":-3.0})"));

  ok("apply_voice", {{"name", "Banana"}});
  // Once another voice is live, its settings must not end up under this preset, whether or not an
  // activation id is sent.
  EXPECT_EQ(failure("save_dsp_calibration_by_id",
                    {{"presetId", "level-graph"}, {"params", {{"level.gain_db", -1.0}}}, {"activationId", activation}}),
            kSelectedVoiceChangedText);
  EXPECT_EQ(failure("save_dsp_calibration_by_id", {{"presetId", "level-graph"}, {"params", Value::object()}}),
            kSelectedVoiceChangedText);
  // The stored value is still -3.0, so the refused -1.0 was not written.
  EXPECT_EQ(settings().voice.dsp_calibration.at("level-graph#graph").at("level.gain_db"), -3.0);
  EXPECT_EQ(failure("load_dsp_calibration_by_id", {{"presetId", "nope"}}), "DSP preset not found: nope");
}

TEST_F(GraphLab, ByNameReplacesWholeAndSeedsTheFirstSaveById) {
  const std::string banana = id_of("Banana");
  EXPECT_EQ(ok("save_dsp_calibration", {{"presetName", "Banana"}, {"params", {{"a.x", 1.0}}}}),
            "Saved calibration for Banana");
  // Unlike a save by id, a save by name replaces the whole entry: a.x from the first save is gone.
  ok("save_dsp_calibration", {{"presetName", "Banana"}, {"params", {{"b.y", 2.0}}}});
  EXPECT_EQ(parsed(ok("load_dsp_calibration", {{"presetName", "Banana"}})), parsed(R"({"b.y":2.0})"));
  // An unknown name is no error here and gives an empty object, whereas an unknown id is refused.
  EXPECT_EQ(parsed(ok("load_dsp_calibration", {{"presetName", "Nobody"}})), Value::object());
  // Nothing has been saved under the id yet, so the load falls back to the entry stored under the
  // preset's name.
  EXPECT_EQ(parsed(ok("load_dsp_calibration_by_id", {{"presetId", banana}})), parsed(R"({"b.y":2.0})"));

  ok("apply_dsp_preset", {{"id", banana}});
  auto saved = save_dsp_calibration_by_id(*live_, *paths_, banana, {{{"b.y", 4.0}}}, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  const AppConfig config = settings();
  // The save by id gets an entry of its own. The one under the name keeps its 2.0 and is not moved
  // or updated.
  EXPECT_EQ(config.voice.dsp_calibration.at(banana).at("b.y"), 4.0);
  EXPECT_EQ(config.voice.dsp_calibration.at("Banana").at("b.y"), 2.0);
  // This voice is flat, so its entry goes under the plain id without the suffix.
  EXPECT_FALSE(config.voice.dsp_calibration.contains(banana + "#graph"));
}

TEST_F(GraphLab, AGraphPresetRunningFlatIsSavedUnderItsPlainId) {
  ok("apply_dsp_preset", {{"id", "level-graph"}});
  *live_->state().live_effect_chain->lock() = dsp::EffectChain();  // the same preset, now a classic chain
  // The key follows the form that is running and not the one on disk: the preset file still holds
  // a graph, but the live chain has none.
  ASSERT_TRUE(save_dsp_calibration_by_id(*live_, *paths_, "level-graph", {{{"level.gain_db", -2.0}}}, std::nullopt));
  EXPECT_TRUE(settings().voice.dsp_calibration.contains("level-graph"));
  EXPECT_FALSE(settings().voice.dsp_calibration.contains("level-graph#graph"));
}

TEST_F(GraphLab, ResetPutsTheUncalibratedVoiceOnAndKeepsItWhileBusy) {
  ok("apply_dsp_preset", {{"id", "level-graph"}});
  ASSERT_TRUE(store_dsp_calibration_by_id(*paths_, "level-graph", {{"level.gain_db", -3.0}}));
  // Taken after the preset was applied; at the end a different id shows that the reset started the
  // voice again.
  std::string activation = std::to_string(live_chain_id());
  {
    // The lease lasts only for this inner block, so the resets below are not refused as busy.
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    ASSERT_TRUE(lease);
    EXPECT_EQ(failure("reset_dsp_calibration", {{"presetId", "level-graph"}, {"activationId", activation}}),
              kVoiceActivationBusyText);
  }
  // The refusal must come before the stored values are deleted; otherwise the calibration would be
  // lost while the voice still plays with it.
  EXPECT_FALSE(settings().voice.dsp_calibration.at("level-graph#graph").empty());
  EXPECT_EQ(failure("reset_dsp_calibration", {{"presetId", "gone"}, {"activationId", activation}}),
            "DSP preset no longer exists");

  // The combination and the stereo settings further down are given values that the reset has to
  // clear, so that the checks at the end cannot pass by default.
  live_->state().library_voice->set_combination("combo");
  *hold(live_->state().live_stereo_settings) = StereoSettings{20.0f, 0.5f, true};
  // The activation id is still the one from the start, since neither refused reset has replaced
  // the chain.
  EXPECT_EQ(ok("reset_dsp_calibration", {{"presetId", "level-graph"}, {"activationId", activation}}), "null");
  EXPECT_TRUE(parsed(ok("load_dsp_calibration_by_id", {{"presetId", "level-graph"}})).empty());
  EXPECT_NE(std::to_string(live_chain_id()), activation);
  EXPECT_FALSE(hold(live_->state().live_stereo_settings)->enabled);
  EXPECT_FALSE(live_->state().library_voice->combination().has_value());
  // The page is told last, after the calibration, the chain and the stereo settings have changed,
  // so a page that reads the state on this event finds the new one.
  EXPECT_EQ(events().back(), "control-state-changed");
}

}  // namespace
}  // namespace kivo::app::graph_lab_test
