/*
 * Pins down the preset validator's rules together with the exact error kind and message for each
 * refusal. The first part feeds single strings to the text field check. The second starts each
 * case from a fresh valid document, applies a small change and validates the result, so a refusal
 * can be traced to that change. Helpers build repeated text, agc effects and documents of an exact
 * serialized size for the cases at the byte limit. The messages are compared in full, so rewording
 * one in the validator means changing it here as well.
 */
#include "kivo-dsp/preset_validation.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/effect_factory.h"
#include "support/preset_fixture.h"

namespace kivo::dsp::preset_validation_test {
namespace {

TEST(ValidateTextField, CountsCharactersAndRefusesControls) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t min;
    std::size_t max;
    bool ok;
  };
  // Limits count code points, not bytes, and both ends are inclusive. Visible means no control
  // characters: tab, line feed, DEL and the C1 range are refused, while an ordinary space and
  // U+00A0 pass. Bytes that are not valid UTF-8 are refused whatever their number.
  const std::vector<Case> cases = {
      {"empty within 0..128", "", 0, 128, true},
      {"empty below 1", "", 1, 64, false},
      {"128 characters", std::string(128, 'a'), 0, 128, true},
      {"129 characters", std::string(129, 'a'), 0, 128, false},
      {"80 two-byte characters", [] {
         // 80 characters here are 160 bytes, so a check that counted bytes against the maximum of
         // 80 would wrongly refuse this text.
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xD0\x96";  // U+0416
         return s;
       }(), 1, 80, true},
      {"81 characters of four bytes", [] {
         // One character over the limit, in the longest form UTF-8 has: 81 characters in 324
         // bytes.
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xF0\x9F\x8E\xB5";  // U+1F3B5
         return s;
       }(), 1, 80, false},
      {"space is visible", " a ", 1, 3, true},
      {"tab", "a\tb", 0, 128, false},
      {"line feed", "a\n", 0, 128, false},
      {"DEL", "a\x7F", 0, 128, false},
      {"C1 control U+0085", "a\xC2\x85", 0, 128, false},
      {"U+00A0 is visible", "a\xC2\xA0", 0, 128, true},
      {"not UTF-8", "a\xFF", 0, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_text_field("name", c.text, c.min, c.max);
    // Fatal, because the lines below call error(), which has a meaning only when the result is a
    // refusal.
    ASSERT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().kind, PresetErrorKind::Invalid);
      // Length, control characters and broken UTF-8 share this one message. Its first word is the
      // field name passed in, and the numbers are the limits of the call.
      EXPECT_EQ(result.error().text(),
                "name must contain " + std::to_string(c.min) + " to " + std::to_string(c.max) + " visible characters");
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::preset_validation_test

namespace kivo::dsp::preset_validation_test {
namespace {

using base::json::Value;
using Change = std::function<void(DspPresetDocumentV1&)>;

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// With the params left out the effect gets an empty object, which the validator accepts and which
// names no parameter a control could refer to.
DspEffectDocument agc(std::string id, Value params = Value::object()) {
  return DspEffectDocument{std::move(id), "agc", true, std::move(params)};
}

// An autotune chain whose compact form is exactly `bytes` long: effects with melodies of up to 64
// long-written notes fill it, the description pads the last few bytes.
DspPresetDocumentV1 document_of_size(std::size_t bytes) {
  // The byte count must be at least the size of this document with an empty chain, since the
  // subtraction at the end is unsigned and would wrap.
  DspPresetDocumentV1 document = testing::valid_preset();
  document.compatibility.required_effects = {"autotune"};
  document.chain.clear();
  // Starting from the effect's own defaults gives a full parameter set with a melody member, so
  // only notes have to be added.
  const Value defaults = create_effect("autotune")->params();
  // Captures the document by reference, so each call measures it as it stands at that moment.
  const auto size = [&document] { return document.serialize(base::json::Layout::kCompact).size(); };
  // A greedy fill: the same melody length is used until an effect no longer fits, then it is taken
  // off and the next try has one note fewer. The loop ends when even an effect with one note is
  // too large, which keeps the remaining gap small enough for a description of at most 500
  // characters.
  for (std::size_t notes = 64; notes > 0;) {
    Value params = defaults;
    for (std::size_t i = 0; i < notes; ++i) {
      // A note takes about 40 bytes in compact form, so 64 notes make some 2.6 KB. About 25
      // effects then reach 65536 bytes, well below the limit of 64 effects.
      params["melody"].push_back(Value{{"note", 100}, {"beats", 0.12345678901234568}});
    }
    // The chain size at the time of adding serves as the number in the id. An effect that was
    // taken off frees its number for the next try, so ids stay unique.
    document.chain.push_back(
        DspEffectDocument{"tune" + std::to_string(document.chain.size()), "autotune", true, params});
    if (size() > bytes) {
      document.chain.pop_back();
      --notes;
    }
  }
  // Each d is one ASCII byte without escaping, so a gap of 120 bytes takes 120 of them. size()
  // runs before the assignment, so the result is exact only while the description of
  // valid_preset() is empty.
  document.metadata.description = std::string(bytes - size(), 'd');
  return document;
}

TEST(ValidateDspPresetV1, EachRuleAsAChange) {
  using enum PresetErrorKind;
  // 80 characters in 160 bytes, exactly the limit for a name; one more letter makes 81.
  const std::string cyrillic_80 = repeat("\xD0\x96", 80);
  // For a change that passes, the message is empty and kind is not looked at, so such rows carry
  // Invalid as a filler.
  struct Case {
    std::string name;
    Change change;
    PresetErrorKind kind;
    std::string message;  // empty: the changed document passes
  };
  // Where a row breaks more than one rule, the expected message also fixes the order of the
  // checks. A wrong schema is reported before version 2, and a control min of 2000000 with max 2
  // is reported as out of bounds, not as a bad range. Type gain_v3 no longer matches
  // required_effects either, yet it is reported as an unknown effect. Many rows come in pairs
  // around a limit, such as 12 and 13 tags, so that an off-by-one error shows up.
  const std::vector<Case> cases = {
      {"valid as it stands", [](auto&) {}, Invalid, ""},
      {"schema version 0", [](auto& d) { d.schema_version = 0; }, UnsupportedSchema,
       "unsupported preset schema version 0"},
      {"schema version 2", [](auto& d) { d.schema_version = 2; }, UnsupportedVersion,
       "unsupported preset schema version 2"},
      {"schema before version", [](auto& d) { d.schema = "kivo"; d.schema_version = 2; }, UnsupportedSchema,
       "unsupported preset schema"},
      {"document id of two", [](auto& d) { d.document_id = "ab"; }, Invalid,
       "document_id must contain 3 to 128 visible characters"},
      {"document id with a blank", [](auto& d) { d.document_id = "a b"; }, Invalid,
       "document_id contains path-unsafe characters"},
      {"document id with a slash", [](auto& d) { d.document_id = "a/b"; }, Invalid,
       "document_id contains path-unsafe characters"},
      {"document id of safe characters", [](auto& d) { d.document_id = "Ab-9.x_y"; }, Invalid, ""},
      {"revision 0", [](auto& d) { d.revision = 0; }, Invalid, "preset revision must be greater than zero"},
      {"80 Cyrillic characters", [&](auto& d) { d.metadata.name = cyrillic_80; }, Invalid, ""},
      {"81 characters", [&](auto& d) { d.metadata.name = cyrillic_80 + "a"; }, Invalid,
       "name must contain 1 to 80 visible characters"},
      {"empty name", [](auto& d) { d.metadata.name = ""; }, Invalid, "name must contain 1 to 80 visible characters"},
      {"description with a line feed", [](auto& d) { d.metadata.description = "a\nb"; }, Invalid,
       "description must contain 0 to 500 visible characters"},
      {"icon of 17", [](auto& d) { d.metadata.icon = std::string(17, 'i'); }, Invalid,
       "icon must contain 0 to 16 visible characters"},
      {"empty category and cpu tier", [](auto& d) { d.metadata.category = ""; d.metadata.cpu_tier = ""; }, Invalid, ""},
      {"category with a blank", [](auto& d) { d.metadata.category = "a b"; }, Invalid,
       "category contains unsupported characters"},
      {"category of letters, slash and colon", [](auto& d) { d.metadata.category = "voice/fx:x"; }, Invalid, ""},
      {"cpu tier with an accent", [](auto& d) { d.metadata.cpu_tier = "l\xC3\xA9ger"; }, Invalid,
       "cpu_tier contains unsupported characters"},
      {"content language of 36", [](auto& d) { d.metadata.content_language = std::string(36, 'e'); }, Invalid,
       "content_language must contain 0 to 35 visible characters"},
      {"12 tags", [](auto& d) { d.metadata.tags.assign(12, "tag"); }, Invalid, ""},
      {"13 valid tags", [](auto& d) { d.metadata.tags.assign(13, "tag"); }, Invalid, "preset has more than 12 tags"},
      {"tag with a blank", [](auto& d) { d.metadata.tags = {"a b"}; }, Invalid, "tag contains unsupported characters"},
      {"control min equals max", [](auto& d) { d.metadata.controls = {{"g1", "gain_db", "Level", 2, 2, 0.5}}; },
       Invalid, ""},
      {"control step 0", [](auto& d) { d.metadata.controls = {{"g1", "gain_db", "Level", 0, 2, 0}}; }, Invalid,
       "control range or step is invalid"},
      {"control min above max", [](auto& d) { d.metadata.controls = {{"g1", "gain_db", "Level", 3, 2, 1}}; },
       Invalid, "control range or step is invalid"},
      {"control min 2000000", [](auto& d) { d.metadata.controls = {{"g1", "gain_db", "Level", 2000000, 2, 1}}; },
       Invalid, "control min is not a bounded finite number"},
      {"control step not a number",
       [](auto& d) { d.metadata.controls = {{"g1", "gain_db", "Level", 0, 2, std::nan("")}}; }, Invalid,
       "control step is not a bounded finite number"},
      {"control label too long",
       [](auto& d) { d.metadata.controls = {{"g1", "gain_db", std::string(81, 'l'), 0, 2, 1}}; }, Invalid,
       "control label must contain 1 to 80 visible characters"},
      {"control param with a blank", [](auto& d) { d.metadata.controls = {{"g1", "gain db", "L", 0, 2, 1}}; },
       Invalid, "control param contains unsupported characters"},
      {"25 controls", [](auto& d) { d.metadata.controls.assign(25, {"g1", "gain_db", "L", 0, 2, 1}); }, Invalid,
       "preset has more than 24 controls"},
      {"minimum app version of 33", [](auto& d) { d.compatibility.minimum_app_version = std::string(33, '1'); },
       Invalid, "minimum_app_version must contain 0 to 32 visible characters"},
      {"unknown required effect", [](auto& d) { d.compatibility.required_effects = {"gain", "Gain"}; },
       UnknownEffect, "unknown required effect 'Gain'"},
      {"65 required effects", [](auto& d) { d.compatibility.required_effects.assign(65, "gain"); }, Invalid,
       "too many required effect identifiers"},
      {"17 capabilities", [](auto& d) { d.compatibility.required_capabilities.assign(17, "cap"); }, Invalid,
       "too many required capabilities"},
      {"capability with a blank", [](auto& d) { d.compatibility.required_capabilities = {"a b"}; }, Invalid,
       "required capability contains unsupported characters"},
      {"gain -60 and wet 0", [](auto& d) { d.output = {-60.0, 0.0}; }, Invalid, ""},
      {"gain 24 and wet 1", [](auto& d) { d.output = {24.0, 1.0}; }, Invalid, ""},
      {"gain 24.5", [](auto& d) { d.output.gain_db = 24.5; }, Invalid, "output gain_db must be between -60 and 24"},
      {"wet 1.5", [](auto& d) { d.output.wet_mix = 1.5; }, Invalid, "output wet_mix must be between 0 and 1"},
      {"gain infinite", [](auto& d) { d.output.gain_db = INFINITY; }, Invalid,
       "output gain_db is not a bounded finite number"},
      {"empty chain", [](auto& d) { d.chain.clear(); }, Invalid, "preset must contain 1 to 64 effects"},
      {"65 effects",
       [](auto& d) {
         // The ids g0 to g64 are distinct and the type is still the required gain, so the number
         // of effects is the only rule broken.
         d.chain.clear();
         for (int i = 0; i < 65; ++i) d.chain.push_back({"g" + std::to_string(i), "gain", true, Value{{"gain_db", 0}}});
       },
       Invalid, "preset must contain 1 to 64 effects"},
      {"duplicate instance", [](auto& d) { d.chain.push_back(d.chain[0]); }, Invalid, "duplicate effect instance 'g1'"},
      {"instance id with a blank", [](auto& d) { d.chain[0].effect_instance_id = "g 1"; }, Invalid,
       "effect_instance_id contains unsupported characters"},
      {"unknown effect", [](auto& d) { d.chain[0].type = "gain_v3"; }, UnknownEffect, "unknown effect 'gain_v3'"},
      {"params as an array", [](auto& d) { d.chain[0].params = Value::array(); }, InvalidParams,
       "parameters for 'gain' must be an object"},
      {"params {} take the defaults",
       [](auto& d) { d.chain = {agc("a1")}; d.compatibility.required_effects = {"agc"}; }, Invalid, ""},
      {"unknown parameter", [](auto& d) { d.chain[0].params["zz"] = 1; }, InvalidParams,
       "unknown parameter 'zz' for effect 'gain'"},
      {"unbounded parameter", [](auto& d) { d.chain[0].params["gain_db"] = 1e7; }, InvalidParams,
       "effect params is not a bounded finite number"},
      {"parameter of the wrong type", [](auto& d) { d.chain[0].params["gain_db"] = "loud"; }, InvalidParams,
       "invalid parameters for effect 'gain': Invalid gain params: invalid type: string \"loud\", expected f32"},
      {"required effects reordered and repeated",
       [](auto& d) {
         // Order and repeats do not matter: the list names the same set of types, agc and gain, as
         // the chain.
         d.chain.push_back(agc("a1"));
         d.compatibility.required_effects = {"agc", "gain", "agc"};
       },
       Invalid, ""},
      {"required effects missing one", [](auto& d) { d.chain.push_back(agc("a1")); }, Invalid,
       "required_effects must exactly match the effect types in the chain"},
      {"required effects with one more",
       [](auto& d) { d.compatibility.required_effects = {"gain", "agc"}; }, Invalid,
       "required_effects must exactly match the effect types in the chain"},
      {"control on a missing instance", [](auto& d) { d.metadata.controls = {{"g2", "gain_db", "L", 0, 2, 1}}; },
       Invalid, "control references missing effect instance 'g2'"},
      {"graph face: controls name the graph's nodes, not the stand-in",
       [](auto& d) {
         d.chain = {DspEffectDocument{std::string(kGraphFaceInstanceId), "gain", true, Value{{"gain_db", 0.0}}}};
         d.metadata.controls = {{"g", "gain_db", "Level", -24, 0, 0.5}};
       },
       Invalid, ""},
      {"the stand-in's id on another effect is no face",
       [](auto& d) {
         // The reserved id alone does not lift the check. With type agc the chain is an ordinary
         // one, so a control on g is refused as a missing instance.
         d.chain = {DspEffectDocument{std::string(kGraphFaceInstanceId), "agc", true, Value::object()}};
         d.compatibility.required_effects = {"agc"};
         d.metadata.controls = {{"g", "gain_db", "Level", -24, 0, 0.5}};
       },
       Invalid, "control references missing effect instance 'g'"},
      {"control on a parameter the params leave out",
       [](auto& d) {
         // Controls are checked against the params as written, not against the effect's defaults.
         // Empty params are valid on their own, but target_db is then unknown to a control.
         d.chain = {agc("a1")};
         d.compatibility.required_effects = {"agc"};
         d.metadata.controls = {{"a1", "target_db", "Target", -30, 0, 1}};
       },
       Invalid, "control references unknown parameter 'target_db' on 'a1'"},
      {"creator handle with a blank",
       [](auto& d) { d.public_provenance = DspPresetPublicProvenance{"a b", "", std::nullopt, std::nullopt}; },
       Invalid, "creator_handle contains unsupported characters"},
      {"empty forked_from",
       [](auto& d) { d.public_provenance = DspPresetPublicProvenance{"", "", 4, std::string()}; }, Invalid,
       "forked_from must contain 1 to 128 visible characters"},
      {"empty handle and id", [](auto& d) { d.public_provenance = DspPresetPublicProvenance{}; }, Invalid, ""},
      {"compact form of 65536 bytes", [](auto& d) { d = document_of_size(65536); }, Invalid, ""},
      {"compact form of 65537 bytes", [](auto& d) { d = document_of_size(65537); }, TooLarge,
       "preset exceeds the 65536 byte limit"},
      {"uppercase hash", [](auto& d) { d.content_hash = std::string(64, 'A'); }, Invalid,
       "content hash must be 64 lowercase hexadecimal characters"},
      {"hash of another document", [](auto& d) { d.content_hash = std::string(64, 'a'); }, HashMismatch,
       "content hash does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for each row, so no change leaks into the next one.
    DspPresetDocumentV1 document = testing::valid_preset();
    c.change(document);
    auto valid = validate_dsp_preset_v1(document);
    if (c.message.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message;
    } else {
      // Stops the test here if the document passed, since error() below may be called only on a
      // refusal.
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error(), (PresetValidationError{c.kind, c.message}));
    }
  }
}

TEST(ValidateDspPresetV1, WhitespaceInTheFileDoesNotCountTowardsTheCap) {
  // 65536 - 2000 = 63536 bytes leave room for the 1500 line feeds added below, so the text comes
  // to 65036 bytes.
  const DspPresetDocumentV1 document = document_of_size(65536 - 2000);
  std::string compact = document.serialize(base::json::Layout::kCompact);
  // Line feeds after the closing brace are legal JSON whitespace, so the parser has to accept
  // them.
  compact.append(1500, '\n');
  EXPECT_TRUE(DspPresetDocumentV1::deserialize(compact).has_value());
}

}  // namespace
}  // namespace kivo::dsp::preset_validation_test
