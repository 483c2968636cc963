// The carrier manifest of a preset library root: reading rules, checks, registration and its log
// lines.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "kivo-base/log.h"
#include "kivo-dsp/carrier_assets.h"

namespace kivo::dsp::carrier_manifest_test {
namespace {

namespace fs = std::filesystem;

// Has the 64 hex digits the digest check asks for. No audio file is ever written in these tests,
// so registering can't depend on the file being there.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the JSON of one entry. Arguments are pasted in without escaping, so a backslash must
// arrive already doubled. Rate and sections stand outside quotes, which lets a case pass 48000.0,
// -1 or a malformed list.
std::string asset(std::string id, std::string file = "a.wav", std::string sha = kDigest,
                  std::string rate = "48000", std::string sections = "[[0, 48000]]") {
  return R"({"id": ")" + id + R"(", "file": ")" + file + R"(", "sha256": ")" + sha + R"(", "sample_rate": )" + rate +
         R"(, "sections": )" + sections + "}";
}

// Wraps entries in the top-level object; the caller supplies the commas between them.
std::string manifest(const std::string& assets, const std::string& schema = "kivo.carriers.v1") {
  return R"({"schema": ")" + schema + R"(", "assets": [)" + assets + "]}";
}

// Builds an empty library root for each test, gives it a registry of its own and captures the log
// in log_, so tests can check the messages as well as the result.
class CarrierManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("manifest-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "assets" / "carriers");
    // The sink keeps a reference to log_ and writes whatever the code under test logs into it.
    base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
  }
  void TearDown() override {
    // Takes the sink away while log_ still exists; one left in place would write to a destroyed
    // stream during later tests.
    base::set_log_sinks({});
    fs::remove_all(root_);
  }

  fs::path manifest_path() const { return root_ / "assets" / "carriers" / "manifest.json"; }
  void write(const std::string& text) { std::ofstream(manifest_path(), std::ios::binary) << text; }
  // Writes the text as the manifest and registers it. Success returns "(registered)", so accepted
  // and refused texts fit the same table.
  std::string error_of(const std::string& text) {
    write(text);
    auto count = register_carrier_manifest(registry_, root_);
    return count ? std::string("(registered)") : count.error().message;
  }
  std::size_t registered() { return lock_carrier_registry(registry_)->registrations.size(); }

  fs::path root_;
  std::ostringstream log_;
  GuardedCarrierRegistry registry_;
};

TEST_F(CarrierManifestTest, EntriesAreCheckedInOrderWithTheirTexts) {
  // Problems found while reading the JSON, and an unknown schema, name the manifest path. Problems
  // with an entry's values name the carrier or its id instead, so those rows go without this
  // prefix.
  const std::string p = manifest_path().string() + ": ";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // One section more than the 64 allowed. Each is valid by itself, so the count alone is at fault.
  const std::string sixty_five_sections = [] {
    std::string s = "[";
    for (int i = 0; i < 65; ++i) s += std::string(i ? "," : "") + "[0, 64]";
    return s + "]";
  }();
  // Ids may hold a dash but no capitals or underscores, and 65 characters are too many. In the row
  // with "ok" before "BAD" the first entry is valid, yet nothing may be registered, so a manifest
  // counts as a whole or not at all. Column 58 in the repeated key row is the closing quote of the
  // second "id": 42 characters come from the wrapper and 16 from the entry, so changing the text
  // built by manifest moves it.
  const Case cases[] = {
      {"one dash id", manifest(asset("-")), "(registered)"},
      {"upper-case id", manifest(asset("Breath")), "invalid carrier id 'Breath'"},
      {"underscore id", manifest(asset("a_b")), "invalid carrier id 'a_b'"},
      {"65-character id", manifest(asset(std::string(65, 'a'))), "invalid carrier id '" + std::string(65, 'a') + "'"},
      {"slash", manifest(asset("x", "sub/a.wav")), "carrier 'x': file must be a plain name"},
      {"backslash", manifest(asset("x", "sub\\\\a.wav")), "carrier 'x': file must be a plain name"},
      {"two dots", manifest(asset("x", "a..wav")), "carrier 'x': file must be a plain name"},
      {"63 digits", manifest(asset("x", "a.wav", kDigest.substr(1))), "carrier 'x': invalid sha256"},
      {"65 digits", manifest(asset("x", "a.wav", kDigest + "0")), "carrier 'x': invalid sha256"},
      {"letter beyond f", manifest(asset("x", "a.wav", "g" + kDigest.substr(1))), "carrier 'x': invalid sha256"},
      {"no sections", manifest(asset("x", "a.wav", kDigest, "48000", "[]")), "carrier 'x': 1 to 64 sections"},
      {"65 sections", manifest(asset("x", "a.wav", kDigest, "48000", sixty_five_sections)), "carrier 'x': 1 to 64 sections"},
      {"id checked before a later entry", manifest(asset("ok") + "," + asset("BAD")), "invalid carrier id 'BAD'"},
      {"fractional rate", manifest(asset("x", "a.wav", kDigest, "48000.0")),
       p + "invalid type: floating point `48000.0`, expected u32"},
      {"negative rate", manifest(asset("x", "a.wav", kDigest, "-1")), p + "invalid value: integer `-1`, expected u32"},
      {"three-element section", manifest(asset("x", "a.wav", kDigest, "48000", "[[0, 64, 128]]")),
       p + "trailing characters"},
      {"one-element section", manifest(asset("x", "a.wav", kDigest, "48000", "[[0]]")),
       p + "invalid length 1, expected an array of length 2"},
      {"missing key", manifest(R"({"id": "x", "file": "a.wav", "sample_rate": 1, "sections": [[0, 64]]})"),
       p + "missing field `sha256`"},
      {"repeated key", manifest(R"({"id": "x", "id": "y"})"), p + "duplicate field `id` at line 1 column 58"},
      {"entry of another type", manifest("5"), p + "invalid type: integer `5`, expected struct ManifestAsset"},
      {"syntax", "{", p + "EOF while parsing an object at line 1 column 1"},
      {"schema version", manifest(asset("x"), "kivo.carriers.v2"),
       p + "unsupported carrier manifest schema 'kivo.carriers.v2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row registers a carrier, so without clearing, the zero count checked for refused
    // rows would be wrong.
    lock_carrier_registry(registry_)->registrations.clear();
    EXPECT_EQ(error_of(c.text), c.want);
    if (c.want != "(registered)") {
      EXPECT_EQ(registered(), 0u);
    }
  }
}

TEST_F(CarrierManifestTest, OtherFormsAndExtraKeysAreRead) {
  // Arrays may stand in for the objects, with values taken by position: schema and assets outside,
  // then id, file, digest, rate and sections for an entry.
  const std::string positional =
      R"(["kivo.carriers.v1", [["breath", "breath.wav", ")" + std::string(64, 'A') + R"(", 44100, [[0, 48000]]]]])";
  EXPECT_EQ(error_of(positional), "(registered)");
  // The guard stays alive to the end of the test because breath refers into the locked map.
  auto registry = lock_carrier_registry(registry_);
  const CarrierRegistration& breath = registry->registrations.at("breath");
  // The manifest gave the digest in capitals. It is stored in lower case, the form in which load
  // failures print a file's hash.
  EXPECT_EQ(breath.sha256, std::string(64, 'a'));
  EXPECT_EQ(breath.path, root_ / "assets" / "carriers" / "breath.wav");
  EXPECT_EQ(breath.rate, 44100u);
  EXPECT_EQ(breath.sections, (std::vector<CarrierSection>{{0, 48000}}));
}

TEST_F(CarrierManifestTest, UnknownKeysAreIgnored) {
  // There is one extra key at the top level and one inside the entry, as either could be rejected
  // separately.
  EXPECT_EQ(error_of(R"({"schema": "kivo.carriers.v1", "note": 1, "assets": [{"id": "x", "file": "a.wav", "sha256": ")" +
                     kDigest + R"(", "sample_rate": 48000, "sections": [[0, 64]], "gain": 2}]})"),
            "(registered)");
}

