// The controls document: reading and validation, the exact written text, the save routine and
// its refusals, and the stereo settings of an effect list.

#include "app/live/voice_controls/controls_document.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo-base/files.h"
#include "kivo-base/uuid.h"

namespace kivo::app::controls_document_test {
namespace {

namespace fs = std::filesystem;

// Map keys must be UUID texts equal to the id inside their entry. Most cases use this one for
// both; kId2 serves as the key that does not match.
constexpr const char* kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A data folder of its own for one test. The process id keeps parallel test processes apart and
// the counter keeps the folders within one process apart, so no test sees another's file.
class TempFolder {
 public:
  TempFolder() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-controls-{}-{}", ::getpid(), counter_++);
    // The application folder is made up front because write_all() opens the file directly, and an
    // ofstream does not create missing folders.
    fs::create_directories(root_ / "daze.marlquist.app");
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process from inside a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  platform::Paths paths() const {
    // Only the XDG data home is set, which places the storage below root_. file() spells out the
    // expected path by hand, so the tests also notice when the storage location changes.
    platform::PathEnvironment environment;
    environment.xdg_data_home = root_.string();
    return platform::Paths(environment);
  }
  fs::path file() const { return root_ / "daze.marlquist.app" / "voice-controls-v1.json"; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// Binary mode keeps the bytes as they are, which the byte-for-byte comparisons rely on. A file
// that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A document text with one combination `combination` (an object text) under `key` and the given
// bindings object text.
std::string document_with(const std::string& key, const std::string& combination,
                          const std::string& bindings = "{}", const std::string& head = R"("version":1)") {
  // Doubled braces are literal braces for fmt, so the text starts with one brace followed by
  // `head`. The default head leaves out connectionEnabled, which the reader accepts.
  return fmt::format(R"({{{},"combinations":{{"{}":{}}},"bindings":{}}})", head, key, combination, bindings);
}

// `rest` is raw JSON members without a leading comma; the id is always written first.
std::string combination_text(const std::string& id, const std::string& rest) {
  return fmt::format(R"({{"id":"{}",{}}})", id, rest);
}

// A small selection that passes validation: one layer has to do something, because keep on both
// layers is refused.
constexpr const char* kSelection = R"("selection":{"ai":{"mode":"off"},"dsp":{"mode":"keep"}})";

// Fills the optional parts, tuning and snapshot, so that round trips cover them. The snapshot
// needs the effects layer on select, since one beside effects that are off is refused.
SavedCombination sample_combination(std::string id) {
  SavedCombination combination;
  combination.id = id;
  combination.name = "Late night";
  combination.selection.ai = {LayerMode::kSelect, AiVoice{AiVoice::Engine::kRvc, "Ana"}};
  combination.selection.dsp = {LayerMode::kSelect, std::string("robot")};
  combination.tuning = VoiceTuning{3, -50};
  SavedDsp snapshot;
  snapshot.preset.name = "Robot";
  snapshot.preset.tags = {"fun"};
  // The first effect has an instance id and params and the second has neither, so both written
  // forms of an effect are covered. The fractions used here, such as 0.75, are exact in binary and
  // compare equal after reading back.
  snapshot.preset.effects.push_back(dsp::EffectConfig{std::string("n1"), "gain", true, base::json::Value::object()});
  snapshot.preset.effects.back().params["gain_db"] = -12.0;
  snapshot.preset.effects.push_back(dsp::EffectConfig{std::nullopt, "stereo_widener", false, nullptr});
  snapshot.stereo_enabled = true;
  snapshot.stereo_delay_ms = 15.0f;
  snapshot.stereo_width = 0.75f;
  combination.dsp_snapshot = snapshot;
  return combination;
}

// One row of the loading table: `text` goes into the file as it stands, and `error` holds the
// exact message expected from the loader.
struct LoadCase {
  const char* name;
  std::string text;
  std::optional<std::string_view> error;  // none: loads
};

// The table separates two stages. Text whose shape does not fit gives the unreadable message,
// while text that reads well but breaks a rule gives the message of the rule it breaks: settings,
// combination, tuning, effects or shortcut.
TEST(ControlsDocumentTest, LoadingRefusesWhatTheRecordsDoNotAllow) {
  const std::string base_rest = std::string(R"("name":"n",)") + kSelection;
  const std::string good = combination_text(kId1, base_rest);
  // The name limit counts 256 as the last accepted length, so the pair of 256 and 257 bytes tests
  // both sides of it.
  const std::string name256(256, 'n');
  const std::string name257(257, 'n');
  // The name is pasted into the JSON unescaped, so a backslash and t in an argument become a real
  // tab only when the parser decodes them.
  const auto named = [&](const std::string& name) {
    return document_with(kId1, combination_text(kId1, fmt::format(R"("name":"{}",{})", name, kSelection)));
  };
  const auto with_selection = [&](const std::string& selection) {
    return document_with(kId1, combination_text(kId1, R"("name":"n","selection":)" + selection));
  };
  // Appends members to a combination that is valid by itself, so a refusal can come only from the
  // added part.
  const auto with_extra = [&](const std::string& extra) {
    return document_with(kId1, combination_text(kId1, base_rest + "," + extra));
  };
  // Ends inside the open dspSnapshot object. with_snapshot() adds the delay and width members and
  // then the closing braces, so a row can also leave one of them out.
  const std::string snapshot_head = R"("dspSnapshot":{"preset":{"name":"p","effects":[]},"stereoEnabled":true,)";
  // The default layer selects a preset, as a snapshot requires; one row passes an off layer to get
  // the refusal.
  const auto with_snapshot = [&](const std::string& stereo, const std::string& dsp_layer = R"({"mode":"select","target":"p"})") {
    return document_with(kId1, combination_text(kId1, R"("name":"n","selection":{"ai":{"mode":"keep"},"dsp":)" +
                                                          dsp_layer + "}," + snapshot_head + stereo + "}"));
  };
  // `action` is pasted as JSON, not as a quoted string, so rows can pass broken or repeated
  // members.
  const auto binding = [&](const std::string& key, const std::string& shortcut, const std::string& action) {
    return fmt::format(R"({{"version":1,"combinations":{{}},"bindings":{{"{}":{{"shortcut":"{}","action":{}}}}}}})",
                       key, shortcut, action);
  };
  const std::string stop = R"({"action":"stop_sounds"})";
  // Limits are tested on their edges. Pitch 50 and -50 load and 51 does not; formant -200 loads
  // and -201 does not; delay runs from 5 to 30, so 4.5 and 31 fail; width 1 loads and 1.01 fails.
  // A delay of 1e39 is beyond the largest float, about 3.4e38, and counts as an invalid effect
  // setting, not as unreadable text. Version 2 is read and then refused as invalid, while -1 and
  // 1.0 already fail to read.
  const LoadCase cases[] = {
      {"empty file", "", kControlSettingsUnreadableText},
      {"empty array", "[]", kControlSettingsUnreadableText},
      {"extra top-level key", R"({"version":1,"combinations":{},"bindings":{},"x":1})", kControlSettingsUnreadableText},
      {"no connectionEnabled", R"({"version":1,"combinations":{},"bindings":{}})", std::nullopt},
      {"no bindings", R"({"version":1,"combinations":{}})", kControlSettingsUnreadableText},
      {"version 2", R"({"version":2,"combinations":{},"bindings":{}})", kControlSettingsInvalidText},
      {"version -1", R"({"version":-1,"combinations":{},"bindings":{}})", kControlSettingsUnreadableText},
      {"version 1.0", R"({"version":1.0,"combinations":{},"bindings":{}})", kControlSettingsUnreadableText},
      {"repeated top key", R"({"version":1,"version":1,"combinations":{},"bindings":{}})", kControlSettingsUnreadableText},
      {"trailing blanks", "{\"version\":1,\"combinations\":{},\"bindings\":{}} \t\r\n", std::nullopt},
      {"trailing text", R"({"version":1,"combinations":{},"bindings":{}} x)", kControlSettingsUnreadableText},
      {"good combination", document_with(kId1, good), std::nullopt},
      {"key differs from id", document_with(kId2, good), kControlCombinationInvalidText},
      {"id not a UUID", document_with("abc", combination_text("abc", base_rest)), kControlCombinationInvalidText},
      {"braced id", document_with("{" + std::string(kId1) + "}", combination_text("{" + std::string(kId1) + "}", base_rest)), std::nullopt},
      {"urn id", document_with("urn:uuid:" + std::string(kId1), combination_text("urn:uuid:" + std::string(kId1), base_rest)), std::nullopt},
      {"name with spaces around", named("  n  "), std::nullopt},
      {"name with slash and backslash", named(R"(a/b\\c)"), std::nullopt},
      {"empty name", named(""), kControlCombinationInvalidText},
      {"name of spaces", named("   "), kControlCombinationInvalidText},
      {"name 256 bytes", named(name256), std::nullopt},
      {"name 257 bytes", named(name257), kControlCombinationInvalidText},
      {"name with a tab", named(R"(a\tb)"), kControlCombinationInvalidText},
      {"keep and keep", with_selection(R"({"ai":{"mode":"keep"},"dsp":{"mode":"keep"}})"), kControlCombinationInvalidText},
      {"off and keep", with_selection(R"({"ai":{"mode":"off"},"dsp":{"mode":"keep"}})"), std::nullopt},
      {"select without target", with_selection(R"({"ai":{"mode":"select"},"dsp":{"mode":"keep"}})"), kControlSettingsUnreadableText},
      {"target before mode", with_selection(R"({"ai":{"target":{"id":"Ana","engine":"rvc"},"mode":"select"},"dsp":{"mode":"keep"}})"), std::nullopt},
      {"keep with null target", with_selection(R"({"ai":{"mode":"keep","target":null},"dsp":{"mode":"off"}})"), std::nullopt},
      {"keep with a string target", with_selection(R"({"ai":{"mode":"off"},"dsp":{"mode":"keep","target":"x"}})"), kControlSettingsUnreadableText},
      {"layer third key", with_selection(R"({"ai":{"mode":"off","id":"x"},"dsp":{"mode":"keep"}})"), kControlSettingsUnreadableText},
      {"mode in upper case", with_selection(R"({"ai":{"mode":"Off"},"dsp":{"mode":"keep"}})"), kControlSettingsUnreadableText},
      {"ai target with kind", with_selection(R"({"ai":{"mode":"select","target":{"kind":"rvc","id":"a"}},"dsp":{"mode":"keep"}})"), kControlSettingsUnreadableText},
      {"ai target with a slash", with_selection(R"({"ai":{"mode":"select","target":{"engine":"rvc","id":"a/b"}},"dsp":{"mode":"keep"}})"), kControlCombinationInvalidText},
      {"dsp target empty", with_selection(R"({"ai":{"mode":"keep"},"dsp":{"mode":"select","target":""}})"), kControlCombinationInvalidText},
      {"array layer", with_selection(R"({"ai":["off",null],"dsp":["select","p"]})"), std::nullopt},
      {"pitch 50", with_extra(R"("tuning":{"pitchShift":50,"formantShiftHundredths":0})"), std::nullopt},
      {"pitch -50", with_extra(R"("tuning":{"pitchShift":-50,"formantShiftHundredths":-200})"), std::nullopt},
      {"pitch 51", with_extra(R"("tuning":{"pitchShift":51,"formantShiftHundredths":0})"), kControlTuningInvalidText},
      {"formant -201", with_extra(R"("tuning":{"pitchShift":0,"formantShiftHundredths":-201})"), kControlTuningInvalidText},
      {"pitch alone", with_extra(R"("tuning":{"pitchShift":2})"), kControlSettingsUnreadableText},
      {"pitch 2.5", with_extra(R"("tuning":{"pitchShift":2.5,"formantShiftHundredths":0})"), kControlSettingsUnreadableText},
      {"tuning null", with_extra(R"("tuning":null)"), std::nullopt},
      {"delay 5", with_snapshot(R"("stereoDelayMs":5,"stereoWidth":0)"), std::nullopt},
      {"delay 30", with_snapshot(R"("stereoDelayMs":30,"stereoWidth":1)"), std::nullopt},
      {"delay 4.5", with_snapshot(R"("stereoDelayMs":4.5,"stereoWidth":1)"), kControlDspInvalidText},
      {"delay 31", with_snapshot(R"("stereoDelayMs":31,"stereoWidth":1)"), kControlDspInvalidText},
      {"width 1.01", with_snapshot(R"("stereoDelayMs":15,"stereoWidth":1.01)"), kControlDspInvalidText},
      {"delay beyond f32", with_snapshot(R"("stereoDelayMs":1e39,"stereoWidth":1)"), kControlDspInvalidText},
      {"no delay", with_snapshot(R"("stereoWidth":1)"), kControlSettingsUnreadableText},
      {"snapshot beside effects off", with_snapshot(R"("stereoDelayMs":15,"stereoWidth":1)", R"({"mode":"off"})"), kControlDspInvalidText},
      {"binding", binding(kId1, "Ctrl+B", stop), std::nullopt},
      {"binding shortcut 64", binding(kId1, std::string(64, 'k'), stop), std::nullopt},
      {"binding shortcut 65", binding(kId1, std::string(65, 'k'), stop), kControlShortcutInvalidText},
      {"binding shortcut empty", binding(kId1, "", stop), kControlShortcutInvalidText},
      {"binding id not a UUID", binding("b1", "K", stop), kControlShortcutInvalidText},
      {"binding action invalid", binding(kId1, "K", R"({"action":"set_voice_volume","percent":401})"), kControlShortcutInvalidText},
      {"binding action unreadable", binding(kId1, "K", R"({"action":"stop_sounds","action":"stop_sounds"})"), kControlSettingsUnreadableText},
      {"binding extra key", fmt::format(R"({{"version":1,"combinations":{{}},"bindings":{{"{}":{{"shortcut":"K","action":{},"x":1}}}}}})", kId1, stop), kControlSettingsUnreadableText},
  };
  TempFolder folder;
  for (const LoadCase& c : cases) {
    // The trace adds the row's name to a failure message, since the rows share the same
    // assertions.
    SCOPED_TRACE(c.name);
    write_all(folder.file(), c.text);
    auto loaded = load_voice_controls(folder.file());
    if (c.error) {
      // A failed ASSERT ends the whole test, so the rows after it are not tried.
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), *c.error);
    } else {
      EXPECT_TRUE(loaded) << loaded.error();
    }
    // The loader never changes the file.
    EXPECT_EQ(read_all(folder.file()), c.text);
  }
}

// A missing file differs from an empty one: the empty file in the table above is refused, while no
// file at all means default settings. Reading must not create the file either.
TEST(ControlsDocumentTest, AMissingFileIsTheDefaultDocumentAndStaysMissing) {
  TempFolder folder;
  auto loaded = with_voice_controls(folder.paths());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, ControlsDocument{});
  EXPECT_FALSE(fs::exists(folder.file()));
}

// Each map may hold 256 entries. The limit belongs to validate(), not to parse(): 257 entries
// still parse and are refused afterwards.
TEST(ControlsDocumentTest, MapLimitsAndRepeatedIds) {
  const auto document_of = [](std::size_t count, bool bindings) {
    std::string entries;
    for (std::size_t i = 0; i < count; ++i) {
      // The index is padded to twelve digits, so entry 7 ends in 000000000007 and each id is a
      // distinct, well-formed UUID.
      const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      if (!entries.empty()) entries += ",";
      // Both kinds of entry are valid by themselves, so the count is the one thing that can make
      // the larger document fail. The action uses the short array form.
      entries += bindings ? fmt::format(R"("{}":{{"shortcut":"K{}","action":["stop_sounds"]}})", id, i)
                          : fmt::format(R"("{}":{})", id, combination_text(id, std::string(R"("name":"n",)") + kSelection));
    }
    return bindings ? fmt::format(R"({{"version":1,"combinations":{{}},"bindings":{{{}}}}})", entries)
                    : fmt::format(R"({{"version":1,"combinations":{{{}}},"bindings":{{}}}})", entries);
  };
  for (const bool bindings : {false, true}) {
    SCOPED_TRACE(bindings ? "bindings" : "combinations");
    auto at_limit = ControlsDocument::parse(document_of(256, bindings));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_TRUE(at_limit->validate());
    auto over = ControlsDocument::parse(document_of(257, bindings));
    // Parsing must succeed here; otherwise the check below would not show that validate() is what
    // enforces the limit.
    ASSERT_TRUE(over) << over.error();
    EXPECT_EQ(over->validate().error(), kControlSettingsInvalidText);
  }
  // A repeated id in a map keeps its later entry.
  auto repeated = ControlsDocument::parse(fmt::format(
      R"({{"version":1,"combinations":{{}},"bindings":{{"{0}":{{"shortcut":"A","action":["stop_sounds"]}},"{0}":{{"shortcut":"B","action":["stop_sounds"]}}}}}})",
      kId1));
  ASSERT_TRUE(repeated) << repeated.error();
  // A repeated id inside a map is accepted, unlike a repeated key at the top level, which makes
  // the document unreadable.
  EXPECT_EQ(repeated->bindings.at(kId1).shortcut, "B");
}

// Presets inside a snapshot are read more loosely than the records around them: unknown keys such
// as id and extra are dropped and missing texts become empty. Unknown keys in the document or in a
// layer are refused instead.
TEST(ControlsDocumentTest, AnEmbeddedPresetDropsUnknownKeysAndDefaultsItsTexts) {
  const std::string text = document_with(
      kId1, combination_text(kId1, R"("name":"n","selection":{"ai":{"mode":"keep"},"dsp":{"mode":"select","target":"p"}},)"
                                   R"("dspSnapshot":{"preset":{"name":"p","id":"x","effects":[)"
                                   R"({"type":"gain","enabled":true,"params":{"a":1,"a":2},"extra":[1]},)"
                                   R"({"effect_instance_id":null,"type":"eq","enabled":false,"params":null}]},)"
                                   R"("stereoEnabled":false,"stereoDelayMs":15,"stereoWidth":1})"));
  auto document = ControlsDocument::parse(text);
  ASSERT_TRUE(document) << document.error();
  const SavedDsp& snapshot = *document->combinations.at(kId1).dsp_snapshot;
  EXPECT_EQ(snapshot.preset.name, "p");
  EXPECT_EQ(snapshot.preset.icon, "");
  EXPECT_TRUE(snapshot.preset.tags.empty());
  EXPECT_EQ(snapshot.preset.cpu_tier, "");
  ASSERT_EQ(snapshot.preset.effects.size(), 2u);
  // Params are free-form JSON, and of the two values given for a the later one, 2, wins.
  EXPECT_EQ(snapshot.preset.effects[0].params["a"], 2);
  // A null instance id reads the same as a missing one, so the effect simply has none.
  EXPECT_FALSE(snapshot.preset.effects[1].effect_instance_id);
  EXPECT_TRUE(snapshot.preset.effects[1].params.is_null());
  EXPECT_EQ(snapshot.stereo_delay_ms, 15.0f);
  auto written = document->serialize();
  ASSERT_TRUE(written);
  // The search includes the space of the indented layout and the value x, so the combination's own
  // id does not match it.
  EXPECT_EQ(written->find("\"id\": \"x\""), std::string::npos);
  EXPECT_EQ(written->find("extra"), std::string::npos);
  // Null params are written out as null because the reader refuses an effect without a params
  // member; leaving them out would make the file unreadable.
  EXPECT_NE(written->find("\"params\": null"), std::string::npos);
  // A preset without effects, and an effect without params, are refused.
  for (const char* preset : {R"({"name":"p"})", R"({"name":"p","effects":[{"type":"gain","enabled":true}]})"}) {
    SCOPED_TRACE(preset);
    const std::string bad = document_with(
        kId1, combination_text(kId1, fmt::format(R"("name":"n","selection":{{"ai":{{"mode":"keep"}},"dsp":{{"mode":"select","target":"p"}}}},"dspSnapshot":{{"preset":{},"stereoEnabled":false,"stereoDelayMs":15,"stereoWidth":1}})", preset)));
    // parse() itself refuses these, before any validation, because a required member is missing.
    EXPECT_FALSE(ControlsDocument::parse(bad));
  }
}

// connectionEnabled is written even when false, although a file without it also loads. Empty maps
// take one line each and no newline follows the last brace.
TEST(ControlsDocumentTest, TheDefaultDocumentIsWrittenInFourLines) {
  auto text = ControlsDocument{}.serialize();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"connectionEnabled\": false,\n"
            "  \"combinations\": {},\n"
            "  \"bindings\": {}\n"
            "}");
}

