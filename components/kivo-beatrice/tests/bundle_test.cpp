/*
 * Runs load_beatrice_bundle against a temporary directory that the fixture rebuilds before each
 * test. SetUp puts three graphs and a text file there but no manifest, so a test that expects a
 * bundle to load has to write manifest.json first. The text for it comes from manifest(), which
 * fills a JSON template and takes the checksum from digest(), computed on the copied files. The
 * tests then compare the loaded manifest, or the error's message, cause and display forms.
 */
#include "kivo-beatrice/bundle.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"

namespace kivo::beatrice::bundle_test {
namespace {

namespace fs = std::filesystem;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so a loader called next sees the complete text. Opening truncates an earlier file of that name.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A copy of the generated tone bundle (F = 7) whose manifest each case writes itself.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = fs::path(::testing::TempDir()) / ("kivo-beatrice-" + std::to_string(::getpid()));
    // Leftovers have to go first: copy_file throws when its target exists, and an old
    // manifest.json would let the load succeed where the missing manifest is tested.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"phone.onnx", "pitch.onnx", "acoustic.onnx"}) {
      fs::copy_file(fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone7" / name, dir_ / name);
    }
    write(dir_ / "notes.txt", "not a graph\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Hashes the file as it lies in dir_ at the moment of the call, so it works only after SetUp has
  // copied the graphs.
  std::string digest(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return base::sha256_hex(base::sha256(bytes));
  }

  // A manifest with the given replacements of the valid one's values.
  // An empty argument keeps the valid manifest's value.
  std::string manifest(std::string schema = "", std::string frames = "", std::string rates = "",
                       std::string speakers = "", std::string graphs = "") const {
    // The arguments are pasted into the template as raw JSON, which is why the schema brings its
    // own quotes and a case can pass -7 or an object.
    if (schema.empty()) schema = "\"kivo.beatrice.native-graph-bundle.v1\"";
    if (frames.empty()) frames = "7";
    // The template has a slot for the input rate only, so this text finishes that value and adds
    // the output_sample_rate key itself.
    if (rates.empty()) rates = "16000, \"output_sample_rate\": 24000";
    if (speakers.empty()) speakers = "2";
    if (graphs.empty()) graphs = fmt::format("{{\"phone.onnx\": \"{}\"}}", digest("phone.onnx"));
    return fmt::format(
        "{{\"schema\": {}, \"beatrice_format\": \"2.0.0-rc.0\", \"frames_per_call\": {}, "
        "\"input_sample_rate\": {}, \"speaker_count\": {}, \"graphs\": {}}}",
        schema, frames, rates, speakers, graphs);
  }

  fs::path dir_;
};

TEST_F(BundleTest, ManifestsLoadOrFailAsTheirFieldsSay) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
  };
  // Holds the digest as digest() returns it; the converted copy is upper_digest. The absent-file
  // case can use any digest, since opening fails before a comparison.
  const std::string upper = digest("phone.onnx");
  std::string upper_digest = upper;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A bare {} argument is an empty string and keeps the default, while "{}" is an empty JSON
  // object. Cases that add keys in front use manifest().substr(1), which drops the opening brace
  // because the raw string already supplies it.
  const Case cases[] = {
      {"valid", manifest(), ""},
      {"six frames", manifest({}, "6"), "graph context is too short"},
      {"seven frames", manifest({}, "7"), ""},
      {"input rate checked first", manifest({}, "7", "48000, \"output_sample_rate\": 48000"), "input rate mismatch"},
      {"output rate", manifest({}, "7", "16000, \"output_sample_rate\": 48000"), "output rate mismatch"},
      {"schema in other case", manifest("\"KIVO.beatrice.native-graph-bundle.v1\""),
       "unsupported runtime manifest KIVO.beatrice.native-graph-bundle.v1"},
      {"empty graphs", manifest({}, "7", "16000, \"output_sample_rate\": 24000", "2", "{}"), ""},
      {"a listed text file", manifest({}, "7", "16000, \"output_sample_rate\": 24000", "2",
                                      fmt::format("{{\"notes.txt\": \"{}\"}}", digest("notes.txt"))), ""},
      {"a listed absent file", manifest({}, "7", "16000, \"output_sample_rate\": 24000", "2",
                                        fmt::format("{{\"gone.onnx\": \"{}\"}}", upper)),
       fmt::format("open {}", (dir_ / "gone.onnx").string())},
      {"an upper-case digest", manifest({}, "7", "16000, \"output_sample_rate\": 24000", "2",
                                        fmt::format("{{\"phone.onnx\": \"{}\"}}", upper_digest)),
       fmt::format("checksum mismatch for {}", (dir_ / "phone.onnx").string())},
      {"nested extra keys", R"({"source": {"a": [{"b": {"c": 1}}]}, "paraphernalia_roundtrip": true, )" +
                                manifest().substr(1), ""},
      {"schema twice", R"({"schema": "x", )" + manifest().substr(1), "duplicate field `schema`"},
      {"no speakers", manifest({}, "7", "16000, \"output_sample_rate\": 24000", "0"), ""},
      {"two objects", manifest() + " {}", "trailing characters"},
      {"negative count", manifest({}, "-7"), "invalid value"},
      {"missing graphs", R"({"schema": "kivo.beatrice.native-graph-bundle.v1"})", "missing field `"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir_ / "manifest.json", c.text);
    auto bundle = load_beatrice_bundle(dir_);
    if (c.error.empty()) {
      ASSERT_TRUE(bundle.has_value()) << bundle.error().display_alternate();
      EXPECT_EQ(bundle->manifest.frames_per_call, 7u);
    } else {
      ASSERT_FALSE(bundle.has_value());
      // Only the start of the message is compared, so an expected text may stop early, as "missing
      // field `" does before the field's name.
      EXPECT_EQ(bundle.error().message.substr(0, c.error.size()), c.error);
    }
  }
}

TEST_F(BundleTest, FilesThatCannotBeOpenedNameTheirPathWithTheCause) {
  auto no_manifest = load_beatrice_bundle(dir_);
  ASSERT_FALSE(no_manifest.has_value());
  EXPECT_EQ(no_manifest.error().message, fmt::format("open {}", (dir_ / "manifest.json").string()));
  EXPECT_TRUE(no_manifest.error().cause.has_value());

  // The default manifest lists only phone.onnx under graphs, so the removed acoustic.onnx passes
  // the checksum step and fails when it is loaded: "load ...", not "open ...".
  write(dir_ / "manifest.json", manifest());
  fs::remove(dir_ / "acoustic.onnx");
  auto no_graph = load_beatrice_bundle(dir_);
  ASSERT_FALSE(no_graph.has_value());
  EXPECT_EQ(no_graph.error().message, fmt::format("load {}", (dir_ / "acoustic.onnx").string()));
  ASSERT_TRUE(no_graph.error().cause.has_value());
  EXPECT_NE(no_graph.error().cause->find("does not exist"), std::string::npos);
  EXPECT_EQ(no_graph.error().display(), no_graph.error().message);
  EXPECT_EQ(no_graph.error().display_alternate(), no_graph.error().message + ": " + *no_graph.error().cause);
}

}  // namespace
}  // namespace kivo::beatrice::bundle_test
