#pragma once
// The identifier rule of carriers and playlist songs: 1 to 64 characters, each a-z, 0-9 or '-'.
//
// Pure; any thread.

#include <algorithm>
#include <string_view>

namespace kivo::dsp {

inline bool is_source_asset_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace kivo::dsp
