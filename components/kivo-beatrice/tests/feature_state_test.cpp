/*
 * Checks compute_features on 16 kHz windows of 1120 samples and on a longer noise signal. Results
 * are compared with stored reference files, with the fixed values that silence gives, and with a
 * second state that computed the same window without reuse. The last argument of compute_features
 * says whether the state's earlier frames may be reused, which makes the order of calls on one
 * state matter.
 */
#include "feature_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_test_paths.h"

namespace kivo::beatrice::feature_state_test {
namespace {

// Reads raw floats in the machine's own byte order. A missing file gives an empty vector, which
// the size checks of the callers turn into a failure.
std::vector<float> read_floats(const std::string& name) {
  std::ifstream in(std::filesystem::path(KIVO_BEATRICE_FIXTURE_DIR) / name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, double relative, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The tolerance is relative for values above 1 in magnitude and absolute below: with 1e-5, a
    // wanted 20 allows 2e-4 and a wanted 0.01 allows 1e-5.
    const double tolerance = relative * std::max(1.0, std::abs(static_cast<double>(want[i])));
    ASSERT_NEAR(got[i], want[i], tolerance) << what << " element " << i;
  }
}

// A reference written from the formulas with numpy, summing the correlations directly.
TEST(FeatureStateTest, MatchTheReferenceWithinSinglePrecision) {
  const auto window = read_floats("features_window.bin");
  ASSERT_EQ(window.size(), 1120u);
  FeatureState state;
  ASSERT_TRUE(compute_features(state, window, false));
  expect_close(state.energies, read_floats("features_energy.bin"), 1e-5, "energy");
  expect_close(state.differences, read_floats("features_corr_diff.bin"), 1e-4, "corr_diff");
  expect_close(state.instfreq, read_floats("features_instfreq.bin"), 1e-3, "instfreq");
}

TEST(FeatureStateTest, SilenceGivesTheFloors) {
  FeatureState state;
  ASSERT_TRUE(compute_features(state, std::vector<float>(1120, 0.0f), false));
  for (float e : state.energies) EXPECT_FLOAT_EQ(e, -1.5f);
  for (float d : state.differences) EXPECT_EQ(d, 0.0f);
  for (std::size_t i = 0; i < 64 * 7; ++i) EXPECT_FLOAT_EQ(state.instfreq[i], -5.0f);
}

TEST(FeatureStateTest, ReusedFramesEqualFramesComputedAfresh) {
  constexpr std::size_t kFrames = 100;
  constexpr std::size_t kWindow = kFrames * kFrameInputSamples;
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  // Long enough for two full windows, the second starting 640 samples after the first.
  std::vector<float> signal(kWindow + 640);
  for (float& x : signal) x = noise(rng);
  const std::vector<float> first(signal.begin(), signal.begin() + kWindow);
  const std::vector<float> moved(signal.begin() + 640, signal.end());

  FeatureState streamed;
  ASSERT_TRUE(compute_features(streamed, first, false));
  // Reuse is valid here because `moved` is `first` advanced by 640 samples and the same state has
  // just processed `first`.
  ASSERT_TRUE(compute_features(streamed, moved, true));
  FeatureState fresh;
  ASSERT_TRUE(compute_features(fresh, moved, false));
  // Compared exactly, without a tolerance: a reused frame has to hold the same bits as one
  // computed again.
  EXPECT_EQ(streamed.energies, fresh.energies);
  EXPECT_EQ(streamed.differences, fresh.differences);
  EXPECT_EQ(streamed.instfreq, fresh.instfreq);
}

TEST(FeatureStateTest, ALengthThatIsNoWholeNumberOfFramesIsRefused) {
  FeatureState state;
  EXPECT_FALSE(compute_features(state, std::vector<float>(1119, 0.0f), false));
}

}  // namespace
}  // namespace kivo::beatrice::feature_state_test
