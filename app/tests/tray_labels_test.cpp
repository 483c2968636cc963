// Tray labels from the front end and the telemetry opt-out kept in the preference store.

#include <gtest/gtest.h>

#include "app/shell/startup_recovery/tray_labels.h"
#include "app/tests/config_test_support.h"
#include "platform/registry_store.h"

namespace kivo::app::tray_labels_test {

// Both tests are tables of rows whose names are printed when a check fails. Labels go straight to
// validate_tray_label, which returns either the trimmed text or kTrayLabelError. Opt-out rows are
// first written to a registry file in a temporary folder and then read back through
// read_telemetry_opt_out, so the rows share one file and have to clear it between them.
TEST(TrayLabel, TrimsAndAcceptsOneTo80PrintableCharacters) {
  const std::string eighty(80, 'a');
  // Eighty of these take 320 bytes in UTF-8, so the row built from them passes only while the
  // limit counts characters rather than bytes.
  const std::string astral = "\U0001F600";  // one character, four bytes
  struct Case {
    const char* name;
    std::string label;
    std::optional<std::string> accepted;
  };
  // Trimming comes before counting: two spaces, 80 letters, U+3000 and one more space still make
  // an accepted label of 80. Inner spaces are kept as they are.
  const Case cases[] = {
      {"80 characters", eighty, eighty},
      {"81 characters", eighty + "b", std::nullopt},
      {"80 characters with blanks around", "  " + eighty + "\u3000 ", eighty},
      {"only blanks", " \t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"tab inside", "Open\tKivo", std::nullopt},
      {"line feed inside", "Open\nKivo", std::nullopt},
      {"delete", "Open\x7fKivo", std::nullopt},
      {"C1 control", "Open\u0085Kivo", std::nullopt},
      {"inner spaces", "Open  Kivo", "Open  Kivo"},
      {"non-Latin letters", "Открыть Киво", "Открыть Киво"},
      {"80 astral characters", [&] {
         std::string text;
         for (int i = 0; i < 80; ++i) text += astral;
         return text;
       }(),
       [&] {
         std::string text;
         for (int i = 0; i < 80; ++i) text += astral;
         return std::optional(text);
       }()},
  };
  for (const auto& c : cases) {
    const auto result = validate_tray_label(c.label);
    if (c.accepted) {
      EXPECT_EQ(result, *c.accepted) << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(std::string(kTrayLabelError))) << c.name;
    }
  }
}

class TelemetryOptOut : public testing::TempFolderTest {};

TEST_F(TelemetryOptOut, ReadsAnyNonZeroNumberAsTrueAndEverythingElseAsUnknown) {
  const auto file = folder_ / "registry.json";
  struct Case {
    const char* name;
    std::optional<platform::RegistryValue> value;
    std::optional<bool> read;
  };
  // False and unknown are different answers: a stored 0 reads as false, while text, a missing
  // value or 2^32, which does not fit in 32 bits, reads as nullopt.
  const Case cases[] = {
      {"dword 1", platform::RegistryValue{std::uint32_t{1}}, true},
      {"dword 2", platform::RegistryValue{std::uint32_t{2}}, true},
      {"dword 0", platform::RegistryValue{std::uint32_t{0}}, false},
      {"qword below 2^32", platform::RegistryValue{std::uint64_t{5}}, true},
      {"qword 2^32", platform::RegistryValue{std::uint64_t{1} << 32}, std::nullopt},
      {"text", platform::RegistryValue{std::string("1")}, std::nullopt},
      {"missing value", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::update_registry(file, [&](platform::RegistryValues& values) {
      // Without the erase, the missing-value row would find what the row before it had stored.
      values.erase("TelemetryOptOut");
      if (c.value) values["TelemetryOptOut"] = *c.value;
    }));
    EXPECT_EQ(read_telemetry_opt_out(file), c.read) << c.name;
  }
  EXPECT_EQ(read_telemetry_opt_out(folder_ / "missing" / "registry.json"), std::nullopt);
  EXPECT_EQ(read_telemetry_opt_out(std::nullopt), std::nullopt);
}

}  // namespace kivo::app::tray_labels_test
