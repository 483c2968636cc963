/*
 * Turns a Piper JSON file into a PiperConfig, stopping at the first problem with reading, UTF-8,
 * syntax or a phoneme_id_map that is absent or not an object. Past that point nothing fails: a
 * value of the wrong type is skipped, and a scale or speaker count then keeps what the PiperConfig
 * started with. Synthesis later looks its symbols up in the resulting map.
 */
#include "kivo-tts/piper_config.h"

#include <limits>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/json.h"

namespace kivo::tts {

namespace {

// Piper configurations are a few KiB; the cap only bounds memory.
constexpr std::uint64_t kConfigCap = 64ull << 20;

// Writes to out only when the key holds a number, so a missing or mistyped scale leaves the
// default in place.
void read_scale(const base::json::Value& inference, const char* key, float& out) {
  const auto member = inference.find(key);
  if (member != inference.end() && member->is_number()) out = member->get<float>();
}

}  // namespace

base::Result<PiperConfig> load_piper_config(const std::filesystem::path& path) {
  auto bytes = base::read_file_capped(path, kConfigCap);
  if (!bytes) return base::fail(fmt::format("failed to read Piper config: {}", bytes.error().text()));
  if (!base::is_valid_utf8(*bytes)) {
    return base::fail(fmt::format("failed to read Piper config: {}", base::CappedReadError{base::CappedReadError::NotUtf8{}}.text()));
  }
  auto document = base::json::parse(*bytes);
  if (!document) return base::fail(fmt::format("invalid Piper config: {}", document.error().text()));
  if (!document->is_object()) return base::fail("Piper config is missing phoneme_id_map");
  const auto map = document->find("phoneme_id_map");
  if (map == document->end() || !map->is_object()) return base::fail("Piper config is missing phoneme_id_map");
  PiperConfig config;
  for (const auto& [symbol, ids] : map->items()) {
    if (!ids.is_array()) continue;
    // Indexing creates the entry before any id is accepted, so a symbol whose ids are all rejected
    // stays in the map with an empty list, which piper_symbol_ids returns just as it does for an
    // unknown symbol.
    std::vector<std::int64_t>& list = config.phoneme_id_map[symbol];
    for (const auto& id : ids) {
      if (id.is_number_integer() && id.is_number_unsigned()) {
        const auto value = id.get<std::uint64_t>();
        // The bound keeps the cast from wrapping: 9223372036854775807 is kept, while
        // 9223372036854775808 is dropped instead of turning negative.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          list.push_back(static_cast<std::int64_t>(value));
        }
      } else if (id.is_number_integer()) {
        list.push_back(id.get<std::int64_t>());
      }
    }
  }
  if (const auto inference = document->find("inference"); inference != document->end() && inference->is_object()) {
    read_scale(*inference, "noise_scale", config.noise_scale);
    read_scale(*inference, "length_scale", config.length_scale);
    read_scale(*inference, "noise_w", config.noise_w);
  }
  if (const auto speakers = document->find("num_speakers"); speakers != document->end()) {
    if (speakers->is_number_unsigned()) {
      const auto value = speakers->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        config.num_speakers = static_cast<std::int64_t>(value);
      }
    } else if (speakers->is_number_integer()) {
      config.num_speakers = speakers->get<std::int64_t>();
    }
  }
  return config;
}

}  // namespace kivo::tts
