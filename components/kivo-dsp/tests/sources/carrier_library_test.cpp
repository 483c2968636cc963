// A preset library root written by python (the wave module and hashlib) through the process-wide
// registry: registration, a verified and resampled load, and a changed byte caught by its digest.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "kivo-base/log.h"
#include "kivo-base/sha256.h"
#include "kivo-dsp/carrier_assets.h"
#include "kivo_test_paths.h"

namespace kivo::dsp::carrier_library_test {
namespace {

namespace fs = std::filesystem;

TEST(CarrierLibraryTest, PythonWrittenCarriersLoadAndAChangedByteIsCaught) {
  const fs::path root = fs::path(::testing::TempDir()) / ("library-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::copy(KIVO_DSP_PRESET_LIBRARY, root, fs::copy_options::recursive);
  std::ostringstream log;
  base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)});

  const fs::path manifest = root / "assets" / "carriers" / "manifest.json";
  auto count = register_carrier_manifest(root);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 2u);
  EXPECT_NE(log.str().find("registered 2 voice carriers from " + manifest.parent_path().string()), std::string::npos) << log.str();

  auto breath = load_carrier_asset("breath", 44100);
  ASSERT_TRUE(breath) << breath.error().message;
  EXPECT_EQ((*breath)->rate, 44100u);
  EXPECT_EQ((*breath)->sections, (std::vector<CarrierSection>{{0, 22050}, {22050, 44100}}));
  // The 220 Hz tone of amplitude 0.5 survives the rate change (its sections hold whole cycles).
  for (std::size_t n = 100; n < 44100; n += 997) {
    EXPECT_NEAR((*breath)->samples[n], 0.5 * std::sin(2 * M_PI * 220.0 * double(n % 22050) / 44100), 2e-3) << n;
  }

  const fs::path wav = root / "assets" / "carriers" / "hum.wav";
  {
    std::fstream file(wav, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x55');
  }
  count = register_carrier_manifest(root);
  ASSERT_TRUE(count);
  auto changed_digest = base::sha256_file(wav);
  ASSERT_TRUE(changed_digest);
  auto hum = load_carrier_asset("hum", 44100);
  ASSERT_FALSE(hum);
  EXPECT_EQ(hum.error().message,
            "carrier 'hum': file hash " + base::sha256_hex(*changed_digest) + " does not match the manifest");

  base::set_log_sinks({});
  fs::remove_all(root);
}

}  // namespace
}  // namespace kivo::dsp::carrier_library_test
