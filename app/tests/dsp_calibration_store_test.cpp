// Storing and resetting effect calibrations in a real config.json in a temporary data folder.

#include "app/base/config/dsp_calibration_store.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "config_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"

namespace kivo::app::dsp_calibration_store_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Every path derives from the test's temporary folder, so each test works on its own config.json,
// which does not exist until store_file or an operation writes it.
class CalibrationStore : public testing::TempFolderTest {
 protected:
  platform::Paths paths() const { return testing::paths_under(folder_); }
  fs::path path() const { return config_path(paths()); }
  // A failed assertion here leaves only this helper, not the calling test, which then goes on with
  // whatever file is there.
  void store_file(std::string_view bytes) const {
    fs::create_directories(path().parent_path());
    ASSERT_TRUE(base::write_file_atomic(path(), bytes, 0600).has_value());
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is reported
  // and yields an empty string.
  std::string file_text() const {
    auto text = base::read_file_capped(path(), CONFIG_READ_LIMIT);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
  // voice.dsp_calibration as the file holds it.
  Value stored() const {
    // Text that does not parse yields a default Value, so the caller's comparison fails instead of
    // dereferencing an empty result.
    auto value = base::json::parse(file_text());
    EXPECT_TRUE(value.has_value());
    return value ? (*value)["voice"]["dsp_calibration"] : Value();
  }
};

using Operation = std::function<base::Result<void>(const platform::Paths&)>;

// The three builders copy their arguments into the returned function, since the case table runs it
// long after the temporaries passed in are gone. The paths come in at the call, because they
// depend on the test's folder.
Operation by_id(std::string id, DspCalibration params) {
  return [=](const platform::Paths& paths) { return store_dsp_calibration_by_id(paths, id, params); };
}
Operation by_name(std::string id, std::string name, DspCalibration params) {
  return [=](const platform::Paths& paths) { return store_dsp_calibration_by_preset_name(paths, id, name, params); };
}
// Takes the stored key as it is, with any "#graph" suffix spelled out; storing by id adds that
// suffix itself.
Operation reset(std::string key) {
  return [=](const platform::Paths& paths) { return reset_dsp_calibration_in_settings(paths, key); };
}

// Each case writes a config file, runs one operation on it and compares the whole calibration
// object, so a change to a neighbouring key fails as surely as a wrong value.
TEST_F(CalibrationStore, EachOperationChangesOnlyItsKey) {
  struct Case {
    const char* name;
    std::optional<std::string> calibrations;  // the stored voice.dsp_calibration; none: no such member
    Operation operation;
    // Compared as compact text, which pins the number format as well: an integer 1 in the input
    // comes back as 1.0 even under keys the operation did not address.
    std::string want;
  };
  // In the seeding case, "Warm Room" holds a=1 and b=2 and the call passes a=5 for "warm-room".
  // The new entry starts as a copy, a becomes 5, b stays 2, and "Warm Room" itself is unchanged.
  // Once "warm-room" exists, even empty, nothing is copied: {"c":3} plus d=4 gives c and d,
  // without the a of "Warm Room".
  const Case cases[] = {
      {"graph preset, first value", "{}", by_id("warm", {{"eq-1.gain_db", 1.0}}), R"({"warm#graph":{"eq-1.gain_db":1.0}})"},
      {"graph preset, second value", R"({"warm#graph":{"a":1}})", by_id("warm", {{"b", 2.0}}),
       R"({"warm#graph":{"a":1.0,"b":2.0}})"},
      {"graph preset, value replaced", R"({"warm#graph":{"a":1,"b":2}})", by_id("warm", {{"a", 3.0}}),
       R"({"warm#graph":{"a":3.0,"b":2.0}})"},
      {"graph preset, macro value", "{}", by_id("warm", {{"@macro.tone", 0.25}}), R"({"warm#graph":{"@macro.tone":0.25}})"},
      {"empty params, absent key", R"({"other":{"x":1}})", by_id("warm", {}), R"({"other":{"x":1.0},"warm#graph":{}})"},
      {"empty params, present key", R"({"warm#graph":{"a":1}})", by_id("warm", {}), R"({"warm#graph":{"a":1.0}})"},
      {"graph preset ignores a name key", R"({"warm":{"a":1}})", by_id("warm", {{"b", 2.0}}),
       R"({"warm":{"a":1.0},"warm#graph":{"b":2.0}})"},
      {"id already ending in #graph", "{}", by_id("warm#graph", {{"a", 1.0}}), R"({"warm#graph#graph":{"a":1.0}})"},
      {"v1, name key only: seeded from it", R"({"Warm Room":{"a":1,"b":2}})",
       by_name("warm-room", "Warm Room", {{"a", 5.0}}),
       R"({"Warm Room":{"a":1.0,"b":2.0},"warm-room":{"a":5.0,"b":2.0}})"},
      {"v1, both keys: the name key is not consulted", R"({"Warm Room":{"a":1},"warm-room":{"c":3}})",
       by_name("warm-room", "Warm Room", {{"d", 4.0}}), R"({"Warm Room":{"a":1.0},"warm-room":{"c":3.0,"d":4.0}})"},
      {"v1, an empty id key hides the name key", R"({"Warm Room":{"a":1},"warm-room":{}})",
       by_name("warm-room", "Warm Room", {{"b", 2.0}}), R"({"Warm Room":{"a":1.0},"warm-room":{"b":2.0}})"},
      {"v1, neither key", R"({"other":{"a":1}})", by_name("warm-room", "Warm Room", {{"b", 2.0}}),
       R"({"other":{"a":1.0},"warm-room":{"b":2.0}})"},
      {"v1, empty params seed from the name key", R"({"Warm Room":{"a":1}})", by_name("warm-room", "Warm Room", {}),
       R"({"Warm Room":{"a":1.0},"warm-room":{"a":1.0}})"},
      // Names and ids share one object: an id equal to another preset's name takes its entry.
      {"v1 id equal to another preset's name", R"({"bright":{"a":1}})", by_name("bright", "Bright Two", {{"b", 2.0}}),
       R"({"bright":{"a":1.0,"b":2.0}})"},
      {"reset, absent key", R"({"a#graph":{"x":1}})", reset("warm#graph"), R"({"a#graph":{"x":1.0},"warm#graph":{}})"},
      {"reset, key with values", R"({"warm#graph":{"x":1,"y":2}})", reset("warm#graph"), R"({"warm#graph":{}})"},
      {"reset of a v1 id keeps the name key", R"({"Warm Room":{"a":1},"warm-room":{"c":3}})", reset("warm-room"),
       R"({"Warm Room":{"a":1.0},"warm-room":{}})"},
      {"no dsp_calibration member", std::nullopt, by_id("warm", {{"a", 1.0}}), R"({"warm#graph":{"a":1.0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A setting of another section that every operation must keep, and a layout the writer does not
    // produce, so that a rewrite shows.
    const std::string voice =
        c.calibrations ? R"({"pitch_shift":3,"dsp_calibration":)" + *c.calibrations + "}" : R"({"pitch_shift":3})";
    const std::string before = R"({"version":7,  "ui":{"theme":"dark"},  "voice":)" + voice + "}";
    store_file(before);
    ASSERT_TRUE(c.operation(paths()));
    EXPECT_EQ(base::json::write_compact(stored()), c.want);
    // Read back through the application's own loader, which shows that the rewritten file is still
    // a usable config and not only valid JSON.
    const AppConfig after = AppConfig::load_from(path());
    EXPECT_EQ(after.voice.pitch_shift, 3);
    EXPECT_EQ(after.ui.theme, "dark");
    EXPECT_NE(file_text(), before);
  }
}

// Each call has to build on the file the previous one left: a=1, then b=2 beside it, then a
// replaced by 3. A store that wrote only its own parameters would end with a alone.
TEST_F(CalibrationStore, StoresInSequenceMerge) {
  ASSERT_TRUE(store_dsp_calibration_by_id(paths(), "warm", {{"a", 1.0}}));
  ASSERT_TRUE(store_dsp_calibration_by_id(paths(), "warm", {{"b", 2.0}}));
  ASSERT_TRUE(store_dsp_calibration_by_id(paths(), "warm", {{"a", 3.0}}));
  EXPECT_EQ(base::json::write_compact(stored()), R"({"warm#graph":{"a":3.0,"b":2.0}})");
  ASSERT_TRUE(reset_dsp_calibration_in_settings(paths(), "warm#graph"));
  EXPECT_EQ(base::json::write_compact(stored()), R"({"warm#graph":{}})");
}

TEST_F(CalibrationStore, WithoutAFileWritesCompleteDefaultsAndTheKey) {
  ASSERT_FALSE(fs::exists(path()));
  ASSERT_TRUE(store_dsp_calibration_by_preset_name(paths(), "warm-room", "Warm Room", {{"a", 0.5}}));
  // The expected config is a default one plus a single entry, so comparing whole objects also
  // catches a default that was written wrongly.
  AppConfig want;
  want.voice.dsp_calibration = {{"warm-room", {{"a", 0.5}}}};
  EXPECT_EQ(AppConfig::load_from(path()), want);
  auto value = base::json::parse(file_text());
  ASSERT_TRUE(value);
  // Looked up in the raw JSON, because the loaded AppConfig has these sections as members whether
  // or not the file spells them out.
  for (const char* section : {"version", "audio", "voice", "ui", "lab", "tts"}) EXPECT_TRUE(value->contains(section)) << section;
}

// Every store reads the file, adds its key and writes the whole file back. If two overlapped, the
// later write would drop the earlier key, and the count below would fall short of 20.
TEST_F(CalibrationStore, ConcurrentStoresKeepEveryKey) {
  constexpr int kThreads = 20;
  std::vector<base::NamedThread> threads;
  // One char per thread rather than vector<bool>, whose packed bits would make writes to
  // neighbouring slots a data race. A slot stays 0 if its store fails or panics.
  std::vector<char> saved(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop moves on while the thread runs; saved is
    // captured by reference and is read only after the joins.
    auto thread = base::NamedThread::start("calibration-" + std::to_string(i), 0, [this, i, &saved] {
      (void)base::catch_panic([&] {
        saved[static_cast<std::size_t>(i)] =
            store_dsp_calibration_by_id(paths(), "preset-" + std::to_string(i), {{"mix", i * 0.01}}).has_value();
      });
    });
    ASSERT_TRUE(thread.has_value());
    threads.push_back(std::move(*thread));
  }
  // All threads must be done before saved and the file are read.
  for (base::NamedThread& thread : threads) thread.join();
  EXPECT_EQ(saved, std::vector<char>(kThreads, 1));
  const Value calibrations = stored();
  EXPECT_EQ(calibrations.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    // Exact equality is intended: the same expression produced the stored number, and the JSON
    // text must bring back the identical double. Thread 7, for example, must be found as
    // "preset-7#graph" with mix equal to 7 * 0.01.
    EXPECT_EQ(calibrations["preset-" + std::to_string(i) + "#graph"]["mix"].get<double>(), i * 0.01);
  }
}

TEST_F(CalibrationStore, AFailedSaveReturnsTheWritersTextAndReleasesTheLock) {
  // The data folder's parent is a plain file, so the settings folder cannot be created.
  ASSERT_TRUE(base::write_file_atomic(folder_ / "data", "x", 0600).has_value());
  // All three kinds of operation run against the same blocked folder, so each one's failure path
  // is covered.
  const auto operations = {by_id("warm", {{"a", 1.0}}), by_name("warm", "Warm", {{"a", 1.0}}), reset("warm")};
  for (const Operation& operation : operations) {
    auto result = operation(paths());
    ASSERT_FALSE(result);
    // Only the prefix is compared, leaving the detail that follows it free to vary.
    EXPECT_TRUE(result.error().text().starts_with("Failed to create config directory: ")) << result.error().text();
  }
  // try_lock succeeds only if no failed operation still holds the lock.
  EXPECT_TRUE(config_file_lock().try_lock());
  // Gives back the lock the check just took; otherwise later users of it in this process would
  // find it held.
  config_file_lock().unlock();
}

}  // namespace
}  // namespace kivo::app::dsp_calibration_store_test
