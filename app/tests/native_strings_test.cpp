// Native dialog texts: the embedded table, the language mapping, the order of the language
// sources, and the fallbacks of a lookup.
#include "app/base/native_strings/native_strings.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kivo-base/unicode.h"

namespace kivo::app::native_strings_test {
namespace {

// Matching ignores case and surrounding white space, takes - and _ alike as separators, and
// compares the whole language part, so "EN" gives en while "english" and "zhx" give nothing.
TEST(NativeStringsLocaleTest, TextsMapToSupportedCodes) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  // For Chinese the script or region picks the variant: Hant, TW, HK and MO give zh-tw, while bare
  // zh, SG and Hans give zh-cn. The script outweighs the region, so zh-Hant-CN is zh-tw despite
  // its CN.
  const Case cases[] = {
      {"de-DE", "de"},     {"de_AT", "de"},         {"pt-BR", "pt"},       {"zh-Hant", "zh-tw"},
      {"zh-HK", "zh-tw"},  {"zh_TW", "zh-tw"},      {"zh-Hant-CN", "zh-tw"}, {"ZH_hk", "zh-tw"},
      {"zh-MO", "zh-tw"},  {"zh", "zh-cn"},         {"zh-SG", "zh-cn"},    {"zh-Hans-CN", "zh-cn"},
      {"zh-cn", "zh-cn"},  {" \u3000ja-JP\t", "ja"}, {"EN", "en"},          {"nl-NL", std::nullopt},
      {"e", std::nullopt}, {"english", std::nullopt}, {"", std::nullopt},   {"   ", std::nullopt},
      {"zhx", std::nullopt}, {"-de", std::nullopt}, {"tr_TR", "tr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(select_native_strings_locale(c.text), c.code);
  }
}

// LC_ALL goes before LC_MESSAGES, and that before LANG. The encoding and the @ modifier are cut
// off, so "de_DE.UTF-8@euro" becomes "de_DE".
TEST(NativeStringsLocaleTest, LocaleFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<std::string> locale;
  };
  // An empty variable counts as unset and the search goes on, but C or POSIX ends it: with
  // LC_ALL=C a LANG of de_DE is not consulted and there is no locale.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt_BR"},
      {{{"LANG", "de_DE.UTF-8@euro"}}, "de_DE"},
      {{{"LANG", "sr_RS@latin"}}, "sr_RS"},
      {{{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "fr_FR"},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, "ja_JP"},
      {{{"LC_ALL", ""}, {"LANG", "ko_KR.UTF-8"}}, "ko_KR"},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.variables));
    // The lookup is passed in, so the process environment stays untouched. It returns nullptr for
    // an unset name, as getenv does, and otherwise a pointer into the case's own map, which
    // outlives the call.
    EXPECT_EQ(locale_from_environment([&](const char* name) -> const char* {
                const auto found = c.variables.find(name);
                return found == c.variables.end() ? nullptr : found->second.c_str();
              }),
              c.locale);
  }
}

TEST(NativeStringsLocaleTest, StoredLanguageThenLocaleThenEnglish) {
  using platform::RegistryValue;
  using platform::RegistryValues;
  auto stored = [](RegistryValue value) { return RegistryValues{{"UiLanguage", std::move(value)}}; };
  struct Case {
    const char* name;
    RegistryValues registry;
    std::optional<std::string> locale;
    std::string language;
  };
  // The NUL case gives its length of 4, since a plain literal would end at the first NUL and hide
  // the padding. The byte FF cannot occur in UTF-8, and that value is dropped whole rather than
  // cut back to "de", so the locale it_IT decides.
  const Case cases[] = {
      {"stored zh-TW", stored({std::string("zh-TW")}), "de_DE", "zh-tw"},
      {"stored ZH_hk", stored({std::string("ZH_hk")}), std::nullopt, "zh-tw"},
      {"stored xx falls to the locale", stored({std::string("xx")}), "fr_FR", "fr"},
      {"stored number ignored", stored({std::uint32_t{7}}), "ko_KR", "ko"},
      {"stored 64-bit number ignored", stored({std::uint64_t{7}}), std::nullopt, "en"},
      {"trailing NULs dropped", stored({std::string("ru\0\0", 4)}), "de_DE", "ru"},
      {"invalid UTF-8 counts as absent", stored({std::string("de\xFF")}), "it_IT", "it"},
      {"no value, locale pt-BR", {}, "pt-BR", "pt"},
      {"no value, locale ca-ES", {}, "ca-ES", "en"},
      {"nothing", {}, std::nullopt, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_native_strings_language(c.registry, c.locale), c.language);
  }
}