TEST_F(CarrierManifestTest, ASecondManifestReplacesItsIdsAndDropsTheirAudio) {
  ASSERT_EQ(error_of(manifest(asset("keep") + "," + asset("swap"))), "(registered)");
  {
    // The inner block releases the lock before the second manifest is registered below.
    auto registry = lock_carrier_registry(registry_);
    auto dummy = std::make_shared<const CarrierAsset>();
    // Decoded audio is keyed by id and rate. Placeholder assets are enough, since the test looks
    // only at which keys survive.
    registry->decoded[{"swap", 48000}] = dummy;
    registry->decoded[{"swap", 44100}] = dummy;
    registry->decoded[{"keep", 48000}] = dummy;
  }
  ASSERT_EQ(error_of(manifest(asset("swap", "b.wav", kDigest, "44100"))), "(registered)");
  auto registry = lock_carrier_registry(registry_);
  // The second manifest names "swap" alone, so "keep" stays registered along with its cached
  // audio, while both rates of "swap" are dropped.
  EXPECT_EQ(registry->registrations.size(), 2u);
  EXPECT_EQ(registry->registrations.at("swap").rate, 44100u);
  EXPECT_EQ(registry->decoded.size(), 1u);
  EXPECT_TRUE(registry->decoded.contains({"keep", 48000}));
}

TEST_F(CarrierManifestTest, FailingManifestKeepsEarlierCarriers) {
  ASSERT_EQ(error_of(manifest(asset("keep"))), "(registered)");
  // Uses the same id with a refused file name, so a partial update would show in the path checked
  // next.
  EXPECT_NE(error_of(manifest(asset("keep", "x/y.wav"))), "(registered)");
  EXPECT_EQ(lock_carrier_registry(registry_)->registrations.at("keep").path.filename(), "a.wav");
  // The failure is logged as well as returned, with the same text after the prefix.
  EXPECT_NE(log_.str().find("voice carriers unavailable: carrier 'keep': file must be a plain name"),
            std::string::npos)
      << log_.str();
  // This line comes from the first, successful manifest.
  EXPECT_NE(log_.str().find("registered 1 voice carriers from " + manifest_path().parent_path().string()), std::string::npos);
}

TEST_F(CarrierManifestTest, RootWithoutManifestHasNoCarriersAndNoMessage) {
  auto count = register_carrier_manifest(registry_, root_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  // A directory with the manifest's name is treated like a missing manifest: zero carriers and no
  // error.
  fs::create_directory(manifest_path());
  count = register_carrier_manifest(registry_, root_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  // Now the parent folders are missing too, which must not be an error either.
  fs::remove_all(root_ / "assets");
  count = register_carrier_manifest(registry_, root_);
  ASSERT_TRUE(count);
  // The log is checked last, so it covers the three calls together.
  EXPECT_EQ(log_.str(), "");
}

TEST_F(CarrierManifestTest, OversizedManifestIsRefusedUnread) {
  write("{");
  // 1048576 + 1 bytes, one over the limit. The lone brace would be a syntax error, so getting the
  // size text shows that the size is checked before parsing.
  fs::resize_file(manifest_path(), (1u << 20) + 1);
  auto count = register_carrier_manifest(registry_, root_);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, manifest_path().string() + ": file is too large (1048577 bytes; maximum 1048576)");
}

}  // namespace
}  // namespace kivo::dsp::carrier_manifest_test
