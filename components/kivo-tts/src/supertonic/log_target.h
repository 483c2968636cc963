#pragma once
// The log targets of the speech engine.

namespace kivo::tts {

inline constexpr const char* kLogEngine = "kivo_tts::engine";
inline constexpr const char* kLogSupertonic = "kivo_tts::supertonic";

}  // namespace kivo::tts
