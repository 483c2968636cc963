#pragma once
// The native pack: the four built-in fast voices, their pinned graph files and their bundle
// manifests as the program carries them.
//
//   for (const NativeGraphPin& pin : native_graph_pins()) check(pack / pin.voice_id / pin.file, pin.size_bytes);
//   std::string manifest = builtin_bundle_manifest_text("jett");   // 1,333 bytes, CR LF
//
// Constant data; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo-base/json.h"

namespace kivo::app {

inline constexpr std::string_view kNativeArtifactSet = "beatrice-native-2026-09-04";

struct NativeGraphPin {
  std::string_view voice_id;
  std::string_view file;
  std::uint64_t size_bytes = 0;
  std::string_view sha256;
};

struct NativeVoiceInfo {
  std::string_view id;
  std::string_view display_name;
  std::string_view tone;
  std::string_view accent;
  std::string_view gender;
  std::int32_t default_pitch_shift = 0;
};

// The twelve pins in table order: jett, kobo, morgan, sponge; phone, pitch, acoustic.
std::span<const NativeGraphPin> native_graph_pins();
// The four voices in table order.
std::span<const NativeVoiceInfo> native_voice_infos();

// True for "jett", "kobo", "morgan" and "sponge".
bool is_native_voice_id(std::string_view id);

// The built-in bundle manifest of a native voice as a JSON value, with graph digests from `pins`;
// none for another id.
std::optional<base::json::Value> builtin_bundle_manifest(std::string_view id,
                                                        std::span<const NativeGraphPin> pins = native_graph_pins());
// Its file form: two-space indentation, keys in ascending order, CR LF line ends and a final CR LF.
std::string builtin_bundle_manifest_text(std::string_view id, std::span<const NativeGraphPin> pins = native_graph_pins());

}  // namespace kivo::app
