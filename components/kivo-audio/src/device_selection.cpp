/*
 * Finds the one audio device that fits a request, and returns an error rather than guess between
 * several. The host's devices are first narrowed to those with the wanted direction and a
 * supported configuration; the selection then yields an index into that list.
 */
#include "kivo-audio/device_selection.h"

#include <vector>

namespace kivo::audio {

namespace {
constexpr std::string_view kIdentifierPrefix = "coreaudio:";
}  // namespace

std::expected<std::size_t, std::string> select_device_by_name(std::span<const DeviceEntry> entries,
                                                              std::string_view requested) {
  const bool by_id = requested.starts_with(kIdentifierPrefix);
  std::optional<std::size_t> chosen;
  // The loop goes on after a match, since a second one must give the ambiguity error instead of
  // letting list order decide.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool match = by_id ? (entries[i].id && *entries[i].id == requested) : entries[i].name == requested;
    if (!match) continue;
    if (chosen) return std::unexpected(std::string(kDeviceAmbiguousText));
    chosen = i;
  }
  if (!chosen) return std::unexpected(std::string(kDeviceNotFoundText));
  return *chosen;
}

std::expected<AudioDevice, std::string> find_audio_device(AudioHost& host, std::string_view name, bool want_input) {
  auto devices = host.devices();
  if (!devices) return std::unexpected("[AUDIO_DISCOVERY_FAILED] " + devices.error().text());
  const auto wanted = want_input ? base::audio::Direction::kCapture : base::audio::Direction::kRender;
  std::vector<DeviceEntry> entries;
  for (auto& device : *devices) {
    if (device.direction() != wanted || !device.has_supported_config()) continue;
    auto device_name = device.name();
    // A device whose name can't be read is listed under an empty name, so one failed read doesn't
    // end the search.
    entries.push_back(DeviceEntry{std::nullopt, device_name ? std::move(*device_name) : std::string(), device});
  }
  auto chosen = select_device_by_name(entries, name);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return entries[*chosen].device;
}

}  // namespace kivo::audio
