/*
 * Tests the ContentVec embedder and its final projection against small fixture models and files
 * whose outputs can be worked out by hand. The embedder tests open a model on the CPU, feed it
 * synthetic audio and compare frame count, width, scale and single feature values; one frame
 * stands for 320 samples. The projection tests write damaged files into a temporary directory, or
 * take them from the fixtures, and compare the full error text. That makes the wording of the
 * messages part of what is tested, so changing a message in the loader means changing it here too.
 */
#include "kivo-core/contentvec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core_test_support.h"

namespace kivo::core::contentvec_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::fixture;
using testing::LogCapture;

// The warning and the load messages are expected under this log name; a capture opened on another
// one would not show them.
constexpr const char* kEmbedderLog = "rvc_core::embedder::contentvec";

// Asks for the CPU backend and CpuOnly, so the tests need no GPU.
ContentVecEmbedder open_embedder(const std::string& name) {
  auto session = create_session(fixture(name), ExecutionBackend::Cpu, GpuPreference::CpuOnly, 0);
  EXPECT_TRUE(session.has_value()) << session.error().display();
  return ContentVecEmbedder(std::move(*session));
}

// Loads a new projection for each caller, since set_final_projection takes it over by value.
FinalProjection load_projection() {
  auto projection = FinalProjection::load(fixture("final_proj.bin"));
  EXPECT_TRUE(projection.has_value()) << projection.error().display();
  return std::move(*projection);
}

// Column j of a silent frame is j in every output of the fixtures.
float column(const FeatureMatrix& m, std::size_t frame, std::size_t j) { return m.values[frame * m.width + j]; }

// With 16000 samples over 50 frames, index 320 is the first sample of frame 1, and the single
// 320.0 gives that frame a mean of 320 / 320 = 1. Column 384 then reads 384 + 384 / 768 = 384.5,
// while frame 0 stays silent and column 5 reads 5.
TEST(ContentVecTest, OneSecondGivesFiftyFramesOf768) {
  auto embedder = open_embedder("contentvec_unit12.onnx");
  std::vector<float> audio(16000, 0.0f);
  audio[320] = 320.0f;  // frame 1 has mean 1: column j becomes j + j / 768
  auto features = embedder.extract(audio);
  ASSERT_TRUE(features.has_value()) << features.error().display();
  EXPECT_EQ(features->frames, 50u);
  EXPECT_EQ(features->width, 768u);
  EXPECT_EQ(features->values.size(), 50u * 768u);
  EXPECT_EQ(column(*features, 0, 5), 5.0f);
  EXPECT_FLOAT_EQ(column(*features, 1, 384), 384.5f);
  EXPECT_EQ(embedder.feature_scale(), FeatureScale::Normal);
}

