// Combination texts and their hotkeys.
#include "platform/shortcuts.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kivo::platform::shortcuts_test {
namespace {

using shortcuts::Hotkey;
using shortcuts::parse_hotkey;

TEST(ParseHotkey, CombinationTexts) {
  struct Case {
    const char* text;
    bool parses;
    std::uint32_t modifiers;
  };
  const Case cases[] = {
      {"Ctrl+Shift+K", true, shortcuts::kModifierControl | shortcuts::kModifierShift},
      {"  control + shift + k ", true, shortcuts::kModifierControl | shortcuts::kModifierShift},
      {"ALT+F5", true, shortcuts::kModifierAlt},
      {"Meta+space", true, shortcuts::kModifierSuper},
      {"Super+1", true, shortcuts::kModifierSuper},
      {"Ctrl++", true, shortcuts::kModifierControl},
      {"F12", true, 0},
      {"", false, 0},
      {"Ctrl+", false, 0},
      {"Ctrl+Shift", false, 0},
      {"Ctrl+K+L", false, 0},
      {"Hyper+K", false, 0},
      {"Ctrl+NoSuchKey", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Hotkey> hotkey = parse_hotkey(c.text);
    ASSERT_EQ(hotkey.has_value(), c.parses);
    if (hotkey) {
      EXPECT_EQ(hotkey->modifiers, c.modifiers);
    }
  }
}

TEST(ParseHotkey, SpellingsOfOneHotkeyShareTheId) {
  const auto a = parse_hotkey("Ctrl+Shift+K");
  const auto b = parse_hotkey("shift+control+k");
  const auto c = parse_hotkey("Ctrl+K");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->id, c->id);
}

}  // namespace
}  // namespace kivo::platform::shortcuts_test