// The ids a, b and k are not UUIDs. That is enough here because serialize() and parse() do not
// check ids; saving such a document would be refused by validation.
TEST(ControlsDocumentTest, WritesTheExactTextAndReadsItBackEqual) {
  ControlsDocument document;
  document.connection_enabled = true;
  SavedCombination plain;
  plain.id = "b";
  // Covers the escaping: the quotes and the newline are written as escapes, while the letters
  // outside ASCII stay as UTF-8.
  plain.name = "Say \"hi\"\nthere Grüße";
  plain.selection.ai = {LayerMode::kOff, std::nullopt};
  plain.selection.dsp = {LayerMode::kKeep, std::nullopt};
  // b is added before a, yet the expected text lists a first: entries come out in key order, so
  // the same settings give the same text.
  document.combinations["b"] = plain;
  document.combinations["a"] = sample_combination("a");
  document.bindings["k"] = ShortcutBinding{"Ctrl+K", ControlAction{ControlAction::AiOff{}}};
  auto text = document.serialize();
  ASSERT_TRUE(text);
  // Absent values are written in two ways: a missing tuning or snapshot becomes null, while a
  // missing target or effect instance id is left out. Whole floats keep their fraction, as in
  // 15.0.
  EXPECT_EQ(*text, R"({
  "version": 1,
  "connectionEnabled": true,
  "combinations": {
    "a": {
      "id": "a",
      "name": "Late night",
      "selection": {
        "ai": {
          "mode": "select",
          "target": {
            "engine": "rvc",
            "id": "Ana"
          }
        },
        "dsp": {
          "mode": "select",
          "target": "robot"
        }
      },
      "tuning": {
        "pitchShift": 3,
        "formantShiftHundredths": -50
      },
      "dspSnapshot": {
        "preset": {
          "name": "Robot",
          "icon": "",
          "description": "",
          "category": "",
          "tags": [
            "fun"
          ],
          "cpu_tier": "",
          "effects": [
            {
              "effect_instance_id": "n1",
              "type": "gain",
              "enabled": true,
              "params": {
                "gain_db": -12.0
              }
            },
            {
              "type": "stereo_widener",
              "enabled": false,
              "params": null
            }
          ]
        },
        "stereoEnabled": true,
        "stereoDelayMs": 15.0,
        "stereoWidth": 0.75
      }
    },
    "b": {
      "id": "b",
      "name": "Say \"hi\"\nthere Grüße",
      "selection": {
        "ai": {
          "mode": "off"
        },
        "dsp": {
          "mode": "keep"
        }
      },
      "tuning": null,
      "dspSnapshot": null
    }
  },
  "bindings": {
    "k": {
      "shortcut": "Ctrl+K",
      "action": {
        "action": "ai_off",
        "free_memory": false
      }
    }
  }
})");
  auto back = ControlsDocument::parse(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, document);
  // The compact layout changes only the blanks. Key order is the same, and the text has to read
  // back to an equal document.
  auto compact = document.serialize(base::json::Layout::kCompact);
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->starts_with(R"({"version":1,"connectionEnabled":true,"combinations":{"a":{"id":"a",)"));
  auto compact_back = ControlsDocument::parse(*compact);
  ASSERT_TRUE(compact_back);
  EXPECT_EQ(*compact_back, document);
}

