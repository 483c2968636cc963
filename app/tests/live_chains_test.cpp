// The live voice's chain builders over a data folder with small user presets: loading by id and
// former name, the classic and graph builders, the runtime preset graph's node ids and metadata,
// the stereo output stage and the offline chain of conversions.

#include "app/live/voice_session/live_chains.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "preset_test_support.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/preset_parse.h"

namespace kivo::app::live_chains_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::write_file;

// The effect's creation defaults with `params`' members over them.
dsp::EffectConfig effect(std::string type, Value params = Value::object(), std::optional<std::string> instance = {},
                         bool enabled = true) {
  // Starts from the params a freshly created effect reports, then overwrites member by member, so
  // a test names just the values it cares about. A type the factory does not know leaves `full`
  // holding nothing but `params`, which lets a test describe an effect that cannot be built, such
  // as "echo9".
  Value full = Value::object();
  if (auto made = dsp::create_effect(type)) full = made->params();
  for (auto it = params.begin(); it != params.end(); ++it) full[it.key()] = *it;
  return dsp::EffectConfig{std::move(instance), std::move(type), enabled, std::move(full)};
}

dsp::VoicePreset preset_of(std::vector<dsp::EffectConfig> effects, std::string name = "Test") {
  dsp::VoicePreset preset;
  preset.name = std::move(name);
  preset.effects = std::move(effects);
  return preset;
}

std::vector<std::string> types_of(const dsp::EffectChain& chain) {
  std::vector<std::string> out;
  for (const auto& e : chain.effects()) out.emplace_back(e->type_id());
  return out;
}

// An effect with no instance id yields an empty string rather than being skipped, so entry n still
// belongs to effect n of the chain.
std::vector<std::string> ids_of(const dsp::EffectChain& chain) {
  std::vector<std::string> out;
  for (const auto& e : chain.effects()) out.emplace_back(e->instance_id().value_or(""));
  return out;
}

// A graph preset document text (schema version 3) with the given nodes under a serial root.
std::string graph_preset_text(std::string_view id, std::string_view nodes, std::string_view children,
                              std::string_view extra_metadata = "", std::string_view extra = "",
                              std::string_view minimum = "1.0.0", std::string_view required = R"("gain")") {
  // Doubled braces come out as literal JSON braces. `id` fills both the document id and the name,
  // so "gph" is named "Graph gph" in error texts. `extra_metadata` and `extra` are pasted right
  // after a finished member, so non-empty text must begin with its own comma. `children` and
  // `required` are lists of already quoted JSON strings.
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":1,)"
      R"("metadata":{{"name":"Graph {}"{}}},"compatibility":{{"minimum_app_version":"{}","required_effects":[{}]}},)"
      R"("graph":{{"root":"root","nodes":[{{"kind":"serial","id":"root","children":[{}]}},{}]}}{}}})",
      id, id, extra_metadata, minimum, required, children, nodes, extra);
}

// The -6.0 dB matters to the tests that use this node: a result of -6.0 shows the document's own
// value was played, and anything else shows that something was laid over it.
constexpr std::string_view kGainNode = R"({"kind":"effect","id":"g","type":"gain","params":{"gain_db":-6.0}})";
constexpr std::string_view kReverbNode =
    R"({"kind":"effect","id":"space","type":"reverb_ir_v2","params":{"ir_preset":"room","mix":0.3}})";

