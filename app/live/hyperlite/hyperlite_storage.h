#pragma once
// Where fast voices live on disk and which folder holds a complete copy of a voice, decided from
// markers, manifests and file lengths without reading the graphs.
//
//   auto folder = resolve_hyperlite_voice_dir(paths, voice);   // install folder, native pack, resources
//   if (!folder) return fail("[HYPERLITE_MODEL_MISSING] ...");
//
//   <data>/beatrice-catalogue/models/<id>/<bundle digest>/   a catalogue voice, marker = the digest
//   <data>/hyperlite/beatrice-native-2026-09-04/<id>/        the native pack, marker = the set's name
//   <resources>/hyperlite/<id>/                              a copy that comes with the program
//
// A folder counts only once its marker is there: every writer puts it last. Nothing here writes.
// Pure file-system reads; any thread, several at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/library/beatrice_catalogue/beatrice_catalogue.h"
#include "app/library/beatrice_catalogue/native_pack.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kVerifiedMarkerName = ".kivo-verified-v1";

// JSON values equal member by member whatever the member order, numbers only when both are
// integers or both fractional of the same value (100 and 100.0 differ).
bool same_json_value(const base::json::Value& a, const base::json::Value& b);

// "<data>/hyperlite/beatrice-native-2026-09-04", or "[HYPERLITE_STORAGE_UNAVAILABLE] {reason}".
std::expected<std::filesystem::path, std::string> native_pack_dir(const platform::Paths& paths);

// Lower-case hex SHA-256 of the voice's bundle written compact and key-sorted.
std::string bundle_digest(const Voice& voice);
// "<catalogue folder>/models/<voice id>/<bundle digest>".
std::filesystem::path catalogue_voice_dir(const std::filesystem::path& catalogue_dir, const Voice& voice);

// `path` is an existing file (links followed), not a folder, of exactly `size_bytes`.
bool has_file_of_size(const std::filesystem::path& path, std::uint64_t size_bytes);
// <base>/<pin voice>/<pin file> has the pinned size.
bool has_pinned_size(const std::filesystem::path& base, const NativeGraphPin& pin);

// "<resources>/hyperlite/<id>" when its manifest.json and three graphs are regular files.
std::optional<std::filesystem::path> find_resource_hyperlite_voice(const platform::Paths& paths, std::string_view id);

// The native pack's folder of `id` when its marker and manifest are files and (for the four
// built-in ids) its graphs have their pinned sizes; otherwise the resource copy, or none.
std::optional<std::filesystem::path> installed_native_voice_dir(const platform::Paths& paths, std::string_view id,
                                                                std::span<const NativeGraphPin> pins = native_graph_pins());

// The install folder when its manifest equals the bundle as a JSON value, its marker holds exactly
// the bundle digest and every artifact has its size; else, for a built-in id whose bundle equals
// the built-in manifest, installed_native_voice_dir; else none.
std::optional<std::filesystem::path> resolve_hyperlite_voice_dir(const platform::Paths& paths, const Voice& voice,
                                                                 std::span<const NativeGraphPin> pins = native_graph_pins());

}  // namespace kivo::app
