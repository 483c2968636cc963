/*
 * Feeds JSON texts to the UI, lab and speech config types and compares the one string that
 * round_trip returns: either the value written out again with its defaults filled in, or the
 * reader's error text. A single table column can therefore hold both kinds of outcome. The UI
 * expectations are cut and patched from one default text, so a changed default or member order has
 * to be changed there too. The lab cases go further down, into effects and the source document
 * held by a draft.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/lab_config.h"
#include "app/base/config/ui_config.h"
#include "config_test_support.h"

namespace kivo::app::ui_lab_config_test {
namespace {

using testing::round_trip;

// The window behaviour as it is written when nothing is set. Results are compared as text, so the
// member order and the lack of spaces matter.
constexpr std::string_view kDefaultBehavior =
    R"({"startup_mode":null,"close_action":"quit","minimize_action":"taskbar",)"
    R"("startup_prompt":{"version":0,"outcome":null,"eligible_since_unix":null},"tray_labels":null})";

// Wraps a behaviour text in the full UI config with every other member at its default. The
// behaviour comes last, as in the written form.
std::string ui_with_behavior(std::string_view behavior) {
  return R"({"theme":"cyber","window_width":0,"window_height":0,"show_splash":true,"lab_panel_open":false,)"
         R"("soft_prompt_last_shown":0,"soft_prompt_count":0,"total_voice_switches":0,"pitch_tip_dismissed":false,)"
         R"("window_behavior":)" +
         std::string(behavior) + "}";
}

// Gives the default behaviour with one piece exchanged. The piece to replace must be spelled
// exactly as in kDefaultBehavior.
std::string behavior_with(std::string_view replaced, std::string_view by) {
  return testing::with(kDefaultBehavior, replaced, by);
}

// The outer members are strict: a wrong type or range fails the whole read. Inside window_behavior
// a bad value falls back to its default and the read succeeds.
TEST(UiConfig, StrictValuesAndLenientWindowBehavior) {
  const std::string defaults = ui_with_behavior(kDefaultBehavior);
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The fallback has levels. An unknown outcome alone becomes null while version 2 and time -10
  // are kept, but version -1 resets the whole prompt, including its outcome "saved". Six values in
  // array form reset the whole behaviour, even the valid "tray". A mode may also be an object with
  // a null value, so {"window":null} reads as "window", but {"window":1} does not. In "theme
  // only", substr(16) cuts off {"theme":"cyber", which is 16 characters long.
  const std::vector<Case> cases = {
      {"empty", "{}", defaults},
      {"theme only", R"({"theme":"dark"})", "{\"theme\":\"dark\"" + defaults.substr(16)},
      {"width -1", R"({"window_width":-1})", "invalid value: integer `-1`, expected u32"},
      {"width 800.0", R"({"window_width":800.0})", "invalid type: floating point `800.0`, expected u32"},
      {"width null", R"({"window_width":null})", "invalid type: null, expected u32"},
      {"last shown -5", R"({"soft_prompt_last_shown":-5})",
       R"({"theme":"cyber","window_width":0,"window_height":0,"show_splash":true,"lab_panel_open":false,)"
       R"("soft_prompt_last_shown":-5)" + defaults.substr(defaults.find(",\"soft_prompt_count\""))},
      {"behavior null", R"({"window_behavior":null})", defaults},
      {"behavior text", R"({"window_behavior":"tray"})", defaults},
      {"mode Tray", R"({"window_behavior":{"startup_mode":"Tray"}})", defaults},
      {"mode as unit object", R"({"window_behavior":{"startup_mode":{"window":null}}})",
       ui_with_behavior(behavior_with("\"startup_mode\":null", "\"startup_mode\":\"window\""))},
      {"mode object with a value", R"({"window_behavior":{"startup_mode":{"window":1}}})", defaults},
      {"close null", R"({"window_behavior":{"close_action":null,"minimize_action":3}})", defaults},
      {"close tray", R"({"window_behavior":{"close_action":{"tray":null}}})",
       ui_with_behavior(behavior_with("\"quit\"", "\"tray\""))},
      {"prompt version -1", R"({"window_behavior":{"startup_prompt":{"version":-1,"outcome":"saved"}}})", defaults},
      {"prompt outcome Saved", R"({"window_behavior":{"startup_prompt":{"version":2,"outcome":"Saved","eligible_since_unix":-10}}})",
       ui_with_behavior(behavior_with("\"version\":0,\"outcome\":null,\"eligible_since_unix\":null",
                                      "\"version\":2,\"outcome\":null,\"eligible_since_unix\":-10"))},
      {"prompt time 1.5", R"({"window_behavior":{"startup_prompt":{"eligible_since_unix":1.5}}})", defaults},
      {"labels missing quit", R"({"window_behavior":{"tray_labels":{"open":"O","settings":"S"}}})", defaults},
      {"labels as array", R"({"window_behavior":{"tray_labels":["Open","Settings","Quit"]}})",
       ui_with_behavior(behavior_with("\"tray_labels\":null",
                                      R"("tray_labels":{"open":"Open","settings":"Settings","quit":"Quit"})"))},
      {"labels of two", R"({"window_behavior":{"tray_labels":["Open","Settings"]}})", defaults},
      {"six behaviour values", R"({"window_behavior":[null,"tray",null,null,null,null]})", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip<UiConfig>(c.input), c.want);
  }
}

// Unlike the window behaviour, a wrong value here fails the read, and missing members of the outer
// objects take their defaults.
TEST(LabAndTtsConfig, ReadWithDefaultsAndKeepTheSourceDocument) {
  EXPECT_EQ(round_trip<LabState>("{}"), R"({"effects":[],"draft":null})");
  EXPECT_EQ(round_trip<LabState>("[[],null]"), R"({"effects":[],"draft":null})");
  EXPECT_EQ(round_trip<LabState>("null"), "invalid type: null, expected struct LabState");
  EXPECT_EQ(round_trip<LabState>(R"({"effects":null})"), "invalid type: null, expected a sequence");
  // An effect may be an array in member order. Its params come back sorted by key, the integer
  // stays 1 and the float stays 2.0, while the unknown member "x" is dropped.
  EXPECT_EQ(round_trip<LabState>(R"({"effects":[["i","gain",true,{"b":1,"a":2.0}]],"x":1})"),
            R"({"effects":[{"instance_id":"i","id":"gain","enabled":true,"params":{"a":2.0,"b":1}}],"draft":null})");
  EXPECT_EQ(round_trip<LabState>(R"({"effects":[["i","gain",true,null,5]]})"),
            "invalid length 5, expected fewer elements in array");
  // The effect lacks instance_id as well, yet the error names params, the member that is required.
  EXPECT_EQ(round_trip<LabState>(R"({"effects":[{"id":"gain","enabled":true}]})"), "missing field `params`");
  EXPECT_EQ(round_trip<LabState>(R"({"draft":{"draft_name":"d"}})"), "missing field `schema_version`");
  // The source document is read by the member reader alone: no schema check, array form accepted,
  // unknown members refused at every level.
  const std::string draft =
      R"({"effects":[],"draft":{"schema_version":1,"draft_name":"d","source_document":)"
      R"({"schema":"other","schema_version":9,"document_id":"x","revision":0,"metadata":{"name":""},)"
      R"("compatibility":{},"chain":[]},"source_is_factory":false,"effects":[],"has_unsaved_changes":true,)"
      R"("updated_at_unix":1700000000}})";
  // The foreign schema name and version 9 come back unchanged. The empty compatibility, the sparse
  // metadata and the absent output are filled in with defaults, so the written document is longer
  // than the one read.
  EXPECT_EQ(round_trip<LabState>(draft),
            R"({"effects":[],"draft":{"schema_version":1,"draft_name":"d","source_document":)"
            R"({"schema":"other","schema_version":9,"document_id":"x","revision":0,"metadata":{"name":"",)"
            R"("description":"","icon":"","category":"","tags":[],"content_language":"","cpu_tier":"","controls":[]},)"
            R"("compatibility":{"minimum_app_version":"","required_effects":[],"required_capabilities":[]},)"
            R"("chain":[],"output":{"gain_db":0.0,"wet_mix":1.0}},"source_is_factory":false,"effects":[],)"
            R"("has_unsaved_changes":true,"updated_at_unix":1700000000}})");
  std::string unknown_inside = draft;
  // The 11 is the length of {"name":""}, so the whole metadata object is exchanged for one with an
  // extra member.
  unknown_inside.replace(unknown_inside.find("{\"name\":\"\"}"), 11, R"({"name":"","author":"a"})");
  // Compares just the start, which leaves the rest of the error text open.
  EXPECT_TRUE(round_trip<LabState>(unknown_inside).starts_with("unknown field `author`"));

  // Here an unknown member is dropped without an error, unlike in the source document above. Both
  // ids are optional, and an absent one is written as null.
  EXPECT_EQ(round_trip<TtsConfig>(R"({"lastVoiceId":"v","extra":1})"), R"({"lastModelId":null,"lastVoiceId":"v"})");
  EXPECT_EQ(round_trip<TtsConfig>(R"({"lastModelId":5})"), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace kivo::app::ui_lab_config_test
