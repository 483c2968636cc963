/*
 * Runs the version and capability check on presets whose requirements are built row by row, with
 * the running version passed in as a plain string. Nothing is read from disk or from the build, so
 * the 1.4.0 in the table's messages is the argument given in the loop. An accepted preset gives a
 * result with a value, and a refused one carries the full message, compared word for word. A
 * second test makes the running version itself the malformed part.
 */
#include "app/presets/preset_library/preset_compatibility.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::app::preset_compatibility_test {
namespace {

TEST(PresetCompatibility, RefusesNewerVersionsAndAnyCapability) {
  struct Case {
    std::string name;
    std::string minimum;
    std::vector<std::string> capabilities;
    std::string want;  // empty: accepted
  };
  // Blanks around the minimum are dropped before it is parsed and quoted: " 1.4 " is reported as
  // '1.4'. Build metadata counts in the ordering, so 1.4.0+build.5 is newer than 1.4.0 and is
  // refused, while 1.4.0-beta.1 is older and passes. Repeated capabilities are listed as often as
  // they are given.
  const std::vector<Case> cases = {
      {"empty minimum", "", {}, ""},
      {"white space only", " \t ", {}, ""},
      {"older, padded", "  1.2.0  ", {}, ""},
      {"same version", "1.4.0", {}, ""},
      {"pre-release of this version", "1.4.0-beta.1", {}, ""},
      {"next patch", "1.4.1", {}, "this voice requires Kivo 1.4.1 or newer; this build is Kivo 1.4.0"},
      {"next major", "2.0.0", {}, "this voice requires Kivo 2.0.0 or newer; this build is Kivo 1.4.0"},
      {"build metadata sorts after", "1.4.0+build.5", {},
       "this voice requires Kivo 1.4.0+build.5 or newer; this build is Kivo 1.4.0"},
      {"two parts", " 1.4 ", {}, "preset has an invalid minimum app version '1.4'"},
      {"v prefix", "v1.4.0", {}, "preset has an invalid minimum app version 'v1.4.0'"},
      {"leading zero", "01.4.0", {}, "preset has an invalid minimum app version '01.4.0'"},
      {"a word", "latest", {}, "preset has an invalid minimum app version 'latest'"},
      {"two capabilities", "", {"midi", "midi"}, "this voice requires unsupported app capabilities: midi, midi"},
      {"version message first", "latest", {"midi"}, "preset has an invalid minimum app version 'latest'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsp::DspPresetCompatibility compatibility;
    compatibility.minimum_app_version = c.minimum;
    compatibility.required_capabilities = c.capabilities;
    const auto result = check_preset_app_compatibility(compatibility, "1.4.0");
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // Stops the test here if a row is wrongly accepted, because there would be no error to read
      // on the next line.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want);
    }
  }
}

TEST(PresetCompatibility, NamesAnInvalidApplicationVersion) {
  const auto result = check_preset_app_compatibility({}, "1.4");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "this app build has an invalid version '1.4'");
}

}  // namespace
}  // namespace kivo::app::preset_compatibility_test