// Walks through which model output is chosen for a requested width. Asking for 256 channels works
// with a direct 256-wide output or with a projection over a 768-wide one; in the capitalised case
// enabling succeeds, yet extraction falls back to 768 and warns.
TEST(ContentVecTest, OutputChoiceWidthAndScale) {
  struct Case {
    std::string name;
    std::string model;
    bool want_256;
    bool load_projection;
    std::size_t width;
    FeatureScale scale;
    bool warns;
  };
  const Case cases[] = {
      {"units9 serves 256 directly", "contentvec_units9.onnx", true, false, 256, FeatureScale::Normal, false},
      {"unit12 wins at 768", "contentvec_units9.onnx", false, false, 768, FeatureScale::Normal, false},
      {"unit12s is legacy scaled", "contentvec_unit12s.onnx", false, false, 768, FeatureScale::LegacyScaled, false},
      {"Units9 is found for enabling but not for extracting", "contentvec_units9_caps.onnx", true, false, 768,
       FeatureScale::Normal, true},
      {"projection makes 256 from unit12", "contentvec_unit12.onnx", true, true, 256, FeatureScale::Normal, false},
      {"legacy output through the projection", "contentvec_unit12s.onnx", true, true, 256,
       FeatureScale::LegacyScaled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each case, so a warning from one model is not counted for the next.
    LogCapture log(kEmbedderLog);
    auto embedder = open_embedder(c.model);
    // The projection goes in before enable_256_channels, which refuses when the embedder has no
    // source of 256 channels, as the Failures test shows.
    if (c.load_projection) embedder.set_final_projection(load_projection());
    if (c.want_256) {
      ASSERT_TRUE(embedder.enable_256_channels().has_value());
    }
    // 1600 samples at 320 per frame make the 5 frames expected below.
    auto features = embedder.extract(std::vector<float>(1600, 0.0f));
    ASSERT_TRUE(features.has_value()) << features.error().display();
    EXPECT_EQ(features->frames, 5u);
    EXPECT_EQ(features->width, c.width);
    EXPECT_EQ(embedder.feature_scale(), c.scale);
    // Compared with the flag in both directions, so an unwanted warning fails the case just as a
    // missing one does.
    const bool warned = log.contains("warning|256-dim requested but no final_proj loaded, returning 768-dim");
    EXPECT_EQ(warned, c.warns);
  }
}

// In a silent frame input column j holds j, so output j, which takes column 3j and adds the bias
// 0.5, must be 3j + 0.5. The last one, j = 255, reads column 765 and gives 765.5.
TEST(ContentVecTest, ProjectionMapsEveryThirdColumnPlusBias) {
  auto embedder = open_embedder("contentvec_unit12.onnx");
  embedder.set_final_projection(load_projection());
  ASSERT_TRUE(embedder.enable_256_channels().has_value());
  auto features = embedder.extract(std::vector<float>(640, 0.0f));
  ASSERT_TRUE(features.has_value()) << features.error().display();
  // Must stop the test on a mismatch, because column() uses the width to compute its index.
  ASSERT_EQ(features->width, 256u);
  for (std::size_t j : {0u, 1u, 100u, 255u}) EXPECT_EQ(column(*features, 1, j), static_cast<float>(3 * j) + 0.5f);
}

// The ramp makes each sample equal to its index, so the values show which part was kept. Of 1000
// values only one whole frame of 768 fits, and taking it from the end starts at 1000 - 768 = 232
// and ends at 999.
TEST(ContentVecTest, FlatOutputKeepsTheLastWholeFrame) {
  auto embedder = open_embedder("contentvec_flat.onnx");
  std::vector<float> audio(1000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
  auto features = embedder.extract(audio);
  ASSERT_TRUE(features.has_value()) << features.error().display();
  EXPECT_EQ(features->frames, 1u);
  EXPECT_EQ(features->width, 768u);
  EXPECT_EQ(features->values.front(), 232.0f);
  EXPECT_EQ(features->values.back(), 999.0f);
}

// The 960 samples make 3 frames, and the result must still have 3 with several items in the batch.
// The two values checked are the first and the last of the matrix.
TEST(ContentVecTest, ABatchOfSeveralItemsGivesTheLastItem) {
  auto embedder = open_embedder("contentvec_batch.onnx");
  auto features = embedder.extract(std::vector<float>(960, 0.0f));
  ASSERT_TRUE(features.has_value()) << features.error().display();
  EXPECT_EQ(features->frames, 3u);
  EXPECT_EQ(features->width, 768u);
  EXPECT_EQ(column(*features, 0, 0), 0.0f);
  EXPECT_EQ(column(*features, 2, 767), 767.0f);
}

// Covers a model without a usable output, a request for 256 channels that cannot be met, and a
// graph that fails when run.
TEST(ContentVecTest, Failures) {
  auto none = open_embedder("contentvec_none.onnx");
  auto no_output = none.extract(std::vector<float>(640, 0.0f));
  ASSERT_FALSE(no_output.has_value());
  EXPECT_EQ(no_output.error().display(),
            "Feature extraction failed: ContentVec model has no usable units9/unit12/unit12s output");

  auto unavailable = none.enable_256_channels();
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().display(),
            "Failed to load ONNX model: [CONTENTVEC_FEATURE_DIMENSION_UNAVAILABLE] ContentVec cannot produce the "
            "256-channel features required by this RVC model");
  // A refused request must leave the embedder at its 768 width.
  EXPECT_EQ(none.target_width(), 768u);

  auto wrong_graph = open_embedder("rmvpe_scripted.onnx").extract(std::vector<float>(640, 0.0f));
  ASSERT_FALSE(wrong_graph.has_value());
  // Only the prefix is compared; the text that follows it is left open.
  EXPECT_THAT(wrong_graph.error().display(),
              StartsWith("ONNX inference failed: [CONTENTVEC_INFERENCE_FAILED] ContentVec run: "));
}

TEST(FinalProjectionTest, ApplyChecksTheInputWidth) {
  const auto projection = load_projection();
  // The matrix is consistent in itself, 2 * 700 = 1400 values, so the width is the only thing that
  // can be refused.
  FeatureMatrix narrow{.frames = 2, .width = 700, .values = std::vector<float>(1400, 1.0f)};
  auto applied = projection.apply(narrow);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().display(), "ONNX inference failed: Projection input mismatch: got 700 expected 768");
}

// Gives each test a directory of its own, named after the test, so files with equal names do not
// collide between tests. TearDown also runs after a failed ASSERT, so the directory is removed
// then too.
class FinalProjectionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-final-proj-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a header of two 32-bit numbers, input then output width, followed by zero bytes.
  // `header_bytes` below 8 cuts the header short, and a non-zero `sparse_size` then sets the final
  // file length.
  std::string write(const std::string& name, std::uint32_t in, std::uint32_t out, std::size_t payload_bytes,
                    std::size_t header_bytes = 8, std::uintmax_t sparse_size = 0) {
    // Always 8 bytes at first, because both memcpy calls need the room even when the header is
    // shortened afterwards.
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &in, 4);
    std::memcpy(bytes.data() + 4, &out, 4);
    bytes.resize(header_bytes);
    bytes.append(payload_bytes, '\0');
    const auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the resize and before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    if (sparse_size > 0) std::filesystem::resize_file(path, sparse_size);
    return path;
  }

  std::filesystem::path dir_;
};

