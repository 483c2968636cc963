#include "app/live/hyperlite/hyperlite_storage.h"

#include <system_error>

#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-base/sha256.h"

namespace kivo::app {
namespace {

constexpr std::uint64_t kMarkerReadLimit = 4096;
constexpr std::uint64_t kManifestReadLimit = 1'048'576;

bool is_regular(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool is_existing_non_folder(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

bool same_json_value(const base::json::Value& a, const base::json::Value& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) return false;  // a negative one against a non-negative one
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::expected<std::filesystem::path, std::string> native_pack_dir(const platform::Paths& paths) {
  const auto roaming = paths.roaming_data_dir();
  if (!roaming) {
    return std::unexpected(std::string("[HYPERLITE_STORAGE_UNAVAILABLE] The application data folder is unknown"));
  }
  return *roaming / "hyperlite" / std::string(kNativeArtifactSet);
}

std::string bundle_digest(const Voice& voice) {
  return base::sha256_hex(base::sha256(base::json::write_compact(voice.bundle)));
}

std::filesystem::path catalogue_voice_dir(const std::filesystem::path& catalogue_dir, const Voice& voice) {
  return catalogue_dir / "models" / voice.id / bundle_digest(voice);
}

bool has_file_of_size(const std::filesystem::path& path, std::uint64_t size_bytes) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return false;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size == size_bytes;
}

bool has_pinned_size(const std::filesystem::path& base, const NativeGraphPin& pin) {
  return has_file_of_size(base / std::string(pin.voice_id) / std::string(pin.file), pin.size_bytes);
}

std::optional<std::filesystem::path> find_resource_hyperlite_voice(const platform::Paths& paths, std::string_view id) {
  const std::filesystem::path folder = paths.resource_dir() / "hyperlite" / std::string(id);
  for (const char* file : {"manifest.json", "phone.onnx", "pitch.onnx", "acoustic.onnx"}) {
    if (!is_regular(folder / file)) return std::nullopt;
  }
  return folder;
}

std::optional<std::filesystem::path> installed_native_voice_dir(const platform::Paths& paths, std::string_view id,
                                                                std::span<const NativeGraphPin> pins) {
  if (const auto pack = native_pack_dir(paths)) {
    const std::filesystem::path folder = *pack / std::string(id);
    bool ready = is_existing_non_folder(folder / std::string(kVerifiedMarkerName)) &&
                 is_existing_non_folder(folder / "manifest.json");
    if (ready && is_native_voice_id(id)) {
      for (const NativeGraphPin& pin : pins) {
        if (pin.voice_id == id && !has_pinned_size(*pack, pin)) {
          ready = false;
          break;
        }
      }
    }
    if (ready) return folder;
  }
  return find_resource_hyperlite_voice(paths, id);
}

std::optional<std::filesystem::path> resolve_hyperlite_voice_dir(const platform::Paths& paths, const Voice& voice,
                                                                 std::span<const NativeGraphPin> pins) {
  const auto catalogue = beatrice_catalogue_dir(paths);
  if (!catalogue) return std::nullopt;
  const std::string digest = bundle_digest(voice);
  const std::filesystem::path folder = *catalogue / "models" / voice.id / digest;
  bool installed = false;
  if (auto manifest = base::read_file_capped(folder / "manifest.json", kManifestReadLimit)) {
    auto parsed = base::json::parse(*manifest);
    installed = parsed && same_json_value(*parsed, voice.bundle);
  }
  if (installed) {
    auto marker = base::read_file_capped(folder / std::string(kVerifiedMarkerName), kMarkerReadLimit);
    installed = marker && *marker == digest;
  }
  if (installed) {
    for (const Artifact& artifact : voice.artifacts) {
      if (!has_file_of_size(folder / artifact.filename, artifact.size_bytes)) {
        installed = false;
        break;
      }
    }
  }
  if (installed) return folder;
  if (is_native_voice_id(voice.id)) {
    const auto builtin = builtin_bundle_manifest(voice.id, pins);
    if (builtin && same_json_value(*builtin, voice.bundle)) return installed_native_voice_dir(paths, voice.id, pins);
  }
  return std::nullopt;
}

}  // namespace kivo::app
