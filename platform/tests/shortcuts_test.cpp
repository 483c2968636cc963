// Combination texts and their hotkeys.
#include "platform/shortcuts.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kivo::platform::shortcuts_test {
namespace {

using shortcuts::Hotkey;
using shortcuts::parse_hotkey;

// Upper and lower case, and spaces around the parts, make no difference. A text needs exactly one
// key, so modifiers alone or two keys are refused, while a key without modifiers is accepted.
TEST(ParseHotkey, CombinationTexts) {
  struct Case {
    const char* text;
    bool parses;
    std::uint32_t modifiers;
  };
  // In "Ctrl++" the second plus is the key itself; "Ctrl+" ends after the separator and has no
  // key. For refused texts the modifiers column is not read.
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
  // The other order, the lower case and the longer name of the modifier all lead to the same id.
  const auto b = parse_hotkey("shift+control+k");
  const auto c = parse_hotkey("Ctrl+K");
  // All three must have parsed before they are read through the pointers below.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->id, c->id);
}

// The window records keys by their physical key codes; each names the key GDK names otherwise.
TEST(ParseHotkey, TheWindowsKeyCodesNameTheirKeys) {
  struct Case {
    const char* recorded;
    const char* gdk;
  };
  // Some pairs differ in their names, such as ArrowUp and Up, others only in case, such as
  // Backspace and BackSpace.
  const Case cases[] = {
      {"Ctrl+Space", "Ctrl+space"},          {"Ctrl+Shift+ArrowUp", "Ctrl+Shift+Up"},
      {"Alt+ArrowLeft", "Alt+Left"},         {"Ctrl+Numpad1", "Ctrl+KP_1"},
      {"Ctrl+NumpadAdd", "Ctrl+KP_Add"},     {"Shift+PageDown", "Shift+Page_Down"},
      {"Ctrl+Enter", "Ctrl+Return"},         {"Ctrl+Backquote", "Ctrl+grave"},
      {"Ctrl+Slash", "Ctrl+slash"},          {"Alt+Backspace", "Alt+BackSpace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    const auto recorded = parse_hotkey(c.recorded);
    const auto named = parse_hotkey(c.gdk);
    ASSERT_TRUE(recorded.has_value());
    ASSERT_TRUE(named.has_value());
    // Compares the whole hotkey, not just its id.
    EXPECT_EQ(*recorded, *named);
  }
  // The pairs above only show that two spellings agree. This ties one of them to a fixed key
  // value.
  EXPECT_EQ(parse_hotkey("Ctrl+Shift+ArrowUp")->keyval, 0xff52u);  // the Up key's X key symbol
}

}  // namespace
}  // namespace kivo::platform::shortcuts_test
