#pragma once
// The members of a Piper voice's JSON configuration that synthesis needs.
//
// Read through the strict JSON layer: a repeated key keeps its last value, integers and fractions
// are told apart ("num_speakers": 4.0 is no integer and gives 1). Every other member of the file
// (audio settings, language, phoneme type) is ignored; the sample rate comes from the catalogue.
// Reads the file once; any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kivo-base/error.h"

namespace kivo::tts {

struct PiperConfig {
  std::map<std::string, std::vector<std::int64_t>> phoneme_id_map;
  std::int64_t num_speakers = 1;
  float noise_scale = 0.667f;
  float length_scale = 1.0f;
  float noise_w = 0.8f;
};

// Failures: "failed to read Piper config: {reason}", "invalid Piper config: {parser message}",
// "Piper config is missing phoneme_id_map".
base::Result<PiperConfig> load_piper_config(const std::filesystem::path& path);

}  // namespace kivo::tts