TEST(ControlsDocumentTest, SavingWritesValidChangesAndKeepsTheFileOtherwise) {
  TempFolder folder;
  const SavedCombination combination = sample_combination(kId1);
  // With no file yet, the change function receives the default document, and the result is
  // validated and written.
  ASSERT_TRUE(save_voice_controls(folder.paths(), [&](ControlsDocument& d) { d.combinations[kId1] = combination; }));
  auto loaded = with_voice_controls(folder.paths());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->combinations.at(kId1), combination);
  const std::string saved = read_all(folder.file());
  // The file ends with the closing brace, so its size equals the length of the serialized text;
  // the size limit test relies on this.
  EXPECT_NE(saved.back(), '\n');

  // An invalid change is refused and writes nothing.
  auto invalid = save_voice_controls(folder.paths(), [&](ControlsDocument& d) { d.version = 2; });
  // The change itself ran; validation of the changed document stopped the save before the file was
  // touched.
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), kControlSettingsInvalidText);
  EXPECT_EQ(read_all(folder.file()), saved);

  // A failing replacement keeps the previous file.
  auto failed = save_voice_controls(
      folder.paths(), [&](ControlsDocument& d) { d.connection_enabled = true; },
      [](const fs::path&, std::string_view) -> base::Result<void> { return base::fail("disk full"); });
  ASSERT_FALSE(failed);
  // The writer passed as the third argument fails with its own text, but callers get the fixed
  // write failure message instead.
  EXPECT_EQ(failed.error(), kControlWriteFailedText);
  EXPECT_EQ(read_all(folder.file()), saved);

  // An unreadable file blocks every change and stays byte for byte.
  write_all(folder.file(), "{not json");
  // An unreadable file is not treated as a missing one. Starting from the default document here
  // would overwrite whatever the user still has in it.
  auto blocked = save_voice_controls(folder.paths(), [](ControlsDocument& d) { d.connection_enabled = true; });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kControlSettingsUnreadableText);
  EXPECT_EQ(read_all(folder.file()), "{not json");
  EXPECT_EQ(control_settings_text(folder.paths()).error(), kControlSettingsUnreadableText);
}

