#pragma once
// Ends the program on a broken contract with the fixed message, written to stderr.

#include <string_view>

namespace kivo::audio {

[[noreturn]] void contract_violation(std::string_view message) noexcept;

}  // namespace kivo::audio
