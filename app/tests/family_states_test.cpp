// The families' states at creation, as the application builder makes them.
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "app/base/config/marlquist_settings.h"
#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "kivo-base/clock.h"

namespace kivo::app::family_states_test {
namespace {

TEST(FamilyStatesTest, CreationValuesDescribeAnIdleEngine) {
  // A fixed time, so nothing here depends on the machine's clock.
  const base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  const auto live_parameters = LiveParameterSlot::create();
  // Full volume and no pitch or formant shift. These literals pin the creation values, so a
  // changed default has to be changed here as well.
  EXPECT_EQ(live_parameters->current().output_volume_percent, 100u);
  EXPECT_EQ(live_parameters->current().monitor_volume_percent, 100u);
  EXPECT_EQ(live_parameters->current().pitch_semitones, 0);
  EXPECT_EQ(live_parameters->current().formant_hundredths, 0);
  EXPECT_EQ(live_parameters->current().block_samples, 6144u);
  EXPECT_EQ(live_parameters->current().extra_samples, 4096u);
  EXPECT_EQ(live_parameters->current().crossfade_samples, 4096u);
  DeviceCatalogue devices(clock);
  // No cable has been looked for yet, so the inventory already names the platform but reports the
  // cable as missing.
  EXPECT_EQ((*devices.virtual_cable_inventory.lock())->platform, "linux");
  EXPECT_EQ((*devices.virtual_cable_inventory.lock())->overall_status, "missing");
  const auto pipeline = PipelineSettings::create();
  // The double dereference reaches the settings themselves, so this compares their values with the
  // defaults and not two pointers.
  EXPECT_EQ(**pipeline->voice_pipeline_settings.lock(), default_voice_pipeline_config());
}

}  // namespace
}  // namespace kivo::app::family_states_test
