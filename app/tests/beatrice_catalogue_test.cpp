/*
 * Exercises the path of a Beatrice voice catalogue from JSON text to loaded voices: the URL and
 * colour checks, the parser, the built-in document, and the loader that reads a stored copy with
 * its portraits. Builders make a valid document, and the tests change one thing in it and compare
 * the error text or the voices that come back. The loader tests write real files under a temporary
 * folder and expect the built-in list whenever the stored copy can't be used as a whole. Portrait
 * files are named after the SHA-256 of their bytes, so those tests compute the digest before they
 * write the file.
 */
#include "app/library/beatrice_catalogue/beatrice_catalogue.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/beatrice_catalogue/native_pack.h"
#include "app/live/hyperlite/hyperlite_storage.h"
#include "app/tests/config_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"

namespace kivo::app::beatrice_catalogue_test {
namespace {

using base::json::Value;
using testing::paths_under;
using testing::TempFolderTest;

constexpr std::string_view kOrigin = "https://cdn.test";
// Digests are 64 lower-case hex characters. Three different values let a test give one graph the
// digest of another and expect the mismatch to be refused.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

// Builds a voice that passes every parser rule, so a test can break exactly one of them. The id
// also goes into the artifact URLs, and sort_order only matters to tests that look at the order of
// the result.
Value voice_value(std::string id, std::int32_t sort_order = 0) {
  Value bundle = Value::object();
  bundle["schema"] = "kivo.beatrice.native-graph-bundle.v1";
  bundle["beatrice_format"] = "2.0.0-rc.0";
  // The unsigned integer literals matter: the parser tells 16000 from 16000.0 and refuses the
  // latter, so the numbers here must stay integers.
  bundle["input_sample_rate"] = 16000u;
  bundle["output_sample_rate"] = 24000u;
  bundle["frames_per_call"] = 100u;
  // With two speakers the valid indexes are 0 and 1. The voice below uses 1, the highest allowed,
  // and a case further down raises it to 2 to go one past the end.
  bundle["speaker_count"] = 2u;
  bundle["graphs"] = {{"phone.onnx", kDigestA}, {"pitch.onnx", kDigestB}, {"acoustic.onnx", kDigestC}};
  Value artifacts = Value::array();
  const std::pair<const char*, const std::string*> files[] = {
      {"phone.onnx", &kDigestA}, {"pitch.onnx", &kDigestB}, {"acoustic.onnx", &kDigestC}};
  // Each artifact repeats the digest that the bundle's graphs hold under the same file name. The
  // two places must agree, so a test that changes a digest in only one of them gets an artifact
  // error.
  for (const auto& [name, digest] : files) {
    artifacts.push_back({{"filename", name},
                         {"sizeBytes", 10u},
                         {"sha256", *digest},
                         {"url", std::string(kOrigin) + "/models/hyperlite/v/" + id + "/" + name}});
  }
  // A bundled portrait goes with a null digest; only a downloaded one needs imageSha256. The
  // optional textColor and portraitOrigin are left out, and the cases that test them add them.
  Value presentation = {{"image", "bundled:jett"}, {"imageSha256", nullptr}, {"accentColor", "#ccff00"},
                        {"portraitScale", 1.0},    {"portraitOffsetY", 0},   {"reelScale", 1.0},
                        {"reelOffsetY", 0}};
  return {{"id", id},           {"revision", 1u},          {"name", "Narrator"},       {"tone", "Velvet"},
          {"accent", "violet"}, {"gender", "neutral"},     {"defaultPitchShift", 8},   {"speakerIndex", 1u},
          {"sortOrder", sort_order}, {"artifacts", artifacts}, {"bundle", bundle}, {"presentation", presentation}};
}

// Wraps the voices in a catalogue with a supported schema and revision, keeping the order in which
// they are given.
Value document_with(std::vector<Value> voices) {
  Value document = {{"schema", "kivo.hyperlite.beatrice-catalogue.v1"}, {"revision", "2026-09-06.1"}};
  // Set as an array before the loop so that an empty list still gives a "voices" key holding [],
  // which is a valid catalogue.
  document["voices"] = Value::array();
  for (Value& voice : voices) document["voices"].push_back(std::move(voice));
  return document;
}

// Turns the document into text and parses that, so the checks run on the same kind of input as a
// stored file. Success gives an empty string, which lets callers compare one value for both
// outcomes.
std::string parse_error(const Value& document) {
  auto parsed = parse_beatrice_catalogue(document.dump(), kOrigin);
  return parsed ? std::string() : parsed.error();
}

TEST(CatalogueChecks, HexColoursAndDownloadAddresses) {
  for (const char* colour : {"#ccff00", "#CCFF00", "#ccff00aa", "#CcFf00Aa"}) EXPECT_TRUE(is_hex_colour(colour)) << colour;
  // Near misses around the accepted form of # plus six or eight hex digits: five and seven digits,
  // no #, a digit outside hex, and the three- and four-digit CSS shorthands.
  for (const char* colour : {"#ccff0", "#ccff00a", "ccff00", "#ccgf00", "#cf0", "#cf0a", "red", ""}) {
    EXPECT_FALSE(is_hex_colour(colour)) << colour;
  }
  struct Case {
    std::string url;
    bool want;
  };
  const std::string path = "/models/hyperlite/beatrice-native-2026-09-04/jett/phone.onnx";
  // The origin is compared by meaning: port 443 is the https default, and scheme and host ignore
  // case. The rest is strict. Even an empty query, fragment or user part is refused, and the path
  // must start with the prefix including its last slash. A ".." that would climb out of the prefix
  // fails, and so does %69, although it decodes to the "i" of "hyperlite".
  const Case cases[] = {
      {"https://cdn.test" + path, true},
      {"https://cdn.test:443" + path, true},
      {"HTTPS://CDN.TEST" + path, true},
      {"https://cdn.test:8443" + path, false},
      {"http://cdn.test" + path, false},
      {"https://cdn.test" + path + "?x=1", false},
      {"https://cdn.test" + path + "?", false},
      {"https://cdn.test" + path + "#", false},
      {"https://user@cdn.test" + path, false},
      {"https://:@cdn.test" + path, false},
      {"https://other.test" + path, false},
      {"https://sub.cdn.test" + path, false},
      {"https://cdn.test/models/hyperlite", false},
      {"https://cdn.test/models/hyperlite/", true},
      {"https://cdn.test/models/hyperlite/../other/a.onnx", false},
      {"https://cdn.test/models/hyperl%69te/a.onnx", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_download_url(c.url, "/models/hyperlite/", kOrigin), c.want) << c.url;
}

// Runs a table of single edits against a valid document. The expected text shows which group of
// rules caught the fault, so an edit refused for another reason also fails the test.
TEST(ParseBeatriceCatalogue, RefusesEachBrokenRuleWithItsText) {
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;  // on the document
    std::string want;                   // "" valid; a prefix for the reader's messages
  };
  // The explicit Value& return type is needed. Without it the lambda would return a copy, the
  // edits would be lost, and every case would parse as valid.
  const auto voice = [](Value& d) -> Value& { return d["voices"][0]; };
  const auto artifact = [&](Value& d, int i) -> Value& { return voice(d)["artifacts"][static_cast<std::size_t>(i)]; };
  const std::string kMeta = "Invalid Beatrice voice metadata";
  const std::string kBundle = "Incompatible Beatrice graph bundle";
  const std::string kArtifact = "Invalid Beatrice model artifact";
  const std::string kPresentation = "Invalid Beatrice presentation";
  // Limits are mostly tested in pairs, the last accepted value next to the first refused one: 64
  // and 65 id characters, pitch 24 and 25, scale 1.5 and 1.51. When a limit changes, both rows
  // have to move.
  const Case cases[] = {
      {"valid", [](Value&) {}, ""},
      {"wrong schema", [](Value& d) { d["schema"] = "kivo.hyperlite.beatrice-catalogue.v2"; }, "Unsupported Beatrice catalogue"},
      {"revision with a tab", [](Value& d) { d["revision"] = "a\tb"; }, "Unsupported Beatrice catalogue"},
      {"unknown catalogue key", [](Value& d) { d["extra"] = 1; }, "unknown field `extra`"},
      {"unknown voice key", [&](Value& d) { voice(d)["extra"] = 1; }, "unknown field `extra`"},
      {"unknown artifact key", [&](Value& d) { artifact(d, 0)["extra"] = 1; }, "unknown field `extra`"},
      {"unknown presentation key", [&](Value& d) { voice(d)["presentation"]["extra"] = 1; }, "unknown field `extra`"},
      {"unknown bundle key is kept", [&](Value& d) { voice(d)["bundle"]["extra"] = 1; }, ""},
      {"missing name", [&](Value& d) { voice(d).erase("name"); }, "missing field `name`"},
      {"upper-case id", [&](Value& d) { voice(d)["id"] = "Jett"; }, kMeta},
      {"id with a space", [&](Value& d) { voice(d)["id"] = "je tt"; }, kMeta},
      {"id with a dot", [&](Value& d) { voice(d)["id"] = "je.tt"; }, kMeta},
      {"empty id", [&](Value& d) { voice(d)["id"] = ""; }, kMeta},
      {"id of 65 characters", [&](Value& d) { voice(d)["id"] = std::string(65, 'a'); }, kMeta},
      {"id of 64 characters", [&](Value& d) { voice(d)["id"] = std::string(64, 'a'); }, ""},
      {"revision 0", [&](Value& d) { voice(d)["revision"] = 0u; }, kMeta},
      {"pitch 24", [&](Value& d) { voice(d)["defaultPitchShift"] = 24; }, ""},
      {"pitch -24", [&](Value& d) { voice(d)["defaultPitchShift"] = -24; }, ""},
      {"pitch 25", [&](Value& d) { voice(d)["defaultPitchShift"] = 25; }, kMeta},
      {"capital accent", [&](Value& d) { voice(d)["accent"] = "Violet"; }, kMeta},
      {"name of only spaces", [&](Value& d) { voice(d)["name"] = "   "; }, kMeta},
      {"name with U+0085", [&](Value& d) { voice(d)["name"] = "a\xC2\x85"; }, kMeta},
      {"speaker index equal to the count", [&](Value& d) { voice(d)["speakerIndex"] = 2u; }, kBundle},
      {"speaker count 0", [&](Value& d) { voice(d)["bundle"]["speaker_count"] = 0u; }, kBundle},
      {"frames 6", [&](Value& d) { voice(d)["bundle"]["frames_per_call"] = 6u; }, kBundle},
      {"frames 1001", [&](Value& d) { voice(d)["bundle"]["frames_per_call"] = 1001u; }, kBundle},
      {"rate with a fraction", [&](Value& d) { voice(d)["bundle"]["input_sample_rate"] = 16000.0; }, kBundle},
      {"bundle an array", [&](Value& d) { voice(d)["bundle"] = Value::array(); }, kBundle},
      {"bundle null", [&](Value& d) { voice(d)["bundle"] = nullptr; }, kBundle},
      {"no graphs", [&](Value& d) { voice(d)["bundle"].erase("graphs"); }, "Missing graph hashes"},
      {"a fourth graph", [&](Value& d) { voice(d)["bundle"]["graphs"]["extra.onnx"] = "x"; },
       "Beatrice requires exactly three graphs"},
      {"two artifacts", [&](Value& d) { voice(d)["artifacts"].erase(2); }, "Beatrice requires exactly three graphs"},
      {"phone twice", [&](Value& d) { artifact(d, 1)["filename"] = "phone.onnx"; }, kArtifact},
      {"upper-case digest",
       [&](Value& d) {
         // The digest is changed here and in the bundle's graphs, so the two still match and the
         // upper-case letters are the only thing left to refuse.
         artifact(d, 0)["sha256"] = std::string(64, 'A');
         voice(d)["bundle"]["graphs"]["phone.onnx"] = std::string(64, 'A');
       },
       kArtifact},
      {"size 0", [&](Value& d) { artifact(d, 0)["sizeBytes"] = 0u; }, kArtifact},
      {"size 512 MiB + 1", [&](Value& d) { artifact(d, 0)["sizeBytes"] = 536'870'913u; }, kArtifact},
      {"graph entry differs", [&](Value& d) { voice(d)["bundle"]["graphs"]["phone.onnx"] = kDigestB; }, kArtifact},
      {"artifact on another host",
       [&](Value& d) { artifact(d, 0)["url"] = "https://other.test/models/hyperlite/v/phone.onnx"; }, kArtifact},
      {"artifact outside the prefix", [&](Value& d) { artifact(d, 0)["url"] = "https://cdn.test/models/phone.onnx"; },
       kArtifact},
      {"artifact over http", [&](Value& d) { artifact(d, 0)["url"] = "http://cdn.test/models/hyperlite/phone.onnx"; },
       kArtifact},
      {"unknown bundled image", [&](Value& d) { voice(d)["presentation"]["image"] = "bundled:gojo"; }, kPresentation},
      {"downloaded image without digest",
       [&](Value& d) { voice(d)["presentation"]["image"] = "https://cdn.test/hyperlite/beatrice/art/a.png"; },
       kPresentation},
      {"downloaded image with digest",
       [&](Value& d) {
         // Image and digest are set together, since the case above shows that a downloaded image
         // with a null digest is refused.
         voice(d)["presentation"]["image"] = "https://cdn.test/hyperlite/beatrice/art/a.png";
         voice(d)["presentation"]["imageSha256"] = kDigestA;
       },
       ""},
      {"three-digit colour", [&](Value& d) { voice(d)["presentation"]["accentColor"] = "#cf0"; }, kPresentation},
      {"eight-digit colour", [&](Value& d) { voice(d)["presentation"]["textColor"] = "#ccff00aa"; }, ""},
      {"lone bottom origin", [&](Value& d) { voice(d)["presentation"]["portraitOrigin"] = "bottom"; }, kPresentation},
      {"center bottom origin", [&](Value& d) { voice(d)["presentation"]["portraitOrigin"] = "center bottom"; }, ""},
      {"scale 1.5", [&](Value& d) { voice(d)["presentation"]["portraitScale"] = 1.5; }, ""},
      {"scale 1.51", [&](Value& d) { voice(d)["presentation"]["portraitScale"] = 1.51; }, kPresentation},
      {"offset 25.5", [&](Value& d) { voice(d)["presentation"]["reelOffsetY"] = 25.5; }, kPresentation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so no edit carries over into the next one.
    Value document = document_with({voice_value("narrator")});
    c.edit(document);
    const std::string error = parse_error(document);
    // The valid cases need their own branch: every string starts with "", so the prefix check
    // below would pass for them whatever error came back.
    if (c.want.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.starts_with(c.want)) << error;
    }
  }
}

// Covers the rules that concern the document as a whole: unique ids, the number of voices, the
// size of the text, and the order of the result.
TEST(ParseBeatriceCatalogue, SizeCountsIdsAndOrder) {
  Value two_same = document_with({voice_value("a"), voice_value("a")});
  EXPECT_EQ(parse_error(two_same), "Invalid Beatrice voice metadata");

  std::vector<Value> many;
  // The ids v0 to v200 all differ, so the count of 201 is the only broken rule. Erasing index 200
  // leaves 200 voices, the most that are accepted, and an empty list is valid too.
  for (int i = 0; i < 201; ++i) many.push_back(voice_value("v" + std::to_string(i)));
  Value over = document_with(many);
  EXPECT_EQ(parse_error(over), "Unsupported Beatrice catalogue");
  over["voices"].erase(200);
  EXPECT_EQ(parse_error(over), "");
  EXPECT_EQ(parse_error(document_with({})), "");

  // Exactly 1 MiB parses (padded with trailing blanks); one byte more does not, valid or not.
  std::string text = document_with({voice_value("a")}).dump();
  // JSON allows blanks after the value, so the padding changes the size but not the content. The
  // document must be shorter than the limit, or resize would cut it instead.
  text.resize(kCatalogueDocumentLimitBytes, ' ');
  EXPECT_TRUE(parse_beatrice_catalogue(text, kOrigin).has_value());
  text += ' ';
  EXPECT_EQ(parse_beatrice_catalogue(text, kOrigin).error(), "Beatrice catalogue exceeds size limit");
  EXPECT_TRUE(parse_beatrice_catalogue("{} x", kOrigin).error().find("line 1 column") != std::string::npos);

  // The sort orders 2, 0, 2, 1 must come out as 0, 1, 2, 2, with the two voices that share 2 in
  // the order in which the document lists them.
  Value sorted = document_with({voice_value("first2", 2), voice_value("zero", 0), voice_value("second2", 2),
                                voice_value("one", 1)});
  // The key imageSrc is tolerated, unlike other unknown presentation keys, but its value must not
  // reach the parsed voice. The loop below checks that image_src stays empty for every voice.
  sorted["voices"][1]["presentation"]["imageSrc"] = "/etc/passwd";
  auto catalogue = parse_beatrice_catalogue(sorted.dump(), kOrigin);
  ASSERT_TRUE(catalogue.has_value());
  std::vector<std::string> ids;
  for (const Voice& v : catalogue->voices) {
    ids.push_back(v.id);
    EXPECT_FALSE(v.presentation.image_src.has_value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"zero", "one", "first2", "second2"}));
}

// Ties the built-in document to the built-in manifests, so a change to one without the other
// fails. The checks by index after the loop rely on the voice order that the loop has confirmed.
TEST(BuiltinCatalogue, HoldsTheFourVoicesWhoseBundlesAreTheBuiltInManifests) {
  const std::string text = builtin_catalogue_document(catalogue_download_origin(""));
  auto catalogue = parse_beatrice_catalogue(text, "https://cdn.invalid");
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
  EXPECT_EQ(catalogue->revision, "2026-09-06.1");
  ASSERT_EQ(catalogue->voices.size(), 4u);
  const char* ids[] = {"jett", "kobo", "morgan", "sponge"};
  for (std::size_t i = 0; i < 4; ++i) {
    const Voice& voice = catalogue->voices[i];
    EXPECT_EQ(voice.id, ids[i]);
    // Compares the bundles as JSON values, while the lines below pin the manifest as exact text:
    // its size in bytes, and CRLF at the first line break and at the end. Reformatting the
    // manifest or changing its line endings would fail there even though the values stay equal.
    EXPECT_TRUE(same_json_value(voice.bundle, *builtin_bundle_manifest(voice.id)));
    const std::string manifest = builtin_bundle_manifest_text(voice.id);
    EXPECT_EQ(manifest.size(), 1333u);
    EXPECT_TRUE(manifest.ends_with("}\r\n"));
    EXPECT_EQ(manifest.find("\n", 0), manifest.find("\r\n", 0) + 1);
  }
  EXPECT_EQ(catalogue->voices[0].default_pitch_shift, 8);
  EXPECT_EQ(catalogue->voices[1].presentation.portrait_origin, std::optional<std::string>("center"));
  EXPECT_EQ(catalogue->voices[3].presentation.accent_color, "#ccff00");
  // kobo, morgan and sponge share phone and pitch; every acoustic graph is its own.
  const auto graphs = [&](std::size_t i) { return catalogue->voices[i].bundle["graphs"]; };
  EXPECT_EQ(graphs(1)["phone.onnx"], graphs(2)["phone.onnx"]);
  EXPECT_EQ(graphs(2)["pitch.onnx"], graphs(3)["pitch.onnx"]);
  EXPECT_NE(graphs(0)["phone.onnx"], graphs(1)["phone.onnx"]);
  EXPECT_NE(graphs(1)["acoustic.onnx"], graphs(2)["acoustic.onnx"]);
}

// Gives each test its own catalogue folder, which does not exist until the first write. That is
// how the first check can cover a missing folder.
class LoadCatalogueTest : public TempFolderTest {
 protected:
  std::filesystem::path dir() const { return folder_ / "catalogue"; }
  // Creates the missing parent folders and replaces an existing file. Binary mode keeps the bytes
  // exact, which the digests and size limits depend on. The stream is a temporary, so the file is
  // closed before the next statement loads it.
  void write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::vector<std::string> loaded_ids() {
    std::vector<std::string> ids;
    // The loop reads a data member of the temporary catalogue directly, which keeps the whole
    // catalogue alive until the loop ends. Each call loads from disk again, so it sees the files
    // as they are at that moment.
    for (const Voice& voice : load_beatrice_catalogue(dir(), kOrigin).voices) ids.push_back(voice.id);
    return ids;
  }
  const std::vector<std::string> builtin_{"jett", "kobo", "morgan", "sponge"};
};

// Makes a file that is PNG by its 8-byte signature only; the rest is filler. The explicit length
// takes just the signature, and a size below 8 would cut it short.
std::string png(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1A\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}

TEST_F(LoadCatalogueTest, FallsBackToTheBuiltInListForEveryFaultOfTheStoredCopy) {
  EXPECT_EQ(loaded_ids(), builtin_) << "no folder";
  // The folder may also arrive as an error instead of a path, and that too must give the four
  // built-in voices.
  EXPECT_EQ(load_beatrice_catalogue(std::unexpected(std::string("no data folder")), kOrigin).voices.size(), 4u);

  std::string stored = document_with({voice_value("narrator")}).dump();
  write(dir() / "manifest.json", stored);
  EXPECT_EQ(loaded_ids(), std::vector<std::string>{"narrator"}) << "bundled portraits only";

  std::string big = stored;
  // Same valid content, padded to one byte over the limit, so only the size can cause the
  // fallback.
  big.resize(kCatalogueDocumentLimitBytes + 1, ' ');
  write(dir() / "manifest.json", big);
  EXPECT_EQ(loaded_ids(), builtin_) << "over 1 MiB";

  // A downloaded portrait: missing, too large, of another type, of another digest, then right.
  const std::string art = png(100);
  const std::string digest = base::sha256_hex(base::sha256(art));
  // Two voices, of which only the second needs a downloaded portrait. While that portrait is
  // unusable the result is the whole built-in list, not the stored list without "other".
  Value document = document_with({voice_value("narrator"), voice_value("other", 1)});
  document["voices"][1]["presentation"]["image"] = "https://cdn.test/hyperlite/beatrice/art/x.png";
  document["voices"][1]["presentation"]["imageSha256"] = digest;
  write(dir() / "manifest.json", document.dump());
  EXPECT_EQ(loaded_ids(), builtin_) << "portrait missing";
  write(dir() / "art" / (digest + ".webp"), art);
  EXPECT_EQ(loaded_ids(), builtin_) << "PNG bytes under .webp";
  write(dir() / "art" / (digest + ".png"), std::string("\xFF\xD8\xFF", 3) + art.substr(3));
  EXPECT_EQ(loaded_ids(), builtin_) << "digest differs";
  // Replaces the bad PNG, while the .webp with the wrong content stays beside it. The load must
  // now succeed, so a bad candidate under one extension must not hide a good one under another.
  write(dir() / "art" / (digest + ".png"), art);
  const Catalogue catalogue = load_beatrice_catalogue(dir(), kOrigin);
  ASSERT_EQ(catalogue.voices.size(), 2u);
  // Only the downloaded portrait gets a file path; the bundled one has no file in the folder and
  // leaves image_src empty.
  EXPECT_FALSE(catalogue.voices[0].presentation.image_src.has_value());
  EXPECT_EQ(catalogue.voices[1].presentation.image_src, (dir() / "art" / (digest + ".png")).string());
}

TEST_F(LoadCatalogueTest, ArtworkIsFoundByDigestSizeAndSniffedType) {
  Presentation presentation;
  EXPECT_FALSE(find_cached_artwork(dir(), presentation)) << "no digest";

  const std::string jpeg = std::string("\xFF\xD8\xFF", 3) + "jpeg";  // 7 bytes
  presentation.image_sha256 = base::sha256_hex(base::sha256(jpeg));
  // The name carries the right digest for these bytes, so the extension that disagrees with the
  // content is the only fault. The file stays in place when the .jpg is added, and the search must
  // still find the .jpg.
  write(dir() / "art" / (*presentation.image_sha256 + ".png"), jpeg);
  EXPECT_FALSE(find_cached_artwork(dir(), presentation)) << "a JPEG named png";
  write(dir() / "art" / (*presentation.image_sha256 + ".jpg"), jpeg);
  auto found = find_cached_artwork(dir(), presentation);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path.extension(), ".jpg");

  EXPECT_EQ(sniff_artwork_type(std::string("\x89PNG\r\n\x1A", 7)), std::nullopt) << "a PNG signature needs 8 bytes";
  // Twelve bytes are enough to recognise WebP: "RIFF", four size bytes whose value is not checked
  // here, then "WEBP".
  EXPECT_EQ(sniff_artwork_type("RIFF1234WEBP"), std::optional<std::string_view>("webp"));

  // Both files have a matching digest and type, so size alone decides: exactly the limit is found,
  // one byte more is not.
  for (const std::size_t size : {kArtworkLimitBytes, kArtworkLimitBytes + 1}) {
    const std::string art = png(size);
    Presentation big;
    big.image_sha256 = base::sha256_hex(base::sha256(art));
    write(dir() / "art" / (*big.image_sha256 + ".png"), art);
    EXPECT_EQ(find_cached_artwork(dir(), big).has_value(), size == kArtworkLimitBytes) << size;
  }
}

}  // namespace
}  // namespace kivo::app::beatrice_catalogue_test
