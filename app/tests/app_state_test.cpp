// AppState at creation, in a child process: the process makes one AppState only.
#include "app/state/app_state/app_state.h"

#include <gtest/gtest.h>

#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/state/app_state/live_parameters.h"
#include "app/state/app_state/pipeline_settings.h"
#include "app/tests/startup_recovery_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/panic.h"

namespace kivo::app::app_state_test {
namespace {

// The checks run in the child, and its result must be 0 for the test to pass here.
TEST(AppStateTest, CreationValuesDescribeAnIdleEngine) {
  EXPECT_EQ(testing::run_in_child([] {
              // A fixed wall time keeps the run independent of the real date.
              const base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
              const auto state = AppState::create(clock);
              const auto live_parameters = LiveParameterSlot::create();  // made beside the state
              EXPECT_EQ(live_parameters->current().output_volume_percent, 100u);
              EXPECT_EQ(live_parameters->current().monitor_volume_percent, 100u);
              EXPECT_EQ(live_parameters->current().pitch_semitones, 0);
              EXPECT_EQ(live_parameters->current().formant_hundredths, 0);
              // Three numbers share one 64-bit value, 21 bits each, starting at bits 0, 21 and 42,
              // which uses 63 bits. The mask is 2097151, the largest value a field can hold;
              // shifting by 21 and masking gives 4096 for the second.
              const std::uint64_t block = live_parameters->current().block_settings;
              constexpr std::uint64_t kMask = (1u << 21) - 1;
              EXPECT_EQ(block & kMask, 6144u);
              EXPECT_EQ((block >> 21) & kMask, 4096u);
              EXPECT_EQ((block >> 42) & kMask, 4096u);
              DeviceCatalogue devices(clock);  // made beside the state by the application builder
              EXPECT_EQ((*devices.virtual_cable_inventory.lock())->platform, "linux");
              EXPECT_EQ((*devices.virtual_cable_inventory.lock())->overall_status, "missing");
              const auto pipeline = PipelineSettings::create();  // made beside the state, too
              EXPECT_EQ(**pipeline->voice_pipeline_settings.lock(), default_voice_pipeline_config());
            }),
            0);
}

// The first state is still alive when the second is asked for, so this covers two at once and not
// creation after destruction. catch_panic turns the panic into a value, and the ASSERT makes sure
// there is an error before its message is read.
TEST(AppStateTest, SecondCreationPanics) {
  EXPECT_EQ(testing::run_in_child([] {
              const auto first = AppState::create(base::real_clock());
              const auto second = base::catch_panic([] { return AppState::create(base::real_clock()); });
              ASSERT_FALSE(second);
              EXPECT_EQ(second.error().message, "AppState created twice");
            }),
            0);
}

}  // namespace
}  // namespace kivo::app::app_state_test
