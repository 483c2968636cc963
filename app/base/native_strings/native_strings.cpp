/*
 * Turns a text key into a dialog text in the user's language. native_text joins two values built
 * on first use, the parsed table and the resolved language, and hands them to lookup_native_text.
 * The choosing and parsing functions take their inputs as arguments and keep no state; only
 * native_strings_language touches the registry file and the environment.
 */
#include "app/base/native_strings/native_strings.h"

#include <array>
#include <cstdlib>

#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/unicode.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

// Codes are lower case with a hyphen, the form select_native_strings_locale brings its input to
// before comparing.
constexpr std::array<std::string_view, 13> kSupportedLanguages = {
    "de", "en", "es", "fr", "it", "ja", "ko", "pl", "pt", "ru", "tr", "zh-cn", "zh-tw",
};

bool is_supported(std::string_view code) {
  for (const auto language : kSupportedLanguages) {
    if (language == code) return true;
  }
  return false;
}

std::optional<std::string> stored_language(const platform::RegistryValues& registry) {
  const auto found = registry.find(std::string(kUiLanguageValue));
  if (found == registry.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&found->second.data);
  if (text == nullptr) return std::nullopt;
  // Null characters at the end of a stored text would count as part of it, and "de" followed by
  // one would match no language.
  std::string_view value(*text);
  while (value.ends_with('\0')) value.remove_suffix(1);
  if (!base::is_valid_utf8(value)) return std::nullopt;
  return select_native_strings_locale(value);
}

}  // namespace

std::optional<std::string> select_native_strings_locale(std::string_view text) {
  std::string code(base::unicode::trim_white_space(text));
  if (code.empty()) return std::nullopt;
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  if (is_supported(code)) return code;
  // Chinese is chosen by script or region, looking at each piece in turn: "zh-hant-hk" stops at
  // "hant" and gives "zh-tw", while "zh-sg" finds no such piece and gives "zh-cn".
  if (code == "zh" || code.starts_with("zh-")) {
    std::string_view rest(code);
    while (!rest.empty()) {
      const auto dash = rest.find('-');
      const std::string_view piece = rest.substr(0, dash);
      if (piece == "hant" || piece == "tw" || piece == "hk" || piece == "mo") return "zh-tw";
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    return "zh-cn";
  }
  // Other tags fall back to their language part: "pt_BR" has become "pt-br", which is not listed,
  // and gives "pt". "nl-nl" gives none.
  const std::string language = code.substr(0, code.find('-'));
  if (language.size() == 2 && is_supported(language)) return language;
  return std::nullopt;
}

std::optional<std::string> locale_from_environment(const std::function<const char*(const char*)>& get_variable) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = get_variable(name);
    if (value == nullptr || *value == '\0') continue;
    std::string locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    // "C" ends the search instead of moving on to the next variable: LC_ALL=C with LANG=de_DE
    // gives none. A value such as "de_DE.UTF-8" arrives here as "de_DE".
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    return locale;
  }
  return std::nullopt;
}

std::string resolve_native_strings_language(const platform::RegistryValues& registry,
                                            const std::optional<std::string>& locale) {
  if (auto stored = stored_language(registry)) return *stored;
  if (locale) {
    if (auto mapped = select_native_strings_locale(*locale)) return *mapped;
  }
  return std::string(kFallbackLanguage);
}

NativeStringTable parse_native_string_table(std::string_view document) {
  auto parsed = base::json::parse(document);
  if (!parsed || !parsed->is_object()) return {};
  NativeStringTable table;
  for (const auto& [language, texts] : parsed->items()) {
    // One wrong entry discards the whole table, not just its language, and lookups then return
    // their keys.
    if (!texts.is_object()) return {};
    auto& entries = table[language];
    for (const auto& [key, text] : texts.items()) {
      if (!text.is_string()) return {};
      entries.emplace(key, text.get<std::string>());
    }
  }
  return table;
}

std::string lookup_native_text(const NativeStringTable& table, std::string_view language, std::string_view key) {
  for (const std::string_view candidate : {language, kFallbackLanguage}) {
    const auto texts = table.find(candidate);
    if (texts == table.end()) continue;
    const auto text = texts->second.find(std::string(key));
    if (text != texts->second.end() && !base::unicode::trim_white_space(text->second).empty()) return text->second;
  }
  return std::string(key);
}

const std::string& native_strings_language() {
  // The static's initializer runs once even when threads race, so the file and the variables are
  // read a single time.
  static const std::string language = [] {
    platform::RegistryValues registry;
    if (auto file = platform::app_registry_path(platform::Paths::from_process())) {
      registry = platform::read_registry(*file);
    }
    return resolve_native_strings_language(registry, locale_from_environment([](const char* name) {
                                             return static_cast<const char*>(std::getenv(name));
                                           }));
  }();
  return language;
}

const NativeStringTable& native_string_table() {
  static const NativeStringTable table = parse_native_string_table(native_strings_document());
  return table;
}

std::string native_text(std::string_view key) {
  return lookup_native_text(native_string_table(), native_strings_language(), key);
}

}  // namespace kivo::app
