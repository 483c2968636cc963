/*
 * Checks the validators that accept or refuse a preset's control data: required effects and preset
 * controls, the control section with its macros, modulators and analysis tap, single targets and
 * their bounds, and each modulator kind's numbers. Most tests are tables in which a case alters a
 * fresh document or supplies one value, and the outcome is compared with a pass or an exact error.
 * Many cases carry two faults at once, so they also fix the order of the checks. Messages quote
 * ids, ranges and authored values from the shared control graph, so a change to that fixture can
 * break them.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/control_validation.h"
#include "kivo-dsp/graph_validation.h"
#include "support/control_graph.h"

namespace kivo::dsp::control_validation_test {
namespace {

using base::json::Value;
using control::Modulator;
using control::TargetCurve;
using testing::control_graph_document;
using testing::effect_node;
using testing::invalid;
using testing::invalid_params;
using testing::lfo;
using testing::macro;
using testing::macro_target;
using testing::mod_target;
using testing::Outcome;
using testing::pass;
using testing::serial_node;
using testing::source_node;

// Range comparisons with NaN are false whichever way they are written, so the cases using it
// expect a separate finite-number error instead of a range error.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One table row: `change` edits a document made for that row alone, so rows cannot affect one
// another, and `want` is the outcome of the check that follows.
struct DocumentCase {
  std::string name;
  std::function<void(DspPresetDocumentV2&)> change;
  Outcome want;
};

// The control graph with a control section holding one macro on the output gain.
DspPresetDocumentV2 with_controls() {
  DspPresetDocumentV2 document = control_graph_document();
  document.control = control::ControlSection{};
  // The macro is valid as it stands, with -6..0 inside the output's -60..24, so a failing case
  // fails through its own change. Its id `m` appears in the expected messages.
  document.control->macros.push_back(macro("m", {macro_target("@output", "gain_db", -6, 0)}));
  return document;
}

// Needs a control section with at least one macro; `front` on an empty list is undefined.
// `with_controls` guarantees both.
control::Macro& first_macro(DspPresetDocumentV2& d) { return d.control->macros.front(); }

// Replaces the whole list, so the starting output target does not count towards the 1 to 8
// allowed.
void set_macro_targets(DspPresetDocumentV2& d, std::vector<control::MacroTarget> targets) {
  first_macro(d).targets = std::move(targets);
}

// Each case changes the document of `with_controls` and runs the control section check on it.
void run_section_cases(const std::vector<DocumentCase>& cases) {
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV2 document = with_controls();
    c.change(document);
    testing::expect_outcome(validate_control_section(document), c.want);
  }
}

TEST(ValidateControlReferences, MatchesRequiredEffectsAndPresetControls) {
  // Appends one preset control and leaves its other fields valid, so the outcome depends on the
  // node and parameter given.
  const auto add_control = [](DspPresetDocumentV2& d, std::string node, std::string param) {
    DspPresetControl control;
    control.effect_instance_id = std::move(node);
    control.param = std::move(param);
    control.label = "Control";
    control.max = 1;
    control.step = 0.1;
    d.metadata.controls.push_back(control);
  };
  const std::string mismatch = "required_effects must exactly match the effect types in the graph";
  // Repeats and order do not matter, but the sets must match, and source types stay out: listing
  // `song` fails although the graph holds a song. Parameters that force a rebuild are refused for
  // that reason before it matters whether they are written in params, which is why `damping` gets
  // the rebuild message and not the unknown-parameter one.
  const std::vector<DocumentCase> cases{
      {"the graph's types", [](DspPresetDocumentV2&) {}, pass()},
      {"repeats and order ignored",
       [](DspPresetDocumentV2& d) {
         auto& required = d.compatibility.required_effects;
         // The reversed copy is made first because a vector must not be given its own range to
         // insert. The list then holds each type at least twice, in two orders.
         const std::vector<std::string> reversed(required.rbegin(), required.rend());
         required.insert(required.end(), reversed.begin(), reversed.end());
       },
       pass()},
      {"one type missing", [](DspPresetDocumentV2& d) { d.compatibility.required_effects.pop_back(); }, invalid(mismatch)},
      {"a source type listed", [](DspPresetDocumentV2& d) { d.compatibility.required_effects.push_back("song"); },
       invalid(mismatch)},
      {"a graph of sources needs none",
       [](DspPresetDocumentV2& d) {
         // With a single source and no effects the matching list is empty, so the fixture's
         // required effects have to be cleared too.
         d.graph = testing::graph_of("s", {source_node("s", "synth")});
         d.compatibility.required_effects.clear();
       },
       pass()},
      {"a control on the reverb's mix", [&](DspPresetDocumentV2& d) { add_control(d, "verb", "mix"); }, pass()},
      {"a control on the reverb's decay", [&](DspPresetDocumentV2& d) { add_control(d, "verb", "decay_scale"); },
       invalid_params("control on 'verb' cannot target 'decay_scale': it rebuilds the impulse response")},
      {"a control on the reverb's damping, absent from params",
       [&](DspPresetDocumentV2& d) { add_control(d, "verb", "damping"); },
       invalid_params("control on 'verb' cannot target 'damping': it rebuilds the impulse response")},
      {"a control on a song's layer", [&](DspPresetDocumentV2& d) { add_control(d, "tune", "layer"); },
       invalid_params("control on 'tune' cannot target 'layer': it rebuilds the node")},
      {"a control on a serial", [&](DspPresetDocumentV2& d) { add_control(d, "main", "mix"); },
       invalid("control references missing effect node 'main'")},
      {"a control on no node", [&](DspPresetDocumentV2& d) { add_control(d, "gone", "mix"); },
       invalid("control references missing effect node 'gone'")},
      {"a parameter the effect has but params omit", [&](DspPresetDocumentV2& d) { add_control(d, "eq", "bell2_db"); },
       invalid("control references unknown parameter 'bell2_db' on 'eq'")},
      {"a parameter of a source written in params",
       [&](DspPresetDocumentV2& d) {
         // A control is accepted when its parameter is written in the node's params. Writing
         // `gain_db` here makes it known on `tune`, whereas `bell2_db` on `eq` is refused above
         // for being left out.
         std::get<GraphNode::Source>(d.graph.nodes.back().node).params = Value{{"gain_db", -3.0}};
         add_control(d, "tune", "gain_db");
       },
       pass()},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV2 document = control_graph_document();
    c.change(document);
    testing::expect_outcome(validate_control_references(document), c.want);
  }
}

TEST(ValidateControlSection, ChecksTempoCountsAndIds) {
  // Clears the starting macro first, so the document ends with exactly `n` macros, with ids `m0`,
  // `m1` and so on.
  const auto macros = [](int n) {
    return [n](DspPresetDocumentV2& d) {
      d.control->macros.clear();
      for (int i = 0; i < n; ++i) {
        d.control->macros.push_back(macro("m" + std::to_string(i), {macro_target("@output", "gain_db", -6, 0)}));
      }
    };
  };
  // Appends without clearing, because the starting document has no modulators. The `l` prefix
  // keeps these ids apart from the macros', as the two share one set of ids.
  const auto lfos = [](int n) {
    return [n](DspPresetDocumentV2& d) {
      for (int i = 0; i < n; ++i) {
        d.control->modulators.push_back(lfo("l" + std::to_string(i), {mod_target("@output", "gain_db", -6, 0)}));
      }
    };
  };
  // Several rows hold two faults to show which is reported. Nine macros with a bad id fail on the
  // count, so counting comes before the ids. An empty macro label together with an empty modulator
  // id fails on the id, so macros and modulators both have their ids checked before any macro's
  // contents. Tempo includes both ends, 20 and 300; 19.99 is out of range, while NaN gets the
  // finite-number error.
  const std::vector<DocumentCase> cases{
      {"no section in a version-2 document",
       [](DspPresetDocumentV2& d) { d.control.reset(); d.schema_version = 2; }, pass()},
      {"a section in a version-2 document", [](DspPresetDocumentV2& d) { d.schema_version = 2; },
       invalid("a control section (macros, modulators) needs schema_version 3")},
      {"tempo 20", [](DspPresetDocumentV2& d) { d.control->tempo_bpm = 20; }, pass()},
      {"tempo 300", [](DspPresetDocumentV2& d) { d.control->tempo_bpm = 300; }, pass()},
      {"tempo 19.99", [](DspPresetDocumentV2& d) { d.control->tempo_bpm = 19.99; },
       invalid_params("control tempo_bpm must be between 20 and 300")},
      {"tempo NaN", [](DspPresetDocumentV2& d) { d.control->tempo_bpm = kNaN; },
       invalid("control tempo_bpm is not a bounded finite number")},
      {"eight macros and eight modulators", [&](DspPresetDocumentV2& d) { macros(8)(d); lfos(8)(d); }, pass()},
      {"nine macros, one with a bad id",
       [&](DspPresetDocumentV2& d) { macros(9)(d); d.control->macros[0].id = "bad id"; },
       invalid_params("a voice has at most 8 macros and 8 modulators")},
      {"nine modulators", lfos(9), invalid_params("a voice has at most 8 macros and 8 modulators")},
      {"a macro and a modulator sharing an id",
       [&](DspPresetDocumentV2& d) { lfos(1)(d); d.control->modulators[0] = lfo("m", {mod_target("@output", "gain_db", -6, 0)}); },
       invalid_params("duplicate control id 'm'")},
      {"ids are all checked before any macro",
       [&](DspPresetDocumentV2& d) { first_macro(d).label = ""; lfos(1)(d); d.control->modulators[0] = lfo("", {}); },
       invalid("control id must contain 1 to 64 visible characters")},
      {"an id with a space", [](DspPresetDocumentV2& d) { first_macro(d).id = "my macro"; },
       invalid("control id contains unsupported characters")},
  };
  run_section_cases(cases);
}

TEST(ValidateControlSection, ChecksMacrosAndTheirTargets) {
  // Numbers pass two gates: a magnitude limit of 1000000, then the target's own range. So
  // 1000000.5 is called unbounded, while 1000000 is merely outside -60..24. Bounds are compared
  // exactly with widened 32-bit limits: 0.9 lies just above 0.8999999761581421, and 0.1 just below
  // 0.10000000149011612, so both fail. A macro may run downwards, with min above max. An exp curve
  // also looks at the authored value: 0.5..2 suits the bell at 3 dB but not the negative gain of
  // `in`.
  const std::vector<DocumentCase> cases{
      {"a label of 32 characters", [](DspPresetDocumentV2& d) { first_macro(d).label = std::string(32, 'x'); }, pass()},
      {"a label of 33 characters", [](DspPresetDocumentV2& d) { first_macro(d).label = std::string(33, 'x'); },
       invalid("macro label must contain 1 to 32 visible characters")},
      {"default 1", [](DspPresetDocumentV2& d) { first_macro(d).default_value = 1; }, pass()},
      {"default 1.5", [](DspPresetDocumentV2& d) { first_macro(d).default_value = 1.5; },
       invalid_params("macro 'm' default must be between 0 and 1")},
      {"default infinite", [](DspPresetDocumentV2& d) { first_macro(d).default_value = INFINITY; },
       invalid("macro default is not a bounded finite number")},
      {"smoothing absent", [](DspPresetDocumentV2& d) { first_macro(d).smoothing_ms.reset(); }, pass()},
      {"smoothing 2000", [](DspPresetDocumentV2& d) { first_macro(d).smoothing_ms = 2000; }, pass()},
      {"smoothing 2000.5", [](DspPresetDocumentV2& d) { first_macro(d).smoothing_ms = 2000.5; },
       invalid_params("macro smoothing_ms must be between 0 and 2000")},
      {"no targets", [](DspPresetDocumentV2& d) { set_macro_targets(d, {}); },
       invalid_params("macro 'm' needs 1 to 8 targets")},
      {"nine targets",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, std::vector(9, macro_target("@output", "gain_db", -6, 0))); },
       invalid_params("macro 'm' needs 1 to 8 targets")},
      {"min above max", [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("@output", "gain_db", 0, -6)}); },
       pass()},
      {"max 24", [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("@output", "gain_db", -60, 24)}); }, pass()},
      {"max 24.5", [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("@output", "gain_db", -6, 24.5)}); },
       invalid_params("macro target max 24.5 on '@output.gain_db' is outside -60..24")},
      {"min 1000000.5", [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("@output", "gain_db", 1000000.5, 0)}); },
       invalid("macro target min is not a bounded finite number")},
      {"min 1000000 is bounded but outside",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("@output", "gain_db", 1000000, 0)}); },
       invalid_params("macro target min 1000000 on '@output.gain_db' is outside -60..24")},
      {"a branch bound outside its range",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("par", "gain_db", -6, 12.25, TargetCurve::Linear, "dry")}); },
       invalid_params("macro target max 12.25 on 'par/dry.gain_db' is outside -60..12")},
      {"a blend bound outside its range",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("bl", "mix", -0.5, 1)}); },
       invalid_params("macro target min -0.5 on 'bl.mix' is outside 0..1")},
      {"a delay's feedback max 0.9 has no 32-bit form",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("d", "feedback", 0, 0.9)}); },
       invalid_params("macro target max 0.9 on 'd.feedback' is outside 0..0.8999999761581421")},
      {"a delay's feedback max 0.8999999761581421",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("d", "feedback", 0, 0.8999999761581421)}); },
       pass()},
      {"a tremolo's rate min 0.1 has no 32-bit form",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("wet", "rate", 0.1, 5)}); },
       invalid_params("macro target min 0.1 on 'wet.rate' is outside 0.10000000149011612..20")},
      {"an exp target of one sign",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("eq", "bell1_db", 0.5, 2, TargetCurve::Exp)}); },
       pass()},
      {"an exp target with min 0",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("eq", "bell1_db", 0, 2, TargetCurve::Exp)}); },
       invalid_params("macro 'm': an exp curve needs min, max and the authored value of one sign, none zero")},
      {"an exp target against a negative authored value",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("in", "gain_db", 0.5, 2, TargetCurve::Exp)}); },
       invalid_params("macro 'm': an exp curve needs min, max and the authored value of one sign, none zero")},
      {"an exp target all negative",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("in", "gain_db", -12, -1, TargetCurve::Exp)}); },
       pass()},
      {"a smooth target across zero",
       [](DspPresetDocumentV2& d) { set_macro_targets(d, {macro_target("eq", "bell1_db", -6, 6, TargetCurve::Smooth)}); },
       pass()},
      {"the second target fails",
       [](DspPresetDocumentV2& d) {
         // The first target is valid, so the error can only come from the second. The resolver's
         // own message is passed through without a macro prefix.
         set_macro_targets(d, {macro_target("@output", "gain_db", -6, 0), macro_target("comp", "ratio", 1, 2)});
       },
       invalid_params("parameter 'ratio' of 'comp' (compressor) cannot be a control target: it cannot change live")},
  };
  run_section_cases(cases);
}

TEST(ValidateControlSection, ChecksModulatorsAndTheirTargets) {
  // Replaces the modulator list with a single entry. The modulator is captured by value because
  // the returned function runs later, after the argument is gone.
  const auto one_modulator = [](Modulator m) {
    return [m](DspPresetDocumentV2& d) { d.control->modulators = {m}; };
  };
  // Two faults in one modulator: a glide of 20000 ms, above the 10000 limit, and no targets. The
  // missing targets are reported first.
  Modulator slow_step{Modulator::Step{"s", {0.5}, 1.0, std::nullopt, ModTrigger::Clock, 20000, {}}};
  // The target and glide are valid here, so the step values decide: 0.5 passes and 1.5 fails.
  Modulator::Step bad_steps{"s", {0.5, 1.5, -3}, 1.0, std::nullopt, ModTrigger::Clock, 0,
                            {mod_target("@output", "gain_db", -6, 0)}};
  // Unlike a macro, a modulator needs min no greater than max; equal values pass. Each bound is
  // held against the target's range before the two are compared, so 30 to -6 is reported as 30
  // lying outside -60..24 and not as a reversed pair.
  const std::vector<DocumentCase> cases{
      {"an LFO on a branch", one_modulator(lfo("l", {mod_target("par", "gain_db", -12, 0, 0.5, "wet")})), pass()},
      {"no targets", one_modulator(lfo("l", {})), invalid_params("modulator 'l' needs 1 to 8 targets")},
      {"targets are counted before the modulator's own numbers",
       [&](DspPresetDocumentV2& d) { d.control->modulators = {slow_step}; },
       invalid_params("modulator 's' needs 1 to 8 targets")},
      {"the modulator's own numbers before its targets",
       [&](DspPresetDocumentV2& d) {
         Modulator m = slow_step;
         // One target is enough to get past the count. It names a node that does not exist, yet
         // the glide error is the one reported, so targets are resolved after the modulator's own
         // numbers.
         std::get<Modulator::Step>(m.modulator).targets = {mod_target("gone", "x", 0, 1)};
         d.control->modulators = {m};
       },
       invalid_params("step glide_ms must be between 0 and 10000")},
      {"step values fail at 1.5", [&](DspPresetDocumentV2& d) { d.control->modulators = {Modulator{bad_steps}}; },
       invalid_params("step values must be between -1 and 1")},
      {"depth NaN", one_modulator(lfo("l", {mod_target("@output", "gain_db", -6, 0, kNaN)})),
       invalid("modulator depth is not a bounded finite number")},
      {"min equal to max", one_modulator(lfo("l", {mod_target("@output", "gain_db", -6, -6)})), pass()},
      {"min above max", one_modulator(lfo("l", {mod_target("@output", "gain_db", 0, -6)})),
       invalid_params("modulator 'l': min must not exceed max")},
      {"min above max but outside first",
       one_modulator(lfo("l", {mod_target("@output", "gain_db", 30, -6)})),
       invalid_params("modulator target min 30 on '@output.gain_db' is outside -60..24")},
      {"a target on the clarity level",
       one_modulator(lfo("l", {mod_target("@clarity", "level_db", -24, -6)})), pass()},
  };
  run_section_cases(cases);
}

TEST(ValidateControlSection, KeepsAnalysisReadersAfterTheTap) {
  // Returns a change that sets only the tap point, so it can stand alone as a case or be called
  // inside a larger one.
  const auto tap = [](std::string id) {
    return [id](DspPresetDocumentV2& d) { d.control->analysis = control::AnalysisConfig{id}; };
  };
  // A node that reads the analysis bus must come strictly after the tap among the root's children.
  // A tap on `comp` passes because the song follows it, while a tap on the song itself fails,
  // since sharing the tap's position counts as being before it. The tap must be a direct child of
  // a serial root: `dry` sits inside `par`, so it is refused under `main`, and it is refused again
  // when `par` itself becomes the root, this time for the kind of root.
  const std::vector<DocumentCase> cases{
      {"no tap point", [](DspPresetDocumentV2& d) { d.control->analysis = control::AnalysisConfig{}; }, pass()},
      {"a tap before the song", tap("comp"), pass()},
      {"a tap on the song", tap("tune"), invalid("'tune' reads the analysis bus but sits before the analysis tap 'tune'")},
      {"a song source first",
       [&](DspPresetDocumentV2& d) {
         // Node 0 is the root `main`. Its children are reordered so that `tune` comes first, which
         // shows that the rule also holds at the very first position.
         auto& main = std::get<GraphNode::Serial>(d.graph.nodes[0].node);
         main.children = {"tune", "in", "eq", "d", "par", "bl", "pv", "comp"};
         // `tap` builds the change and the second pair of parentheses applies it to this document.
         tap("tune")(d);
       },
       invalid("'tune' reads the analysis bus but sits before the analysis tap 'tune'")},
      {"a tap on a grandchild", tap("dry"), invalid("analysis tap_after 'dry' must be a direct child of the root")},
      {"a parallel root",
       [&](DspPresetDocumentV2& d) { d.graph.root = "par"; tap("dry")(d); },
       invalid("analysis tap_after needs a serial root")},
      {"a missing root", [&](DspPresetDocumentV2& d) { d.graph.root = "gone"; tap("in")(d); }, invalid("graph root is missing")},
  };
  run_section_cases(cases);
}

TEST(ValidateControlTargets, ChecksTheThreeTextsBeforeResolving) {
  struct Case {
    std::string name;
    std::string node;
    std::optional<std::string> branch;
    std::string param;
    Outcome want;
  };
  // Texts are checked before the target is looked up. `@output` is let through as a reserved name,
  // but `@Output` fails on its characters, so the match is case-sensitive. Branch names are
  // looser: `a/b:c` passes the text check and fails only in the lookup, while a tab is not a
  // visible character and gets the length message. The accented name is five bytes long, well
  // within 64, so it fails on its characters and not its length.
  const std::vector<Case> cases{
      {"@output", "@output", std::nullopt, "gain_db", pass()},
      {"@Output is no reserved name", "@Output", std::nullopt, "gain_db",
       invalid("control target node contains unsupported characters")},
      {"a param with a space", "@output", std::nullopt, "gain db",
       invalid("control target param contains unsupported characters")},
      {"a param of 65 letters", "@output", std::nullopt, std::string(65, 'p'),
       invalid("control target param must contain 1 to 64 visible characters")},
      {"an accented node of four characters", "caf\xC3\xA9", std::nullopt, "mix",
       invalid("control target node contains unsupported characters")},
      {"an empty node", "", std::nullopt, "mix", invalid("control target node must contain 1 to 64 visible characters")},
      {"an empty branch", "par", "", "gain_db", invalid("control target branch must contain 1 to 64 visible characters")},
      {"a branch with a colon and slash", "par", "a/b:c", "gain_db",
       invalid_params("control target 'par/a/b:c.gain_db' does not exist or cannot be controlled live")},
      {"a branch with a tab", "par", "a\tb", "gain_db",
       invalid("control target branch must contain 1 to 64 visible characters")},
      {"@output with a branch", "@output", "x", "gain_db",
       invalid_params("control target '@output/x.gain_db' does not exist or cannot be controlled live")},
  };
  // One constant document serves the whole table, since these cases vary the path and not the
  // preset.
  const DspPresetDocumentV2 document = control_graph_document();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_outcome(validate_control_targets(document, c.node, c.branch, c.param), c.want);
  }
}

TEST(ValidateTargetBound, PutsOnlyEffectParametersToTheEffect) {
  const DspPresetDocumentV2 document = control_graph_document();
  // A successful check returns the resolved target, which the bound checks below take as input.
  auto feedback = validate_control_targets(document, "d", std::nullopt, "feedback");
  ASSERT_TRUE(feedback.has_value());
  testing::expect_outcome(validate_target_bound(document.graph.nodes, *feedback, 0.5, "modulator target max"), pass());

  // A resolved target whose node another node list lacks.
  const std::vector<GraphNode> other{effect_node("x", "gain")};
  // The effect is looked up by node id in the list passed in, not remembered from resolving. `d`
  // is absent from this list, so the bound is refused with the ordinary message for a target that
  // does not exist.
  testing::expect_outcome(validate_target_bound(other, *feedback, 0.5, "macro target max"),
                          invalid_params("control target 'd.feedback' does not exist or cannot be controlled live"));

  // A blend target's bound is never put to an effect.
  auto mix = validate_control_targets(document, "bl", std::nullopt, "mix");
  ASSERT_TRUE(mix.has_value());
  // `bl` is missing from this list too, yet the bound passes, because a blend mix needs no effect
  // to judge it.
  testing::expect_outcome(validate_target_bound(other, *mix, 0.5, "macro target max"), pass());
}

TEST(ValidateModulators, ChecksEachKindsNumbers) {
  struct Case {
    std::string name;
    Modulator modulator;
    Outcome want;
  };
  // The target list stays empty here and in the builders below. That is no error for this check,
  // as the target count belongs to the section check.
  const auto lfo_with = [](double rate_hz, std::optional<double> beats, double phase) {
    Modulator::Lfo m;
    m.id = "l";
    m.rate_hz = rate_hz;
    m.beats = beats;
    m.phase = phase;
    return Modulator{m};
  };
  // Arguments go in order of attack, release, floor and ceiling; times are in milliseconds and
  // levels in decibels.
  const auto envelope = [](double attack, double release, double floor, double ceiling) {
    return Modulator{Modulator::Envelope{"e", attack, release, floor, ceiling, {}}};
  };
  // Rate and trigger are fixed at valid values, so a failure comes from the steps or the glide.
  const auto step = [](std::vector<double> steps, double glide_ms) {
    return Modulator{Modulator::Step{"s", std::move(steps), 1.0, std::nullopt, ModTrigger::Clock, glide_ms, {}}};
  };
  // The rate stays adjustable because sample and hold shares the 0.01 to 40 Hz limit, and its
  // message, with the LFO.
  const auto sample_hold = [](double rate_hz, double smooth_ms) {
    return Modulator{Modulator::SampleHold{"h", rate_hz, std::nullopt, ModTrigger::Clock, smooth_ms, 1, {}}};
  };
  const auto analysis = [](double attack, double release) {
    return Modulator{Modulator::Analysis{"a", AnalysisSignal::Level, attack, release, {}}};
  };
  // The rate is checked even when beats are given, so 50 Hz with 4 beats fails. The shortest beat
  // length is 1/16, or 0.0625, so 0.06 is too small. Glide is checked before the number of steps.
  // Step values are taken one at a time, each for finiteness and then range: 2 followed by NaN
  // reports the range error, while NaN followed by 2 reports the finite-number error. An
  // envelope's floor must be strictly below its ceiling, so -20 and -20 fail.
  const std::vector<Case> cases{
      {"lfo phase 1", lfo_with(1, std::nullopt, 1), pass()},
      {"lfo phase 1.0001", lfo_with(1, std::nullopt, 1.0001), invalid_params("lfo phase must be between 0 and 1")},
      {"lfo phase NaN", lfo_with(1, std::nullopt, kNaN), invalid("lfo phase is not a bounded finite number")},
      {"rate 50 with beats 4", lfo_with(50, 4, 0), invalid_params("modulator rate_hz must be between 0.01 and 40")},
      {"rate 0.01, beats 1/16", lfo_with(0.01, 0.0625, 0), pass()},
      {"beats 0.06", lfo_with(1, 0.06, 0), invalid_params("modulator beats must be between 1/16 and 64")},
      {"beats 64.5", lfo_with(1, 64.5, 0), invalid_params("modulator beats must be between 1/16 and 64")},
      {"beats infinite", lfo_with(1, INFINITY, 0), invalid("modulator beats is not a bounded finite number")},
      {"rate NaN", lfo_with(kNaN, std::nullopt, 0), invalid("modulator rate_hz is not a bounded finite number")},
      {"envelope -100..0", envelope(0, 10000, -100, 0), pass()},
      {"envelope attack 10001", envelope(10001, 0, -60, 0),
       invalid_params("envelope attack_ms must be between 0 and 10000")},
      {"envelope release -1", envelope(0, -1, -60, 0), invalid_params("envelope release_ms must be between 0 and 10000")},
      {"envelope floor equals ceiling", envelope(0, 0, -20, -20),
       invalid_params("envelope floor_db < ceiling_db, both between -100 and 0")},
      {"envelope floor -150", envelope(0, 0, -150, 0),
       invalid_params("envelope floor_db < ceiling_db, both between -100 and 0")},
      {"envelope ceiling 2000000", envelope(0, 0, -60, 2000000),
       invalid("envelope ceiling_db is not a bounded finite number")},
      {"sample and hold smoothing 10000", sample_hold(40, 10000), pass()},
      {"sample and hold smoothing 10000.5", sample_hold(40, 10000.5),
       invalid_params("sample_hold smooth_ms must be between 0 and 10000")},
      {"sample and hold rate 41", sample_hold(41, 0), invalid_params("modulator rate_hz must be between 0.01 and 40")},
      {"16 steps", step(std::vector<double>(16, 0.0), 0), pass()},
      {"no steps", step({}, 0), invalid_params("a step sequencer has 1 to 16 steps")},
      {"17 steps", step(std::vector<double>(17, 0.0), 0), invalid_params("a step sequencer has 1 to 16 steps")},
      {"glide 20000 before 17 steps", step(std::vector<double>(17, 0.0), 20000),
       invalid_params("step glide_ms must be between 0 and 10000")},
      {"steps 1 and -1", step({1, -1}, 0), pass()},
      {"steps 0.5, 1.5, -3", step({0.5, 1.5, -3}, 0), invalid_params("step values must be between -1 and 1")},
      {"a NaN step after 2", step({2, kNaN}, 0), invalid_params("step values must be between -1 and 1")},
      {"a NaN step first", step({kNaN, 2}, 0), invalid("step value is not a bounded finite number")},
      {"analysis 0..10000", analysis(0, 10000), pass()},
      {"analysis release 10001", analysis(0, 10001),
       invalid_params("analysis release_ms must be between 0 and 10000")},
      {"analysis attack NaN", analysis(kNaN, 0), invalid("analysis attack_ms is not a bounded finite number")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes a modulator without any document, so ids and targets cannot be looked up here.
    testing::expect_outcome(validate_modulators(c.modulator), c.want);
  }
}

TEST(NodeReadsAnalysisBus, FindsSongAndLoopSourcesAtAnyDepth) {
  // The readers are reached in two ways: `loops` sits two levels below the root inside
  // `loops-chain`, and `tune` is no child at all but feeds the vocoder as its carrier.
  DspPresetDocumentV2 document = testing::document_of(testing::graph_of(
      "main", {serial_node("main", {"loops-chain", "voc", "pad"}), serial_node("loops-chain", {"loops"}),
               source_node("loops", "loop_player"),
               effect_node("voc", "vocoder_v2", std::nullopt, {{"carrier", "tune"}}), source_node("tune", "song"),
               source_node("pad", "synth")}));
  EXPECT_TRUE(node_reads_analysis_bus(document, "tune"));
  // A container counts as a reader when something inside it reads the bus.
  EXPECT_TRUE(node_reads_analysis_bus(document, "loops-chain"));
  // The search follows an effect's inputs as well as children: the vocoder counts because its
  // carrier is a song.
  EXPECT_TRUE(node_reads_analysis_bus(document, "voc"));
  EXPECT_TRUE(node_reads_analysis_bus(document, "main"));
  EXPECT_FALSE(node_reads_analysis_bus(document, "pad"));
  // An unknown id gives false and not an error, so callers must check separately that a node
  // exists.
  EXPECT_FALSE(node_reads_analysis_bus(document, "gone"));

  // Never accepted by the node check; the recursion must still end.
  document.graph.nodes.push_back(serial_node("x", {"y"}));
  // Now `x` holds `y` and `y` holds `x`. Following children without a guard against repeats would
  // never return.
  document.graph.nodes.push_back(serial_node("y", {"x"}));
  // With no song or loop source on the cycle, the search has to end with false.
  EXPECT_FALSE(node_reads_analysis_bus(document, "x"));
}

TEST(GraphRootMissingError, IsInvalid) {
  // Compares kind and message together. The text is the one the section check reports when a tap
  // is set and the root names no node.
  EXPECT_EQ(graph_root_missing_error(), (PresetValidationError{PresetErrorKind::Invalid, "graph root is missing"}));
}

}  // namespace
}  // namespace kivo::dsp::control_validation_test