// A valid file has 8 + 4 * 768 * 256 + 4 * 256 = 787464 bytes: header, weights, then bias. The
// cases with another shape have the length their own header calls for, 8 + 36 = 44 for 2x3, so
// they pass the size check and reach the shape check.
TEST_F(FinalProjectionFileTest, RefusedFiles) {
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const std::string missing = (dir_ / "missing.bin").string();
  // The files are written while this table is built. For the largest header the expected size is 8
  // + 4 * 4294967295 * 4294967296, which is beyond 64 bits and must still be printed in full.
  const Case cases[] = {
      {"missing", missing, "Failed to load ONNX model: Cannot open final_proj: No such file or directory"},
      {"seven bytes", write("seven.bin", 768, 256, 0, 7), "Failed to load ONNX model: final_proj file too small"},
      {"one byte short", fixture("final_proj_short.bin"),
       "Failed to load ONNX model: final_proj size mismatch: got 787463 expected 787464"},
      {"header only", write("header.bin", 768, 256, 0),
       "Failed to load ONNX model: final_proj size mismatch: got 8 expected 787464"},
      {"a header whose size overflows 64 bits", write("huge.bin", 0xFFFFFFFFu, 0xFFFFFFFFu, 16),
       "Failed to load ONNX model: final_proj size mismatch: got 24 expected 73786976277658337288"},
      {"a file too large to read is measured, not read", write("sparse.bin", 768, 256, 0, 8, 1ull << 36),
       "Failed to load ONNX model: final_proj size mismatch: got 68719476736 expected 787464"},
      {"another shape of the right length", write("small.bin", 2, 3, 4 * 2 * 3 + 4 * 3),
       "Failed to load ONNX model: final_proj shape 2x3 is not supported; expected 768x256"},
      {"the transposed shape", write("transposed.bin", 256, 768, 4 * 256 * 768 + 4 * 768),
       "Failed to load ONNX model: final_proj shape 256x768 is not supported; expected 768x256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = FinalProjection::load(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), c.want);
  }
}

// A NaN or infinity would make every projected frame non-finite; the file is refused at load.
TEST_F(FinalProjectionFileTest, NonFiniteValuesAreRefusedWithTheFileNamed) {
  // Weights are stored row by row with 256 columns, so index 300 * 256 + 7 is row 300, column 7.
  // The bias begins at 768 * 256, which makes the last index column 255 of the bias.
  constexpr std::size_t kValues = 768 * 256 + 256;
  struct Case {
    std::string name;
    std::size_t index;  // into the weights, then the bias
    float value;
    std::string want;  // after "Failed to load ONNX model: final_proj <path> "
  };
  const Case cases[] = {
      {"NaN weight", 0, std::numeric_limits<float>::quiet_NaN(), "holds a non-finite weight at row 0 column 0"},
      {"infinite weight", 300 * 256 + 7, std::numeric_limits<float>::infinity(),
       "holds a non-finite weight at row 300 column 7"},
      {"negative infinite last weight", 768 * 256 - 1, -std::numeric_limits<float>::infinity(),
       "holds a non-finite weight at row 767 column 255"},
      {"NaN bias", 768 * 256 + 255, std::numeric_limits<float>::quiet_NaN(), "holds a non-finite bias at column 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is finite, so the one value replaced below is the only reason for a refusal.
    std::vector<float> values(kValues, 0.5f);
    values[c.index] = c.value;
    // Writes just the 8-byte header, replacing the file of the previous case; the values are then
    // appended, since opening without app would erase the header.
    const auto path = write("bad.bin", 768, 256, 0);
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(kValues * sizeof(float)));
    auto loaded = FinalProjection::load(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), "Failed to load ONNX model: final_proj " + path + " " + c.want);
  }
}

// The capture has to exist before the load to see its messages. ElementsAre demands exactly these
// two lines in this order, so an extra log line from the loader fails the test.
TEST_F(FinalProjectionFileTest, AcceptedFileLogsItsShape) {
  LogCapture log(kEmbedderLog);
  const auto projection = load_projection();
  EXPECT_EQ(projection.in(), 768u);
  EXPECT_EQ(projection.out(), 256u);
  EXPECT_THAT(log.lines(), ElementsAre("info|Loading final_proj: 768 -> 256 dimensions",
                                       "info|Loaded final_proj for 256-dim support"));
}

}  // namespace
}  // namespace kivo::core::contentvec_test
