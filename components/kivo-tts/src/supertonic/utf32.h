#pragma once
// UTF-8 <-> code points for the text steps of the speech engine. Decoding takes the text as the
// unicode helpers do: an ill-formed byte becomes U+FFFD.

#include <string>
#include <string_view>

namespace kivo::tts::utf32 {

std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t code_point);

}  // namespace kivo::tts::utf32