// Fixture giving each test a data folder, a captured log and a factory folder with one voice. The
// graph engine switch and the live rate are reached through free functions and outlive a test, so
// their values, with the stereo setting, are saved before the test and put back after it.
class LiveChains : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Read before a test body can change anything; these three values are what TearDown writes
    // back.
    engine_was_ = dsp_graph_engine_switch().load();
    stereo_was_ = live_->state().live_parameters->current().stereo_output;
    rate_was_ = daze_dsp_rate().load();
    // The sink writes into `log_` by reference, and the filter is lowered to debug so that the
    // builders' messages reach it for the tests that search the text.
    base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
    base::set_log_filter(*base::LogFilter::parse("debug"));
    // The factory folder beside the test's executable, with one shipped voice's file name.
    write_file(folder_ / "bin" / "presets" / "disco_robot.json", testing::legacy_voice_text("Disco Robot"));
  }
  void TearDown() override {
    // All of this runs before the base TearDown because `live_` is still needed to restore the
    // stereo setting. The sinks are cleared here since the one installed refers to `log_`, which
    // dies with the fixture.
    base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter));
    base::set_log_sinks({});
    dsp_graph_engine_switch().store(engine_was_);
    live_->state().live_parameters->set(&LiveParameters::stereo_output, stereo_was_);
    daze_dsp_rate().store(rate_was_);
    CommandTest::TearDown();
  }

  fs::path user_dir() const { return folder_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1"; }
  void add_user(std::string_view file, std::string_view text) { write_file(user_dir() / file, text); }

  // Reads the whole config, replaces the map stored under `key` and writes the file back, so other
  // settings survive and a second call with the same key discards the earlier values.
  void save_calibration(std::string key, std::map<std::string, double> values) {
    AppConfig config = read_app_config_locked(*paths_);
    config.voice.dsp_calibration[std::move(key)] = std::move(values);
    ASSERT_TRUE(config.save_to(config_path(*paths_)).has_value());
  }

  // Everything logged since SetUp; nothing clears it between loop passes, so a search can also
  // match a line from an earlier case.
  std::string log_text() const { return log_.str(); }
  // Text for failure messages: one "file: message" line for each preset the library refused, or
  // the folder lookup's error if the folders cannot be resolved. It tells a preset that failed to
  // load from one that was never found.
  std::string library_issues() const {
    std::string out;
    auto dirs = resolve_dsp_preset_dirs(*paths_);
    if (!dirs) return dirs.error().text();
    for (const DspPresetIssue& issue : collect_dsp_presets(*dirs).issues) out += issue.fileName + ": " + issue.message + "\n";
    return out;
  }

  std::ostringstream log_;
  // Placeholders until SetUp stores the real values.
  bool engine_was_ = true;
  bool stereo_was_ = false;
  std::uint32_t rate_was_ = 48000;
};

// ---- the classic builder and preset loading

TEST_F(LiveChains, ClassicChainGetsOneInputLevelStageAndOutputProtection) {
  // The classic builder is chosen by this switch, and the null plan checked below is the sign that
  // no graph was compiled.
  dsp_graph_engine_switch().store(false);
  struct Case {
    const char* name;
    std::vector<dsp::EffectConfig> effects;
    std::size_t agc_count;
    bool protection;
  };
  // A single name and value pair in double braces makes a JSON object with one member, not an
  // array.
  const Value enabled_limiter{{"ceiling_db", -1.0}};
  std::vector<Case> cases;
  cases.push_back({"gain only", {effect("gain")}, 1, true});
  cases.push_back({"own agc", {effect("agc"), effect("gain")}, 1, true});
  // The two kinds of stage treat a disabled effect differently. A disabled AGC still counts as the
  // preset's own, so the total stays at one, while a disabled limiter does not count as
  // protection, so the output stage is added all the same.
  cases.push_back({"disabled agc still counts", {effect("agc", Value::object(), {}, false)}, 1, true});
  cases.push_back({"enabled limiter", {effect("gain"), effect("limiter", enabled_limiter)}, 1, false});
  cases.push_back({"disabled limiter", {effect("limiter", enabled_limiter, {}, false)}, 1, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = instantiate_dsp_preset(preset_of(c.effects));
    ASSERT_TRUE(chain.has_value()) << chain.error();
    EXPECT_EQ(chain->plan(), nullptr);
    const auto types = types_of(*chain);
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(types, "agc")), c.agc_count);
    const auto ids = ids_of(*chain);
    // The added stage is recognised by its instance id, not its type, because a preset's own
    // limiter would otherwise be mistaken for it.
    EXPECT_EQ(std::ranges::count(ids, "kivo-output-protection") == 1, c.protection);
  }
}

TEST_F(LiveChains, AnUnknownEffectFailsTheWholeBuild) {
  // Run with both engines, since the graph engine can fall back to a classic chain: an unknown
  // effect must end in the same error on either path, not in a chain that lacks the effect.
  for (const bool graph : {false, true}) {
    dsp_graph_engine_switch().store(graph);
    auto chain = instantiate_dsp_preset(preset_of({effect("gain"), effect("echo9"), effect("gain")}));
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error(), "Unknown DSP effect: echo9");
  }
}

