/*
 * Runs a table of audio endpoint names through classify_cable_endpoint_name and compares the
 * provider kind it returns. An empty optional means the name is not taken for a known cable, which
 * covers ordinary speakers, near misses and the empty string.
 */
#include "app/base/config/cable_endpoint_name.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kivo::app::cable_endpoint_name_test {
namespace {

TEST(ClassifyCableEndpointName, FirstMatchingRuleDecides) {
  using enum CableProviderKind;
  struct Case {
    std::string_view name;
    std::optional<CableProviderKind> want;
  };
  // Some entries could fit two rules, and the earlier rule wins: "Blackhole Loopback" gives
  // Blackhole. Others mark where a rule ends: "cable in 16ch" matches but not with "(other)" after
  // it, and CABLE-C matches but CABLE-E does not.
  const Case cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", VbAudioCable},
      {"Voicemeeter Input (VB-Audio Voicemeeter VAIO)", GenericCompatible},
      {"VBCable thing", VbAudioCable},
      {"CABLE In 16 Ch", VbAudioCable},
      {"cable in 16ch", VbAudioCable},
      {"CABLE In 16ch (other)", std::nullopt},
      {"CABLE-C Output", VbAudioCable},
      {"CABLE-E Output", std::nullopt},
      {"cableinput", std::nullopt},
      {"Line 1 (Virtual Audio Cable)", VacVarnek},
      {"Line 2 Virtual Cable", VacVarnek},
      {"Virtual Cable 2", std::nullopt},
      {"BlackHole 2ch", Blackhole},
      {"BLAC\xE2\x84\xAAHOLE 16ch", Blackhole},  // KELVIN SIGN lower-cases to "k"
      {"Loopback Audio", Loopback},
      {"Soundflower (2ch)", Soundflower},
      {"Blackhole Loopback", Blackhole},
      {"Kivo Daze Virtual Cable", LinuxKivoDazeSink},
      {"KIVO DAZE VIRTUAL MICROPHONE", LinuxKivoDazeSink},
      {"Monitor of Kivo Daze Virtual Cable", std::nullopt},
      {"Speakers (Realtek High Definition Audio)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_cable_endpoint_name(c.name), c.want);
  }
}

}  // namespace
}  // namespace kivo::app::cable_endpoint_name_test
