#pragma once
// The program's own texts for its native dialogs (shown when the web front end cannot be), in
// the 13 languages of the program.
//
//   show_dialog(kivo::app::native_text("webviewProblemTitle"), kivo::app::native_text("webviewMissingBody"));
//
// The language is the one the front end last stored (the registry value UiLanguage), else the
// user's locale (LC_ALL, LC_MESSAGES, then LANG, the first that is set and not empty), else
// English. A text missing or blank in that language falls back to English, and one missing there
// to the key itself. Nothing fails: every problem degrades to the next source.
//
// The table and the language are built once, on first use, and never change; a language stored
// while the program runs takes effect at the next launch. Thread-safe.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace kivo::app {

inline constexpr std::string_view kUiLanguageValue = "UiLanguage";
inline constexpr std::string_view kFallbackLanguage = "en";

// Language code -> key -> text.
using NativeStringTable = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The embedded JSON document of the table.
std::string_view native_strings_document();

// One of the 13 supported codes for a stored preference, a locale name or a language tag
// ("de-DE", "pt_BR", "zh-Hant", "ZH_hk"), or none.
std::optional<std::string> select_native_strings_locale(std::string_view text);

// The locale name from LC_ALL, LC_MESSAGES, then LANG (the first set and not empty), without its
// ".codeset" and "@modifier"; none for "C" and "POSIX" or when none is set.
std::optional<std::string> locale_from_environment(const std::function<const char*(const char*)>& get_variable);

// The rule itself: the stored UiLanguage text, else the locale, else "en".
std::string resolve_native_strings_language(const platform::RegistryValues& registry,
                                            const std::optional<std::string>& locale);

// The parsed document; empty when it does not parse as an object of objects of texts.
NativeStringTable parse_native_string_table(std::string_view document);

// The text of `key` in `language`, else in English, else the key; a text made only of white
// space counts as missing.
std::string lookup_native_text(const NativeStringTable& table, std::string_view language, std::string_view key);

// This process's language, resolved on the first call from the registry store and the
// environment.
const std::string& native_strings_language();
const NativeStringTable& native_string_table();
std::string native_text(std::string_view key);

}  // namespace kivo::app