TEST(NativeStringTableTest, EmbeddedTableHoldsEveryKeyInEveryLanguage) {
  const NativeStringTable& table = native_string_table();
  const std::set<std::string> languages = {"de", "en", "es", "fr", "it", "ja", "ko",
                                           "pl", "pt", "ru", "tr", "zh-cn", "zh-tw"};
  std::set<std::string> found;
  for (const auto& [language, texts] : table) found.insert(language);
  // Comparing whole sets catches a missing language as well as an extra one.
  EXPECT_EQ(found, languages);
  const auto& english = table.at("en");
  ASSERT_EQ(english.size(), 24u);
  for (const auto& [language, texts] : table) {
    SCOPED_TRACE(language);
    // Equal counts plus the check that English has each key prove that the key sets are the same.
    // A new text therefore has to be added to all languages, and the 24 raised here and above.
    ASSERT_EQ(texts.size(), 24u);
    for (const auto& [key, text] : texts) {
      EXPECT_TRUE(english.contains(key)) << key;
      EXPECT_FALSE(base::unicode::trim_white_space(text).empty()) << key;
    }
    // The title is the same in each language, which NativeTextUsesTheProcessLanguage relies on.
    EXPECT_EQ(texts.at("windowTitle"), "Kivo Daze");
  }
  EXPECT_EQ(english.at("webviewProblemTitle"), "Kivo couldn\u2019t open its window");
  EXPECT_EQ(english.at("webviewMissingBody"),
            "Kivo needs WebKitGTK to show its window, and it isn\u2019t working on this computer. Reinstall WebKitGTK, "
            "then open Kivo again.");
  EXPECT_EQ(english.at("webviewFailedBody"),
            "Kivo couldn\u2019t start its window. Reinstalling WebKitGTK usually fixes this. You can also try safe mode, "
            "which uses simpler graphics.");
  // The key says WebView2 but the text names WebKitGTK; callers look texts up by the key.
  EXPECT_EQ(english.at("repairWebView2"), "Repair WebKitGTK");
  EXPECT_EQ(english.at("repairWebView2Note"), "Shows how to reinstall WebKitGTK");
  EXPECT_EQ(english.at("hungBody"), "Kivo is already running but isn\u2019t responding. End it and start Kivo again?");
  EXPECT_EQ(english.at("restartSafeMode"), "Restart in safe mode");
}

TEST(NativeStringTableTest, LookupFallsBackToEnglishThenToTheKey) {
  const NativeStringTable table = parse_native_string_table(
      R"({"en":{"cancel":"Cancel","reload":"Reload"},"de":{"cancel":"Abbrechen","reload":" \u3000 "}})");
  struct Case {
    std::string_view language;
    std::string_view key;
    std::string text;
  };
  const Case cases[] = {
      {"de", "cancel", "Abbrechen"},
      {"de", "reload", "Reload"},    // blank in German
      {"fr", "cancel", "Cancel"},    // no such language
      {"de", "unknownKey", "unknownKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + "/" + std::string(c.key));
    EXPECT_EQ(lookup_native_text(table, c.language, c.key), c.text);
  }
  // Trimming only decides whether a text is blank; the text returned keeps its blanks.
  const NativeStringTable untrimmed = parse_native_string_table(R"({"en":{"cancel":" Cancel "}})");
  EXPECT_EQ(lookup_native_text(untrimmed, "en", "cancel"), " Cancel ");
}

TEST(NativeStringTableTest, DocumentThatDoesNotParseGivesAnEmptyTable) {
  // One bad part rejects the whole document: text after the closing brace, a number as a text, a
  // string in place of a language's object, or an array at the root.
  const char* documents[] = {
      "", "{", R"({"en":{"cancel":"Cancel"}} x)", R"({"en":{"cancel":1}})", R"({"en":"Cancel"})", "[]",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    const auto table = parse_native_string_table(document);
    EXPECT_TRUE(table.empty());
    // With no table left, a dialog still gets the key itself as its text.
    EXPECT_EQ(lookup_native_text(table, "en", "cancel"), "cancel");
  }
  // White space after the document is allowed. The newline sits in an ordinary literal because a
  // raw one would keep \n as two characters.
  EXPECT_FALSE(parse_native_string_table(R"({"en":{"cancel":"Cancel"}}  )" "\n").empty());
}

TEST(NativeStringTableTest, NativeTextUsesTheProcessLanguage) {
  // The language depends on the machine running the test, so it is only required to map to itself,
  // which holds for a supported code.
  const std::string& language = native_strings_language();
  EXPECT_EQ(select_native_strings_locale(language), language);
  EXPECT_EQ(native_text("windowTitle"), "Kivo Daze");
  EXPECT_EQ(native_text("noSuchKey"), "noSuchKey");
}

}  // namespace
}  // namespace kivo::app::native_strings_test
