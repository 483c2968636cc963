#pragma once
// System-wide keyboard shortcuts on X11: key grabs on the root window that report presses and
// releases of each registered hotkey to one handler.
//
//   auto hotkey = parse_hotkey("Ctrl+Shift+K");            // modifiers, key, a stable 32-bit id
//   auto facility = make_x11_shortcut_facility([](std::uint32_t id, KeyState state) { ... });
//   if (facility && facility->register_hotkey(*hotkey)) { ... }  // none: not X11, or no grabs
//
// Combinations are "+"-joined modifier names (Ctrl or Control, Shift, Alt, Super or Meta; any
// case) and one key: a single character or a GDK key name ("F5", "space", "Return"), with white
// space around the whole text and around each part ignored. Equal modifiers and equal lower-case
// key values give equal ids, whatever the spelling ("ctrl+k" and "Control + K" are one hotkey).
//
// Presses come from keybinder 0.3 in raw mode (in its default mode a Shift combination never
// reaches the handler), which grabs each hotkey on the root window with every lock-key variant.
// Releases come from a GDK filter on the root window and are matched by key code alone, since
// the modifiers are often released before the key. Detectable auto-repeat is switched on, so a
// held key repeats presses without releases in between.
//
// Threads: the handler runs on the GTK main thread. `register_hotkey` and `unregister_hotkey` may
// be called from any thread: they run on the main thread (`webview::run_on_main`) and wait for it,
// so a caller must not hold anything the main thread may wait for. The facility is made, and
// dropped, on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform::shortcuts {

enum class KeyState : std::uint8_t { kPressed, kReleased };

inline constexpr std::uint32_t kModifierControl = 1;
inline constexpr std::uint32_t kModifierShift = 2;
inline constexpr std::uint32_t kModifierAlt = 4;
inline constexpr std::uint32_t kModifierSuper = 8;

struct Hotkey {
  std::uint32_t modifiers = 0;  // kModifier* bits
  std::uint32_t keyval = 0;     // the GDK key value, lower case
  std::uint32_t id = 0;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// None for an empty part, an unknown modifier or key name, more than one key, or no key.
std::optional<Hotkey> parse_hotkey(std::string_view combination);

using ShortcutHandler = std::function<void(std::uint32_t id, KeyState state)>;

class ShortcutFacility {
 public:
  virtual ~ShortcutFacility() = default;
  // False when the system refuses the grab (another client holds it) or the main thread cannot run it.
  virtual bool register_hotkey(const Hotkey& hotkey) = 0;
  virtual bool unregister_hotkey(const Hotkey& hotkey) = 0;
};

// The X11 facility on the default display; none when the display is not X11 or keybinder cannot
// grab there. Main thread only.
std::unique_ptr<ShortcutFacility> make_x11_shortcut_facility(ShortcutHandler handler);

}  // namespace kivo::platform::shortcuts
