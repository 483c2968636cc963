/*
 * Checks how a graph preset document is hashed, written, read, validated and saved. Most tests
 * start from a short JSON text, read it into a document, change a field or two, and look at the
 * hash, the text or the error that results. Reading with the local helper checks structure only,
 * so documents that validation would refuse can still be built. The content hash ties the parts
 * together: it is computed over the document without its stored hash, validation compares it, and
 * the check after saving uses it to tell whether the stored bytes still mean the same. After any
 * edit the hash therefore has to be made anew before validation.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo-base/files.h"
#include "kivo-base/json_write.h"
#include "kivo-dsp/graph_preset_store.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"
#include "support/document_forms.h"
#include "support/preset_fixture.h"
#include "kivo_test_paths.h"

namespace kivo::dsp::graph_preset_test {
namespace {

using base::json::Value;
using base::json::write_compact;
using testing::parse_value;

// A valid version-3 preset: one gain effect, its required effect named.
std::string small_text(std::string_view params = R"({"gain_db":-6})", std::string_view extra = "") {
  // Both arguments are pasted in as raw JSON text. `params` takes the place of the params object
  // of the node, and `extra` lands behind the graph object, so it has to begin with a comma. The
  // text has no `output` member, which leaves the output at its defaults.
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"small-graph","revision":1,)"
      R"("metadata":{{"name":"Small"}},"compatibility":{{"required_effects":["gain"]}},)"
      R"("graph":{{"root":"g","nodes":[{{"kind":"effect","id":"g","type":"gain","params":{}}}]}}{}}})",
      params, extra);
}

// Tests rely on the second variation being the one with a tempo_scale, and on the two numbers:
// 120.5 is exact in 32 bits, 1.1 is not.
constexpr std::string_view kSong =
    R"({"schema":"kivo.song","version":1,"id":"loop","title":"Loop",)"
    R"("provenance":{"author":"Kivo","licence":"CC0","melody":"original"},"key":"C","scale":"major",)"
    R"("tempo_bpm":120.5,"variations":[{"id":"main","label":"Main","chords":"C:4 F:4","lead":"c4 e4 g4 c5"},)"
    R"({"id":"slow","label":"Slow","tempo_scale":1.1}]})";

std::string with_song() { return small_text(R"({"gain_db":-6})", fmt::format(R"(,"songs":[{}])", kSong)); }

// Reads without validating, so a wrong hash gets through. On failure it records the error and
// returns an empty document, which lets the calling test go on instead of reading a missing value.
DspPresetDocumentV2 read(std::string_view text) {
  auto document = DspPresetDocumentV2::deserialize(parse_value(text));
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error());
  return document.value_or(DspPresetDocumentV2{});
}

// The result leaves out the hash stored in the document, so callers need not clear it first.
std::string hash_of(const DspPresetDocumentV2& document) {
  auto hash = encode_preset_canonical(document);
  EXPECT_TRUE(hash.has_value());
  return hash.value_or("");
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Plain char may be signed; the cast keeps bytes from 80 upwards in the range of two hex digits.
  for (const char byte : bytes) out += fmt::format("{:02X}", static_cast<unsigned char>(byte));
  return out;
}

std::string encoded(const Value& value) {
  std::string buffer;
  EXPECT_TRUE(encode_semantic_value(value, buffer).has_value());
  return buffer;
}

// Clears the hash, validates, encodes, sets the hash and validates again.
DspPresetDocumentV2 stamped(DspPresetDocumentV2 document) {
  // The hash has to go first: if the document was edited since it was last stamped, validation
  // would stop at the mismatch. The second validation then shows that the validator accepts the
  // hash just computed.
  document.content_hash.reset();
  auto first = validate_dsp_preset_v2(document);
  EXPECT_TRUE(first.has_value()) << first.error().message;
  document.content_hash = hash_of(document);
  auto second = validate_dsp_preset_v2(document);
  EXPECT_TRUE(second.has_value()) << second.error().message;
  return document;
}

DspPresetDocumentV2 fixture(std::string_view name) {
  // The cap is 1 MiB, well above the limit for presets. If the file cannot be read, the text
  // becomes "{}" and the test carries on with a recorded failure.
  auto bytes = base::read_file_capped(std::filesystem::path(KIVO_PRESET_FIXTURE_DIR) / name, 1 << 20);
  EXPECT_TRUE(bytes.has_value()) << name;
  return read(bytes.value_or("{}"));
}

// The maximal fixture with each of its songs carrying six variations whose lead line has `notes`
// notes: a large valid preset whose indented text is far longer than its compact text.
Value bulk_value(std::size_t notes) {
  auto bytes = base::read_file_capped(std::filesystem::path(KIVO_PRESET_FIXTURE_DIR) / "graph_checks_maximal.json", 1 << 20);
  Value value = parse_value(bytes.value_or("{}"));
  // The first note has no space before it, so n notes take 4n - 1 bytes: three give "c#4 c#4 c#4",
  // 11 bytes.
  std::string lead;
  for (std::size_t n = 0; n < notes; ++n) lead += n == 0 ? "c#4" : " c#4";
  for (Value& song : value["songs"]) {
    Value variations = Value::array();
    for (int v = 0; v < 6; ++v) {
      Value variation = Value::object();
      variation["id"] = fmt::format("v{}", v);
      variation["label"] = "V";
      variation["chords"] = "C:4 F:4";
      variation["lead"] = lead;
      variations.push_back(std::move(variation));
    }
    // Replaces the variations that the fixture had, so each song ends up with six whatever it
    // started with.
    song["variations"] = std::move(variations);
  }
  return value;
}

// A generated valid preset whose compact text is exactly `target` bytes, padded with visible text
// in fields whose limits allow it.
DspPresetDocumentV2 generated_of_size(std::size_t target) {
  // One note adds " c#4" to each of 24 variations; the padding below can add about 1400 bytes.
  const std::size_t one_note = write_preset_document_compact(read(write_compact(bulk_value(1)))).size();
  // Each further note costs 4 bytes in each of 4 * 6 = 24 variations, 96 in all. Rounding down
  // leaves a gap of 600 to 695 bytes for the padding. If one note gave 10000 bytes and the target
  // were 65536, 54936 / 96 = 572 and so 573 notes give 64912 bytes, 624 short. The target must be
  // at least `one_note` + 600, or the unsigned subtraction wraps.
  const std::size_t notes = (target - 600 - one_note) / (4 * 24) + 1;
  DspPresetDocumentV2 document = read(write_compact(bulk_value(notes)));
  std::size_t size = write_preset_document_compact(document).size();
  EXPECT_LE(size, target);
  // An 'x' needs no escape, so each one adds exactly one byte to the compact text, and `size` can
  // be counted along without writing the document again. Stops at the target or at the limit of
  // the field, whichever comes first.
  auto pad = [&](std::string& field, std::size_t max_chars) {
    while (size < target && field.size() < max_chars) {
      field.push_back('x');
      ++size;
    }
  };
  pad(document.metadata.description, 500);
  for (SongDocument& song : document.songs) {
    pad(song.provenance.melody, 160);
    pad(song.provenance.licence, 96);
  }
  // Written out once more, so that the running count is checked against the real text.
  EXPECT_EQ(write_preset_document_compact(document).size(), target);
  return document;
}

// ---- content hash

TEST(EncodePresetCanonical, WorkedExampleEncodesAsSixtyEightBytes) {
  // The members are given as mix, id, bypass and must come out sorted as bypass, id, mix, which
  // pins the order as well as the bytes.
  const std::string bytes = encoded(parse_value(R"({"mix":0.5,"id":"b1","bypass":true})"));
  EXPECT_EQ(bytes.size(), 68U);
  EXPECT_EQ(hex(bytes),
            "6F0000000000000003"
            "73000000000000000662797061737374"
            "73000000000000000269647300000000000000026231"
            "7300000000000000036D6978643FE0000000000000");
}

TEST(EncodePresetCanonical, SortsKeysByTheirBytes) {
  // The keys are given out of order and include one that is not ASCII, whose two bytes count as a
  // length of 2.
  const std::string bytes = encoded(parse_value("{\"a\":1,\"\xC3\xA9\":1,\"ab\":1,\"B\":1}"));
  std::vector<std::size_t> at;
  // Each entry starts with the last byte of the key's length. The literals are split because
  // "\x01" directly followed by B or a would be read as one longer hex escape.
  for (std::string_view key : {"\x01" "B", "\x01" "a", "\x02" "ab", "\x02\xC3\xA9"}) {
    // The explicit count of 8 is needed, as the literal contains zero bytes and would otherwise
    // end after the 's'. Searching with the length included keeps "a" from matching inside "ab".
    at.push_back(bytes.find(std::string("s\0\0\0\0\0\0\0", 8) + std::string(key)));
    EXPECT_NE(at.back(), std::string::npos);
  }
  // Ascending positions mean the order B, a, ab, é. Uppercase sorts before lowercase, and the byte
  // C3 sorts last, which holds only when bytes are compared as unsigned.
  EXPECT_TRUE(std::ranges::is_sorted(at));
}

TEST(EncodePresetCanonical, HashesMeaningNotSpelling) {
  const std::string reference = with_song();
  struct Case {
    std::string name;
    std::string text;
    // Whether the hash must equal that of the reference, so the cases that differ are checked too.
    bool same;
  };
  const std::vector<Case> cases = {
      {"keys reordered",
       R"({"graph":{"nodes":[{"params":{"gain_db":-6},"type":"gain","id":"g","kind":"effect"}],"root":"g"},)"
       R"("songs":[)" + std::string(kSong) + R"(],"revision":1,"document_id":"small-graph","schema_version":3,)"
       R"("compatibility":{"required_effects":["gain"]},"metadata":{"name":"Small"},"schema":"kivo-live:dsp-preset"})",
       true},
      {"spaces and line breaks", small_text(R"( { "gain_db" : -6 } )", fmt::format(",\n  \"songs\" : [ {} ]\n", kSong)),
       true},
      {"a wrong content hash", small_text(R"({"gain_db":-6})", fmt::format(R"(,"songs":[{}],"content_hash":"{}")", kSong,
                                                                        std::string(64, 'a'))),
       true},
      {"another parameter", small_text(R"({"gain_db":-5})", fmt::format(R"(,"songs":[{}])", kSong)), false},
      {"no song", small_text(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares two whole hashes and not a fixed string, so the test does not depend on the value
    // of the hash itself.
    EXPECT_EQ(hash_of(read(c.text)) == hash_of(read(reference)), c.same);
  }

  struct Pair {
    std::string name;
    std::string a;
    std::string b;
    bool same;
  };
  // A format string with one slot for the pan; the doubled braces come out as single ones. It is
  // not a compile-time constant, which is why fmt::runtime is needed below.
  const std::string stereo = R"(,"stereo":{{"width":1,"pan":{},"max_side_ratio":0.5}})";
  // Spelling that changes nothing is folded: 16 and 16.0 agree, and so do no songs and an empty
  // list. The sign of zero is treated in two ways: it makes no difference in the stereo pan but
  // does in the params of an effect.
  const std::vector<Pair> pairs = {
      {"16 and 16.0 in params", small_text(R"({"gain_db":16})"), small_text(R"({"gain_db":16.0})"), true},
      {"absent and empty songs", small_text(), small_text(R"({"gain_db":-6})", R"(,"songs":[])"), true},
      {"pan 0.0 and -0.0", small_text("{}", fmt::format(fmt::runtime(stereo), "0.0")),
       small_text("{}", fmt::format(fmt::runtime(stereo), "-0.0")), true},
      {"params -0.0 and 0.0", small_text(R"({"gain_db":-0.0})"), small_text(R"({"gain_db":0.0})"), false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(hash_of(read(p.a)) == hash_of(read(p.b)), p.same);
  }
}

TEST(EncodePresetCanonical, IgnoresTheStoredHashAndLeavesTheDocumentAlone) {
  DspPresetDocumentV2 document = read(small_text());
  // Taken before a hash is stored, then compared with the result when one is. If the stored hash
  // were part of the input, stamping a document would change the hash it was stamped with.
  const std::string without = hash_of(document);
  document.content_hash = without;
  EXPECT_EQ(hash_of(document), without);
  EXPECT_EQ(document.content_hash, without);
}

TEST(EncodePresetCanonical, NonFiniteFloatsHashAsNull) {
  DspPresetDocumentV2 document = read(small_text());
  // Set on the document directly, as JSON text has no way to write NaN or infinity. Both become
  // null in the value, so they share one hash.
  document.output.gain_db = std::numeric_limits<double>::quiet_NaN();
  const std::string nan = hash_of(document);
  document.output.gain_db = std::numeric_limits<double>::infinity();
  EXPECT_EQ(hash_of(document), nan);
  EXPECT_EQ(document.to_value()["output"]["gain_db"], Value(nullptr));
}

TEST(EncodePresetCanonical, WidensSongFloatsExactly) {
  // Song numbers are 32-bit. The hash uses the exact widened value, so 1.1 enters it as
  // 1.10000002384..., not as the 64-bit number nearest to 1.1.
  const Value value = read(with_song()).to_value();
  EXPECT_EQ(hex(encoded(value["songs"][0]["tempo_bpm"])), "64405E200000000000");
  EXPECT_EQ(hex(encoded(value["songs"][0]["variations"][1]["tempo_scale"])), "643FF19999A0000000");
}

// ---- written forms

TEST(WritePresetDocumentCompact, MinimalDocumentHasItsEightMembersInOrder) {
  const std::string text = write_preset_document_compact(read(small_text()));
  std::size_t last = 0;
  for (std::string_view key : {"schema", "schema_version", "document_id", "revision", "metadata", "compatibility",
                               "graph", "output"}) {
    // Each search starts behind the previous hit, so a member out of order is not found. The
    // quotes and the colon keep "schema" from matching "schema_version".
    const std::size_t at = text.find(fmt::format("\"{}\":", key), last);
    ASSERT_NE(at, std::string::npos) << key;
    last = at + 1;
  }
  EXPECT_TRUE(text.starts_with(R"({"schema":"kivo-live:dsp-preset","schema_version":3,)"));
  // Members without a value are left out and not written as null. The single space in the list
  // makes sure that the compact form has no spaces at all.
  for (std::string_view absent : {"public_provenance", "content_hash", "\"control\"", "songs", "stereo", "null", " "}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(WritePresetDocumentCompact, WritesNumbersAndStringsByTheDocumentRules) {
  struct Case {
    std::string name;
    double output_gain_db;
    float tempo_scale;
    std::string want;
  };
  // The two widths follow different rules. In 64 bits, 1e15 is written in full with a trailing
  // ".0", while 1e16 and 1e-6 use an exponent; in 32 bits, 1e-6 is written out as 0.000001. The
  // comma at the end of the 64-bit texts stops a longer number from matching.
  const std::vector<Case> cases = {
      {"64-bit 0.1", 0.1, 1.0f, R"("gain_db":0.1,)"},
      {"64-bit 1e21", 1e21, 1.0f, R"("gain_db":1e+21,)"},
      {"64-bit 1e-6", 1e-6, 1.0f, R"("gain_db":1e-6,)"},
      {"64-bit 1e16", 1e16, 1.0f, R"("gain_db":1e+16,)"},
      {"64-bit 1e15", 1e15, 1.0f, R"("gain_db":1000000000000000.0,)"},
      {"32-bit 1e-6", 0.0, 1e-6f, R"("tempo_scale":0.000001)"},
      {"32-bit 0.1", 0.0, 0.1f, R"("tempo_scale":0.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV2 document = read(with_song());
    document.output.gain_db = c.output_gain_db;
    // The second variation is the one that already has a tempo_scale; the output gain and this
    // field together cover both widths in one document.
    document.songs[0].variations[1].tempo_scale = c.tempo_scale;
    EXPECT_NE(write_preset_document_compact(document).find(c.want), std::string::npos);
  }

  DspPresetDocumentV2 document = read(small_text());
  document.metadata.description = "a\nb\tc\x01" "\xC3\xA9";
  EXPECT_NE(write_preset_document_compact(document).find(R"("description":"a\nb\tc\u0001)" "\xC3\xA9\""),
            std::string::npos);
}

TEST(DspPresetDocumentV2SavedText, FollowsTheMemberTableWithTwoSpaceLayout) {
  DspPresetDocumentV2 document = read(small_text(R"({"gain_db":-6})", R"(,"stereo":{"width":1,"max_side_ratio":0.5})"));
  document.revision = 7;
  const std::string text = document.to_saved_text();
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"kivo-live:dsp-preset\",\n  \"schema_version\": 3,"));
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_NE(text.find("\n  \"revision\": 7,\n"), std::string::npos);
  // The input says 1, but the field is a floating-point number and is written as such. `revision`
  // is an integer and stays 7.
  EXPECT_NE(text.find("\"width\": 1.0"), std::string::npos);
  const std::size_t stereo = text.find("\n  \"stereo\": {");
  ASSERT_NE(stereo, std::string::npos);
  EXPECT_GT(stereo, text.find("\n  \"output\": {"));
  // A line break, two spaces and a quote occur only before top-level members, since deeper lines
  // are indented further. Finding none after "stereo" shows that it comes last.
  EXPECT_EQ(text.find("\n  \"", stereo + 1), std::string::npos);

  // The value sorts its members by name, unlike the text, which follows the order of the table.
  // Code that needs the written order cannot go by the value.
  const Value value = document.to_value();
  EXPECT_EQ(value.begin().key(), "compatibility");
  EXPECT_EQ(std::prev(value.end()).key(), "stereo");
}

TEST(DspPresetDocumentV2Value, WidensThirtyTwoBitSongNumbers) {
  DspPresetDocumentV2 document = read(with_song());
  document.songs[0].variations[1].tempo_scale = 0.1f;
  const Value value = document.to_value();
  // The value holds the widened 32-bit number, 0.10000000149011612, and not 0.1. The second
  // number, 120.5, is exact in both widths and stays the same.
  EXPECT_EQ(value["songs"][0]["variations"][1]["tempo_scale"].get<double>(), 0.10000000149011612);
  EXPECT_EQ(value["songs"][0]["tempo_bpm"].get<double>(), 120.5);
}

TEST(DspPresetDocumentV2Clone, CopiesDeeplyAndKeepsAbsentMembersAbsent) {
  const DspPresetDocumentV2 bare = read(small_text());
  const DspPresetDocumentV2 bare_copy = bare.clone();
  EXPECT_EQ(bare_copy, bare);
  // Optional members that are absent must stay so, not turn into empty ones, as the written text
  // would then gain members.
  EXPECT_FALSE(bare_copy.control || bare_copy.stereo || bare_copy.content_hash || bare_copy.public_provenance);
  EXPECT_TRUE(bare_copy.songs.empty());

  const DspPresetDocumentV2 source = fixture("graph_every_kind.json");
  DspPresetDocumentV2 copy = source.clone();
  ASSERT_EQ(copy, source);
  // Each change goes to a different nested part: node params, modulator targets, a song and the
  // hash. If the clone shared any of them, the source would change too. std::get throws if the
  // fixture has another kind at these positions, so its order matters.
  std::get<GraphNode::Effect>(copy.graph.nodes[1].node).params["gain_db"] = 9;
  std::get<control::LfoModulator>(copy.control->modulators[0].modulator).targets[0].depth = 0.9;
  copy.songs[0].title = "Other";
  copy.content_hash.reset();
  EXPECT_EQ(std::get<GraphNode::Effect>(source.graph.nodes[1].node).params["gain_db"], Value(-3));
  EXPECT_EQ(std::get<control::LfoModulator>(source.control->modulators[0].modulator).targets[0].depth, 0.5);
  EXPECT_EQ(source.songs[0].title, "Every Loop");
  EXPECT_TRUE(source.content_hash.has_value());
}

// ---- reading and validation

struct Outcome {
  // Means something only when there was an error; on success it keeps this default, and the tests
  // skip it.
  PresetErrorKind kind = PresetErrorKind::Invalid;
  std::string message;  // "ok" when read
};

Outcome outcome_of(const std::expected<DspPresetDocumentV2, PresetValidationError>& result) {
  if (result) return {PresetErrorKind::Invalid, "ok"};
  return {result.error().kind, result.error().message};
}

TEST(GraphPresetFromValue, ReadsStructureThenValidates) {
  using enum PresetErrorKind;
  // Structural errors begin with this text and go on with details from the reader, so the cases
  // compare only the start. Messages of the validation step have no such prefix, which shows how
  // far a document got.
  const std::string voice_graph = "invalid voice graph: ";
  struct Case {
    std::string name;
    std::string member;
    std::optional<std::string> json;  // none removes the member
    PresetErrorKind kind;
    std::string message;              // "ok", or the start of the message
  };
  // Absent and null differ: a missing output is accepted, a null one is not. Revision 1.0 is
  // refused although it equals 1, and 4294967296 is 2^32, one more than 32 bits can hold. Revision
  // 0 has the right structure and fails only in validation. A hash in uppercase is refused for its
  // form, before it is compared.
  const std::vector<Case> cases = {
      {"valid", "revision", "1", Invalid, "ok"},
      {"absent output", "output", std::nullopt, Invalid, "ok"},
      {"null songs", "songs", "null", Invalid, voice_graph},
      {"null output", "output", "null", Invalid, voice_graph},
      {"a chain member", "chain", "[]", Invalid, voice_graph},
      {"revision 1.0", "revision", "1.0", Invalid, voice_graph},
      {"revision -1", "revision", "-1", Invalid, voice_graph},
      {"revision 4294967296", "revision", "4294967296", Invalid, voice_graph},
      {"revision 0", "revision", "0", Invalid, "preset revision must be greater than zero"},
      {"required Gain", "compatibility", R"({"required_effects":["Gain"]})", UnknownEffect,
       "unknown required effect 'Gain'"},
      {"uppercase hash", "content_hash", '"' + std::string(64, 'A') + '"', Invalid,
       "content hash must be 64 lowercase hexadecimal characters"},
      {"wrong hash", "content_hash", '"' + std::string(64, 'a') + '"', HashMismatch, "content hash does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = parse_value(small_text());
    if (c.json) {
      // Replaces the member or adds it, which is how the unknown member "chain" gets in.
      value[c.member] = parse_value(*c.json);
    } else {
      value.erase(c.member);
    }
    const Outcome outcome = outcome_of(graph_preset_from_value(std::move(value)));
    EXPECT_TRUE(outcome.message.starts_with(c.message)) << outcome.message;
    if (c.message != "ok") {
      EXPECT_EQ(outcome.kind, c.kind);
    }
  }

  Value value = parse_value(small_text());
  value.erase("metadata");
  value.erase("graph");
  const Outcome missing = outcome_of(graph_preset_from_value(std::move(value)));
  EXPECT_TRUE(missing.message.starts_with(voice_graph)) << missing.message;
  EXPECT_NE(missing.message.find("metadata"), std::string::npos) << missing.message;
  // With two members missing, only the first is reported. The search includes the closing backtick
  // because the prefix itself contains the word "graph".
  EXPECT_EQ(missing.message.find("graph`"), std::string::npos) << missing.message;
}

TEST(ValidateDspPresetV2, RefusesDocumentLevelFaultsWithTheirKinds) {
  using enum PresetErrorKind;
  const DspPresetDocumentV2 valid = read(small_text());
  ASSERT_TRUE(validate_dsp_preset_v2(valid).has_value());

  DspPresetDocumentV2 version_one = valid;
  version_one.schema_version = 1;
  DspPresetDocumentV2 version_four = valid;
  version_four.schema_version = 4;
  // The text for `params` closes the gain node and opens a second one, whose end comes from the
  // template. The result is a graph with the nodes "g" and "pad".
  DspPresetDocumentV2 v2_source = read(small_text(
      R"({"gain_db":-6}},{"kind":"source","id":"pad","type":"synth","params":{})"));
  // Lowered only after reading, so the same graph that version 3 allows is validated as version 2.
  v2_source.schema_version = 2;
  struct Case {
    std::string name;
    // Points to the locals above, which must stay in place while the cases run.
    const DspPresetDocumentV2* document;
    PresetErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"version 1", &version_one, UnsupportedSchema, "unsupported graph schema version 1"},
      {"version 4", &version_four, UnsupportedVersion, "unsupported graph schema version 4"},
      {"source in version 2", &v2_source, Invalid,
       "node 'pad' uses a source or a side input, which needs schema_version 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_dsp_preset_v2(*c.document);
    ASSERT_FALSE(result.has_value());
    // Compares kind and message together. Versions 1 and 4 have messages that differ only in the
    // number, so the kind is what separates them.
    EXPECT_EQ(result.error(), (PresetValidationError{c.kind, c.message}));
  }
}

TEST(ValidateDspPresetV2, KnowsRequiredEffectsOfBothGenerationsWithoutBuildingThem) {
  DspPresetCompatibility compatibility;
  compatibility.required_effects = {"gate_v2", "agc"};
  EXPECT_TRUE(validate_compatibility_v2(compatibility).has_value());
  // Names are case-sensitive. The known name comes first, so the check has to go on past it to
  // find "Gain".
  compatibility.required_effects = {"gate_v2", "Gain"};
  EXPECT_EQ(validate_compatibility_v2(compatibility).error(),
            (PresetValidationError{PresetErrorKind::UnknownEffect, "unknown required effect 'Gain'"}));
}

TEST(ValidateDspPresetV2, AcceptsOnlyTheOneHash) {
  DspPresetDocumentV2 document = read(small_text());
  // The last two members are absent on purpose; the steps below put nulls in their place.
  document.public_provenance = DspPresetPublicProvenance{"kivo", "p-1", std::nullopt, std::nullopt};
  document = stamped(std::move(document));

  Value tolerant = document.to_value();
  // The hash is removed so that the two nulls are the only difference left from what was stamped.
  // They change the hash, so a document carrying this one is refused even though a null and an
  // absent member say the same.
  tolerant.erase("content_hash");
  tolerant["public_provenance"]["community_revision"] = nullptr;
  tolerant["public_provenance"]["forked_from"] = nullptr;
  document.content_hash = preset_semantic_hash(tolerant).value();
  EXPECT_EQ(validate_dsp_preset_v2(document).error().kind, PresetErrorKind::HashMismatch);
}

TEST(ValidateDspPresetV2, HoldsTheCompactTextToTheLimit) {
  // The limit itself is allowed: a text of exactly MAX_PRESET_BYTES must pass.
  const DspPresetDocumentV2 fits = generated_of_size(MAX_PRESET_BYTES);
  auto ok = validate_dsp_preset_v2(fits);
  EXPECT_TRUE(ok.has_value()) << ok.error().message;

  DspPresetDocumentV2 over = fits;
  // One byte off the description and two onto a title make the text one byte longer, 65537 in all.
  over.metadata.description.pop_back();
  over.songs[0].title += "y";
  over.songs[0].title += "y";
  ASSERT_EQ(write_preset_document_compact(over).size(), MAX_PRESET_BYTES + 1);
  EXPECT_EQ(validate_dsp_preset_v2(over).error(),
            (PresetValidationError{PresetErrorKind::TooLarge, "preset exceeds the 65536 byte limit"}));
}

TEST(ParsePresets, DispatchGraphPresetsByVersion) {
  auto any = parse_any_dsp_preset(small_text());
  ASSERT_TRUE(any.has_value()) << any.error().message;
  ASSERT_TRUE(std::holds_alternative<DspPresetDocumentV2>(*any));
  EXPECT_EQ(std::get<DspPresetDocumentV2>(*any), read(small_text()));

  // A version-1 preset is a known document, but this parser takes only graph presets and must
  // refuse it by its schema.
  auto graph = parse_graph_preset_document(dsp::testing::valid_preset_text());
  ASSERT_FALSE(graph.has_value());
  EXPECT_EQ(graph.error(), (PresetValidationError{PresetErrorKind::UnsupportedSchema,
                                                   "not a voice-graph (schema_version 2 or 3) document"}));
}

// ---- saving and the read-back check

TEST(VerifyStoredGraphPreset, ComparesMeaningAndIdentity) {
  const DspPresetDocumentV2 saved = stamped(read(small_text()));
  const std::optional<std::string> expected = saved.content_hash;
  const std::string text = saved.to_saved_text();

  DspPresetDocumentV2 edited = saved;
  std::get<GraphNode::Effect>(edited.graph.nodes[0].node).params["gain_db"] = -5;
  // Stamped again, so the edited document is valid with a hash of its own. It is then refused
  // because it differs from what was saved, not because it is broken; the same goes for the
  // renamed one.
  edited = stamped(std::move(edited));
  DspPresetDocumentV2 renamed = saved;
  renamed.document_id = "other-graph";
  renamed = stamped(std::move(renamed));

  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> expected;
    bool verified;
  };
  // The bytes need not match what was written: other key order and layout still verify, since the
  // meaning is compared. Without an expected hash nothing verifies, not even the right text.
  const std::vector<Case> cases = {
      {"as written", text, expected, true},
      {"keys sorted and compact", write_compact(parse_value(text)), expected, true},
      {"compact form", write_preset_document_compact(saved), expected, true},
      {"a changed parameter", edited.to_saved_text(), expected, false},
      {"another document_id", renamed.to_saved_text(), expected, false},
      {"a version-1 preset", dsp::testing::valid_preset_text(), expected, false},
      {"not JSON", "{", expected, false},
      {"no expected hash", text, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_stored_graph_preset(saved, c.expected, c.bytes), c.verified);
  }
}

TEST(SerializePresetDocumentForSave, RefusesAnInvalidDocument) {
  DspPresetDocumentV2 document = read(small_text());
  document.revision = 0;
  EXPECT_EQ(serialize_preset_document_for_save(document).error().message, "preset revision must be greater than zero");
}

// A preset that passes validation must load again once saved, even when its indented text would
// be longer than what a preset file may hold.
TEST(SerializePresetDocumentForSave, ALargeValidPresetSavesVerifiesAndLoads) {
  // Stamping adds a content_hash member of 82 bytes to the compact text: 14 for the name, 1 for
  // the colon, 66 for the quoted hash and 1 for the comma. The 200 bytes held back leave room for
  // it.
  const DspPresetDocumentV2 document = stamped(generated_of_size(MAX_PRESET_BYTES - 200));
  base::json::TextWriter pretty(base::json::Layout::kPretty);
  document.serialize(pretty);
  // The test says something only if the indented form is really too long, hence ASSERT here. The
  // saved text must then take a form that fits the limit.
  ASSERT_GT(pretty.text().size(), MAX_PRESET_BYTES);

  auto saved = serialize_preset_document_for_save(document);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_LE(saved->text.size(), MAX_PRESET_BYTES);
  EXPECT_EQ(saved->content_hash, document.content_hash);
  EXPECT_TRUE(verify_stored_graph_preset(document, saved->content_hash, saved->text));
  auto loaded = parse_graph_preset_document(saved->text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, document);
}

class GraphPresetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              fmt::format("kivo-graph-preset-{}", ::testing::UnitTest::GetInstance()->random_seed());
    // The seed can repeat from one run to the next, so a folder left behind by an earlier run is
    // removed before a new one is made.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(GraphPresetFile, StampedPresetSavesVerifiesLoadsAndRefusesAnEdit) {
  const DspPresetDocumentV2 document = stamped(fixture("graph_checks_maximal.json"));
  const std::filesystem::path path = folder_ / "maximal.json";
  // Also checks that the saved text of the maximal fixture stays within the limit, because the
  // write is given that limit.
  ASSERT_TRUE(base::write_file_atomic(path, document.to_saved_text(), 0600, MAX_PRESET_BYTES).has_value());

  const std::string stored = base::read_file_capped(path, MAX_PRESET_BYTES + 1).value();
  EXPECT_TRUE(verify_stored_graph_preset(document, document.content_hash, stored));
  auto loaded = parse_any_dsp_preset(stored);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(std::holds_alternative<DspPresetDocumentV2>(*loaded));
  EXPECT_EQ(std::get<DspPresetDocumentV2>(*loaded), document);

  // One parameter edited in place: the first gain of exactly -3 dB becomes -4 dB.
  std::string edited = stored;
  const std::string from = "\"gain_db\": -3";
  std::size_t at = edited.find(from);
  // Skips hits where a further digit follows, such as -30 or -36, as changing the 3 there would
  // alter the value by ten or more. The text searched has a space after the colon, so this depends
  // on the indented layout.
  while (at != std::string::npos && std::isdigit(static_cast<unsigned char>(edited[at + from.size()]))) {
    at = edited.find(from, at + 1);
  }
  ASSERT_NE(at, std::string::npos);
  // `from` is 13 characters long, so at + 12 is the digit 3. Swapping one digit keeps the length
  // and the JSON intact, so only the hash can give the edit away.
  edited[at + from.size() - 1] = '4';
  ASSERT_TRUE(base::write_file_atomic(path, edited, 0600).has_value());
  const std::string tampered = base::read_file_capped(path, MAX_PRESET_BYTES + 1).value();
  EXPECT_FALSE(verify_stored_graph_preset(document, document.content_hash, tampered));
  auto refused = parse_any_dsp_preset(tampered);
  ASSERT_FALSE(refused.has_value());
  // The kind matters: the file still parses and its structure is valid, so the refusal has to come
  // from the stored hash no longer matching the content.
  EXPECT_EQ(refused.error().kind, PresetErrorKind::HashMismatch);
}

}  // namespace
}  // namespace kivo::dsp::graph_preset_test