TEST_F(LiveChains, PresetsAreFoundByIdOrFormerNameAndAMisspeltIdIsNamedAsPassed) {
  add_user("warm.json", testing::v1_text("warm-room", 1, "Warm Room"));
  auto by_id = load_daze_dsp_preset(*paths_, "warm-room");
  ASSERT_TRUE(by_id.has_value()) << by_id.error();
  EXPECT_EQ(by_id->entry.id, "warm-room");
  EXPECT_EQ(by_id->preset.name, "Warm Room");

  // "robot disco" is a former name of the factory voice "Disco Robot".
  auto former = load_daze_dsp_preset(*paths_, "Robot Disco");
  ASSERT_TRUE(former.has_value()) << former.error();
  EXPECT_EQ(former->entry.name, "Disco Robot");
  EXPECT_TRUE(former->entry.isFactory);

  // The leading space and the capitals come back unchanged in the message, hence the two spaces
  // after the colon: one belongs to the message, one to the id.
  auto missing = load_daze_dsp_preset(*paths_, " Warm-Roomm");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "DSP preset not found:  Warm-Roomm");
}

TEST_F(LiveChains, ATooNewPresetCannotBeApplied) {
  // "9.0.0" is what makes this preset too new. The file is still found, so the error says it
  // cannot be applied, not that it was not found.
  add_user("new.json", testing::v1_text("too-new", 1, "Too New", -3.0, "9.0.0"));
  auto loaded = load_daze_dsp_preset(*paths_, "too-new");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("DSP preset 'too-new' cannot be applied: ")) << loaded.error();
}

// A graph preset's key parameters (the library keeps none for graph-only files, so the entry is
// built here).
TEST_F(LiveChains, SavedGraphValuesAreClampedIntoTheirControlRange) {
  // The control's range, -12 to 0, is what saved values are held to; the text starts with a comma
  // because it follows the name in the metadata.
  const std::string controls =
      R"(,"controls":[{"effect_instance_id":"g","param":"gain_db","label":"Gain","min":-12.0,"max":0.0,"step":0.5}])";
  auto document = dsp::parse_graph_preset_document(graph_preset_text("calibrated", kGainNode, R"("g")", controls));
  ASSERT_TRUE(document.has_value()) << document.error().message;
  DspPresetEntry entry;
  entry.id = "calibrated";
  entry.graph = *document;
  struct Case {
    double saved;
    double want;
  };
  // 40 is pulled down to 0, -30 is raised to -12, and -3.5 is inside the range and stays. None of
  // the wanted values equals the node's own -6.0, so a saved value that was ignored would fail
  // every case.
  for (const Case c : {Case{40.0, 0.0}, Case{-30.0, -12.0}, Case{-3.5, -3.5}}) {
    SCOPED_TRACE(c.saved);
    // Saved graph values live under the preset id plus "#graph", and each is named by instance id,
    // a dot and the parameter. It has to be saved before the chain is prepared, which is when the
    // value is picked up.
    save_calibration("calibrated#graph", {{"g.gain_db", c.saved}});
    // The flat preset passed here is empty; the effect comes from `entry.graph`.
    auto chain = prepare_daze_dsp_chain(*paths_, entry, dsp::VoicePreset{});
    ASSERT_TRUE(chain.has_value()) << chain.error();
    EXPECT_EQ(chain_kind(*chain), ChainKind::graph_preset);
    // The graph's own node is the first effect, so no input level stage was put ahead of it as the
    // classic builder does.
    const auto& gain = chain->effects().front();
    ASSERT_EQ(gain->instance_id().value_or(""), "g");
    EXPECT_DOUBLE_EQ(gain->params().at("gain_db").get<double>(), c.want);
  }
}