TEST(ControlsDocumentTest, AFailingAtomicReplaceKeepsThePreviousFile) {
  TempFolder folder;
  // A change function that does nothing still writes the default document, which gives the test a
  // previous file to keep.
  ASSERT_TRUE(save_voice_controls(folder.paths(), [](ControlsDocument&) {}));
  const std::string saved = read_all(folder.file());
  // The real writer, stopped by the file size limit (root ignores folder permissions).
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
  // the signal lets the write fail with an error that the save routine can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  // 16 bytes is less than even the default document needs. Lowering just the soft limit leaves the
  // hard one alone, so the old value can be set again without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = save_voice_controls(folder.paths(), [](ControlsDocument& d) { d.connection_enabled = true; });
  ::setrlimit(RLIMIT_FSIZE, &previous);
  // Limit and handler are restored before the next ASSERT, because a failure there returns at once
  // and later tests would run with the small limit.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kControlWriteFailedText);
  EXPECT_EQ(read_all(folder.file()), saved);
  EXPECT_TRUE(with_voice_controls(folder.paths()));
}

TEST(ControlsDocumentTest, TheLockStaysUsableAfterAChangeFailedInside) {
  TempFolder folder;
  // The exception passes through save_voice_controls() to the caller, and nothing is written on
  // the way.
  EXPECT_THROW(save_voice_controls(folder.paths(), [](ControlsDocument&) { throw std::runtime_error("failed"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(folder.file()));
  // A second save in the same process shows that the lock was released while the exception
  // unwound; a lock still held would block here.
  ASSERT_TRUE(save_voice_controls(folder.paths(), [](ControlsDocument& d) { d.connection_enabled = true; }));
  auto loaded = with_voice_controls(folder.paths());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->connection_enabled);
}

TEST(ControlsDocumentTest, TheSizeLimitIsExactlyOneMebibyte) {
  TempFolder folder;
  // One combination whose name is padded so that the whole text is `target` bytes.
  const auto document_of_size = [](std::size_t target) {
    ControlsDocument document;
    SavedCombination combination;
    combination.id = kId1;
    combination.name = "n";
    combination.selection.ai = {LayerMode::kOff, std::nullopt};
    // The snapshot is there for its preset description, a text long enough to take the padding; a
    // combination's name may have at most 256 bytes.
    combination.dsp_snapshot = SavedDsp{};
    combination.selection.dsp = {LayerMode::kSelect, std::string("p")};
    combination.dsp_snapshot->preset.name = "p";
    document.combinations[kId1] = combination;
    // Measured while the description is still empty. Each d then adds exactly one byte, as it
    // needs no escape, so target minus base_size letters give the wanted length.
    const std::size_t base_size = document.serialize()->size();
    document.combinations[kId1].dsp_snapshot->preset.description = std::string(target - base_size, 'd');
    return document;
  };
  const ControlsDocument exact = document_of_size(1'048'576);
  // Checks the builder first, so that a later failure points to the limit and not to a wrong
  // length.
  ASSERT_EQ(exact.serialize()->size(), 1'048'576u);
  ASSERT_TRUE(save_voice_controls(folder.paths(), [&](ControlsDocument& d) { d = exact; }));
  EXPECT_EQ(fs::file_size(folder.file()), 1'048'576u);
  auto loaded = with_voice_controls(folder.paths());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, exact);

  // One byte more than 1024 times 1024. Saving refuses it with the message for full settings, and
  // the file of exactly the limit stays in place.
  const ControlsDocument over = document_of_size(1'048'577);
  auto refused = save_voice_controls(folder.paths(), [&](ControlsDocument& d) { d = over; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kControlSettingsFullText);
  EXPECT_EQ(fs::file_size(folder.file()), 1'048'576u);

  // A file over the limit is not read.
  write_all(folder.file(), *over.serialize());
  // The text is a complete document and was written around the save routine, so its length alone
  // causes the refusal. Reading reports it as unreadable, not as full.
  EXPECT_EQ(with_voice_controls(folder.paths()).error(), kControlSettingsUnreadableText);
}

TEST(ControlsDocumentTest, StereoSettingsComeFromTheFirstEnabledWidener) {
  using base::json::Value;
  const auto widener = [](bool enabled, Value params) {
    return dsp::EffectConfig{std::nullopt, "stereo_widener", enabled, std::move(params)};
  };
  // `want` lists the delay in milliseconds, then the width, then the enabled flag.
  struct Case {
    const char* name;
    std::vector<dsp::EffectConfig> effects;
    StereoSettings want;
  };
  // Without an enabled widener the result is 15 ms, width 1 and off. Missing or non-numeric values
  // take these defaults one by one, so a width of "wide" becomes 1 while the delay of 40 beside it
  // is still used. A width of 0 turns stereo off even though the effect is enabled. In the last
  // row the disabled 0.1 and the gain effect are skipped, and 0.3 wins over the later 0.9.
  const Case cases[] = {
      {"empty list", {}, {15.0f, 1.0f, false}},
      {"only a disabled one", {widener(false, Value::parse(R"({"width":0.5})"))}, {15.0f, 1.0f, false}},
      {"width 0", {widener(true, Value::parse(R"({"width":0})"))}, {15.0f, 0.0f, false}},
      {"delay and width", {widener(true, Value::parse(R"({"delay_ms":20,"width":0.5})"))}, {20.0f, 0.5f, true}},
      {"params null", {widener(true, nullptr)}, {15.0f, 1.0f, true}},
      {"width not a number", {widener(true, Value::parse(R"({"width":"wide","delay_ms":40})"))}, {40.0f, 1.0f, true}},
      {"first enabled wins",
       {widener(false, Value::parse(R"({"width":0.1})")), dsp::EffectConfig{std::nullopt, "gain", true, nullptr},
        widener(true, Value::parse(R"({"width":0.3})")), widener(true, Value::parse(R"({"width":0.9})"))},
       {15.0f, 0.3f, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StereoSettings got = stereo_widener_settings(c.effects);
    EXPECT_EQ(got.delay_ms, c.want.delay_ms);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.enabled, c.want.enabled);
  }
}

TEST(ControlsDocumentTest, ProcessWideIdentityAndRevision) {
  const std::string& id = control_instance_id();
  EXPECT_TRUE(base::is_uuid_text(id));
  // 36 characters is the plain hyphenated form; a braced or urn form would be longer.
  EXPECT_EQ(id.size(), 36u);
  // The same string object comes back on each call, so the identity stays fixed for the life of
  // the process.
  EXPECT_EQ(&control_instance_id(), &id);
  // The revision is shared by the whole process and other tests may have raised it, so the test
  // compares with the value before and not with a fixed number. raise_catalog_revision() returns
  // the new value.
  const std::uint64_t before = catalog_revision();
  EXPECT_GE(before, 1u);
  EXPECT_EQ(raise_catalog_revision(), before + 1);
  EXPECT_EQ(catalog_revision(), before + 1);
}

TEST(ControlsDocumentTest, NoDataFolderMeansStorageUnavailable) {
  // An empty environment names no folder to store in. The path lookup, the reader and the save
  // routine each have to report this with the same message, not fall back to the defaults.
  const platform::Paths paths{platform::PathEnvironment{}};
  auto path = voice_controls_path(paths);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), kControlStorageUnavailableText);
  EXPECT_EQ(with_voice_controls(paths).error(), kControlStorageUnavailableText);
  EXPECT_EQ(save_voice_controls(paths, [](ControlsDocument&) {}).error(), kControlStorageUnavailableText);
}

}  // namespace
}  // namespace kivo::app::controls_document_test
