#pragma once
// The language a text is spoken in: the request's, reduced to a short code, or guessed from the
// scripts of the text's letters.
//
//   resolve_tts_language(std::nullopt, "Привет, мир")   // "ru"
//   resolve_tts_language("EN-us", "Bonjour")             // "en"
//
// The guess tells apart Korean, kana, Han, Cyrillic, Arabic, Greek and Devanagari letters and
// answers "en" for Latin text and for text without letters. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::app {

std::string detect_text_language(std::string_view text);
std::string resolve_tts_language(const std::optional<std::string>& requested, std::string_view text);

}  // namespace kivo::app