TEST_F(LiveChains, WithTheGraphEngineAFlatPresetThatCannotBeAGraphPlaysAsAClassicChain) {
  dsp_graph_engine_switch().store(true);
  auto small = instantiate_dsp_preset(preset_of({effect("gain")}));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(chain_kind(*small), ChainKind::flat_graph);

  // 70 gains are too many for a graph, yet the preset must still play. The 72 effects are those 70
  // plus the input level stage and the output protection, so the fallback gets the same added
  // stages as a chosen classic chain.
  std::vector<dsp::EffectConfig> many(70, effect("gain"));
  auto big = instantiate_dsp_preset(preset_of(many, "Big"));
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(chain_kind(*big), ChainKind::classic);
  EXPECT_EQ(big->effects().size(), 72u);
  // The reason between the brackets is left open; only the text on either side of it is fixed.
  EXPECT_NE(log_text().find("Voice effects engine: 'Big' cannot run as a graph ("), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("); using Classic"), std::string::npos);
}

// ---- the runtime preset graph

TEST_F(LiveChains, RuntimeGraphNodeIdsFollowChainPositionsAndStayUnique) {
  // The document is made from the preset together with its classic chain, so the added stages show
  // up as nodes too.
  dsp_graph_engine_switch().store(false);
  struct Case {
    const char* name;
    std::vector<dsp::EffectConfig> effects;
  };
  const std::vector<Case> cases{
      {"two gains", {effect("gain"), effect("gain")}},
      {"root and a shared id", {effect("gain", Value::object(), "root"), effect("gain", Value::object(), "x"),
                                effect("gain", Value::object(), "x")}},
      {"characters dropped", {effect("gain", Value::object(), "a b\xc3\xa9" "c"), effect("gain", Value::object(), "\xc3\xa9 \xc3\xa9"),
                              effect("gain", Value::object(), "  ")}},
  };
  // Without an instance id a node is named by type and position: the two gains follow the input
  // level stage and become "gain-2" and "gain-3". "root" is taken by the serial root, so an effect
  // of that name becomes "root-2", and a second "x" becomes "x-2". Spaces and non-ASCII characters
  // are dropped, and an id with nothing left becomes "node", then "node-2".
  const std::vector<std::vector<std::string>> want_ids{
      {"kivo-input-level", "gain-@", "gain-@", "kivo-output-protection"},
      {"kivo-input-level", "root-2", "x", "x-2", "kivo-output-protection"},
      {"kivo-input-level", "abc", "node", "node-2", "kivo-output-protection"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto classic = instantiate_dsp_preset(preset_of(cases[i].effects));
    ASSERT_TRUE(classic.has_value());
    const dsp::DspPresetDocumentV2 document = runtime_preset_graph_document(preset_of(cases[i].effects), *classic);
    // One node for each effect plus the serial root, which comes first; the loop below therefore
    // starts at 1, and `n` is also the 1-based chain position.
    ASSERT_EQ(document.graph.nodes.size(), classic->effects().size() + 1);
    EXPECT_EQ(document.graph.nodes.front().id(), "root");
    std::vector<std::string> got;
    std::vector<std::string> want;
    for (std::size_t n = 1; n < document.graph.nodes.size(); ++n) {
      got.push_back(document.graph.nodes[n].id());
      std::string w = want_ids[i][n - 1];
      if (w == "gain-@") w = fmt::format("gain-{}", n);  // the 1-based chain position
      want.push_back(w);
    }
    // The input-level AGC sorts by its rank, not necessarily first: compare as sets of positions.
    std::ranges::sort(got);
    std::ranges::sort(want);
    // Sorting keeps repeats, so an id given to two nodes would still show up as a difference.
    EXPECT_EQ(got, want);
    EXPECT_TRUE(dsp::validate_dsp_preset_v2(document).has_value());
    EXPECT_EQ(document.graph.ordering, dsp::GraphOrdering::V1Stages);
  }
}

TEST_F(LiveChains, RuntimeGraphNamesAreCleanedAndCut) {
  const std::string ninety(90, 'n');
  struct Case {
    std::string name;
    std::string want;
  };
  // Control characters are removed, both the ASCII ones and those from U+0080 on, which take two
  // bytes in UTF-8 (C2 85, C2 9F). A name that is then empty or blank becomes "Voice", and 90
  // letters are cut to 80. The literals are split because a hex escape would otherwise swallow the
  // following "B" or "C" as a digit.
  const std::vector<Case> cases{{"\x01\x1f\x7f\xc2\x85", "Voice"}, {"  ", "Voice"}, {ninety, std::string(80, 'n')},
                                {"A\x07" "B\xc2\x9f" "C", "ABC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const dsp::VoicePreset preset = preset_of({effect("gain")}, c.name);
    auto classic = instantiate_dsp_preset(preset);
    ASSERT_TRUE(classic.has_value());
    EXPECT_EQ(runtime_preset_graph_document(preset, *classic).metadata.name, c.want);
  }
}

TEST_F(LiveChains, AGraphIsPreparedOnlyForAUsableLiveRate) {
  // The reverb must be named in the required effects here, as the helper's default lists just
  // "gain".
  auto document = dsp::parse_graph_preset_document(graph_preset_text("gph", kReverbNode, R"("space")", "", "", "1.0.0", R"("reverb_ir_v2")"));
  ASSERT_TRUE(document.has_value()) << document.error().message;
  for (const std::uint32_t rate : {44100u, 7999u, 192001u}) {
    SCOPED_TRACE(rate);
    daze_dsp_rate().store(rate);
    auto chain = compile_daze_voice_graph(*document);
    ASSERT_TRUE(chain.has_value()) << chain.error();
    // A rate that cannot be used does not fail the build: the chain compiles and reports 0 as its
    // prepared rate. The expected value comes from is_usable_dsp_rate, so the test holds the
    // builder to that function's answer.
    EXPECT_EQ(chain->prepared_rate(), is_usable_dsp_rate(rate) ? rate : 0u);
  }
  // Added after parsing, so the compile step is the one that meets it: a serial node whose child
  // "nope" does not exist. The rate is still 192001, which the loop has just shown to compile, so
  // the error is the graph's.
  document->graph.nodes.push_back(dsp::GraphNode{dsp::GraphNodeSerial{.id = "orphan", .bypass = false, .children = {"nope"}}});
  auto broken = compile_daze_voice_graph(*document);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Voice graph 'Graph gph' cannot run: ")) << broken.error();
}

// ---- the stereo output stage

TEST_F(LiveChains, StereoStageFollowsTheSwitchAndTheGraphSection) {
  live_->state().live_parameters->set(&LiveParameters::stereo_output, true);
  dsp_graph_engine_switch().store(false);
  auto classic = instantiate_dsp_preset(preset_of({effect("gain")}));
  ASSERT_TRUE(classic.has_value());
  // A classic chain has no plan and thus no stereo section, so its stage gets the defaults: width
  // 1, side ratio 0.5, centred pan and no room.
  dsp::EffectChain with_stage = apply_stereo_output_settings(*live_->state().live_parameters, std::move(*classic));
  ASSERT_NE(with_stage.stereo_stage(), nullptr);
  EXPECT_FLOAT_EQ(with_stage.stereo_stage()->side_processor.width_target, 1.0f);
  EXPECT_FLOAT_EQ(with_stage.stereo_stage()->side_processor.max_side_ratio, 0.5f);
  EXPECT_FLOAT_EQ(with_stage.stereo_stage()->side_processor.pan, 0.0f);
  EXPECT_FALSE(with_stage.stereo_stage()->space.has_value());

  auto document = dsp::parse_graph_preset_document(graph_preset_text("gph", kGainNode, R"("g")"));
  ASSERT_TRUE(document.has_value());
  struct Case {
    const char* name;
    double width, pan;
    std::optional<dsp::SpaceConfig> space;
    float want_width, want_pan;
    bool want_space;
    float want_amount;
  };
  // Width 3.0 is held to 1.5 and pan -2.0 to -1.0. A room with amount 0 is left out altogether,
  // while 2.5 keeps the room with its amount held to 1.
  const std::vector<Case> cases{
      {"clamped", 3.0, -2.0, std::nullopt, 1.5f, -1.0f, false, 0.0f},
      {"no amount", 1.0, 0.0, dsp::SpaceConfig{"room", 0.0, 1.0}, 1.0f, 0.0f, false, 0.0f},
      {"amount above one", 1.0, 0.0, dsp::SpaceConfig{"room", 2.5, 1.0}, 1.0f, 0.0f, true, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compiled anew for each case, because applying the settings takes the chain over by move.
    auto chain = dsp::compile_preset_graph(*document);
    ASSERT_TRUE(chain.has_value());
    // The section must be on the plan before the settings are applied, as the stage is built from
    // it.
    chain->plan()->stereo_section = dsp::StereoSection{.width = c.width, .pan = c.pan, .max_side_ratio = 0.5,
                                                       .space = c.space, .channels = {}};
    dsp::EffectChain stereo = apply_stereo_output_settings(*live_->state().live_parameters, std::move(*chain));
    ASSERT_NE(stereo.stereo_stage(), nullptr);
    EXPECT_FLOAT_EQ(stereo.stereo_stage()->side_processor.width_target, c.want_width);
    EXPECT_FLOAT_EQ(stereo.stereo_stage()->side_processor.pan, c.want_pan);
    EXPECT_EQ(stereo.stereo_stage()->space.has_value(), c.want_space);
    if (c.want_space) {
      EXPECT_FLOAT_EQ(stereo.stereo_stage()->amount, c.want_amount);
    }
    // The plan has its own `stereo` beside the chain's stage; both have to appear and go together.
    EXPECT_NE(stereo.plan()->stereo, nullptr);

    // The chain that already has a stage is passed through again with the switch off, which must
    // take the stage away and not merely skip adding one. The switch is then turned on again for
    // the next case.
    live_->state().live_parameters->set(&LiveParameters::stereo_output, false);
    dsp::EffectChain mono = apply_stereo_output_settings(*live_->state().live_parameters, std::move(stereo));
    EXPECT_EQ(mono.stereo_stage(), nullptr);
    EXPECT_EQ(mono.plan()->stereo, nullptr);
    live_->state().live_parameters->set(&LiveParameters::stereo_output, true);
  }
}

TEST_F(LiveChains, ARefusedRoomLeavesTheVoiceMono) {
  live_->state().live_parameters->set(&LiveParameters::stereo_output, true);
  auto document = dsp::parse_graph_preset_document(graph_preset_text("gph", kGainNode, R"("g")"));
  ASSERT_TRUE(document.has_value());
  auto chain = dsp::compile_preset_graph(*document);
  ASSERT_TRUE(chain.has_value());
  // "nowhere" is not a known room, and its amount of 0.5 keeps it from being dropped as a silent
  // one. The refusal removes the whole stereo stage, not just the room, and the reason goes to the
  // log instead of to the caller.
  chain->plan()->stereo_section =
      dsp::StereoSection{.width = 1.0, .pan = 0.0, .max_side_ratio = 0.5, .space = dsp::SpaceConfig{"nowhere", 0.5, 1.0}, .channels = {}};
  dsp::EffectChain result = apply_stereo_output_settings(*live_->state().live_parameters, std::move(*chain));
  EXPECT_EQ(result.stereo_stage(), nullptr);
  EXPECT_EQ(result.plan()->stereo, nullptr);
  EXPECT_NE(log_text().find("Stereo output: voice stays mono ("), std::string::npos) << log_text();
}

TEST_F(LiveChains, AChainWithoutEffectsIsLeftAsItIs) {
  for (const bool stereo : {true, false}) {
    live_->state().live_parameters->set(&LiveParameters::stereo_output, stereo);
    dsp::EffectChain empty;
    // Read before the move; the same id afterwards shows that the chain handed back is the one
    // passed in, not a rebuilt one.
    const std::uint64_t id = empty.id();
    dsp::EffectChain result = apply_stereo_output_settings(*live_->state().live_parameters, std::move(empty));
    EXPECT_EQ(result.id(), id);
    EXPECT_EQ(result.stereo_stage(), nullptr);
  }
}

TEST_F(LiveChains, StereoOutputValuesAreClampedAndScaled) {
  StereoOutputCells cells{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint64_t>>(0),
                          std::make_shared<std::atomic<std::uint64_t>>(0)};
  struct Case {
    float delay_ms, width;
    bool enabled;
    std::uint64_t want_delay, want_width;
  };
  // Delay is held to 5 to 30 ms and stored in tenths: 2.0 gives 50 and 40.0 gives 300. Width is
  // held to at most 1 and stored in percent, so 1.7 gives 100. Fractions are lost: 12.34 ms gives
  // 123 and 0.255 gives 25. The second case shows that the values are stored even when the stage
  // is off.
  for (const Case c : {Case{2.0f, 1.7f, true, 50, 100}, Case{40.0f, 0.5f, false, 300, 50}, Case{15.0f, 1.0f, true, 150, 100},
                       Case{12.34f, 0.255f, true, 123, 25}}) {
    SCOPED_TRACE(c.delay_ms);
    log_dsp_effects_state(cells, StereoSettings{c.delay_ms, c.width, c.enabled});
    EXPECT_EQ(cells.delay_tenths_ms->load(), c.want_delay);
    EXPECT_EQ(cells.width_percent->load(), c.want_width);
    EXPECT_EQ(cells.enabled->load(), c.enabled);
  }
  // The log shows the settings as passed, 2.0 ms and 1.70, not the clamped 5.0 ms and 1.0 that
  // went into the cells.
  EXPECT_NE(log_text().find("Stereo widener output stage: ON (delay=2.0ms, width=1.70)"), std::string::npos) << log_text();
}

// ---- the offline chain of conversions

TEST_F(LiveChains, OfflineChainsMatchIdsExactlyAndLeaveTheLiveChainAlone) {
  dsp_graph_engine_switch().store(true);  // graph presets are listed only with the graph engine
  add_user("warm.json", testing::v1_text("warm-room", 1, "Warm Room", -4.0));
  add_user("new.json", testing::v1_text("too-new", 1, "Too New", -3.0, "9.0.0"));
  add_user("graph.json", graph_preset_text("graphy", kGainNode, R"("g")"));

  auto live = instantiate_dsp_preset(preset_of({effect("gain", Value{{"gain_db", -1.0}})}));
  ASSERT_TRUE(live.has_value());
  // Taken before the chain is moved into the live slot, to be compared once the conversions'
  // chains have been built.
  const std::uint64_t live_id = live->id();
  ASSERT_TRUE(swap_into_slot(*live_->state().live_effect_chain, std::move(*live), false, std::nullopt));

  // Differs from the stored id in capitals alone and is refused, unlike the live lookup, which
  // accepts "Robot Disco" for the former name "robot disco".
  auto case_differs = prepare_offline_dsp_chain(*paths_, "Warm-Room");
  ASSERT_FALSE(case_differs.has_value());
  EXPECT_EQ(case_differs.error(), "DSP preset not found: Warm-Room");

  auto too_new = prepare_offline_dsp_chain(*paths_, "too-new");
  ASSERT_FALSE(too_new.has_value());
  // This message quotes the preset's name, "Too New", where the live loader's quotes the id,
  // "too-new".
  EXPECT_TRUE(too_new.error().starts_with("DSP preset 'Too New' cannot be applied: ")) << too_new.error();

  auto flat = prepare_offline_dsp_chain(*paths_, "warm-room");
  ASSERT_TRUE(flat.has_value()) << flat.error();
  EXPECT_EQ(chain_kind(*flat), ChainKind::flat_graph);
  // Searched by type and not by position, since the builder adds stages of its own around a flat
  // preset's effects.
  const std::vector<std::string> flat_types = types_of(*flat);
  EXPECT_NE(std::ranges::find(flat_types, "gain"), flat_types.end());

  auto graph = prepare_offline_dsp_chain(*paths_, "graphy");
  ASSERT_TRUE(graph.has_value()) << graph.error() << library_issues();
  EXPECT_EQ(chain_kind(*graph), ChainKind::graph_preset);
  // Nothing was saved for this preset, so the gain is the document's own -6.0.
  EXPECT_DOUBLE_EQ(graph->effects().front()->params().at("gain_db").get<double>(), -6.0);

  // The slot still holds the chain put there at the start, so building offline chains, whether
  // refused or successful, did not replace it.
  auto held = live_->state().live_effect_chain->lock();
  EXPECT_EQ(held->id(), live_id);
}

}  // namespace
}  // namespace kivo::app::live_chains_test
