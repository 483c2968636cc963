/*
 * Turns key combination text such as "Ctrl+Shift+K" into a Hotkey and grabs it across the X11
 * desktop, telling one handler of presses and releases by the hotkey's id. Presses come through
 * keybinder's callback, releases through a GDK filter on the root window that compares raw key
 * codes. The public register and unregister calls hop to the GTK main thread and wait there for
 * the result. The table of bound hotkeys is shared under a mutex, which is let go before the
 * handler or keybinder's unbind is called.
 */
#include "platform/shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webview.h"

namespace kivo::platform::shortcuts {
namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matching ignores case, so "CTRL" and "Ctrl" give the same bit. An empty result tells
// parse_hotkey that the part has to be the key, not that the text is bad.
std::optional<std::uint32_t> modifier_bit(std::string_view part) {
  const std::string name = ascii_lower(part);
  if (name == "ctrl" || name == "control") return kModifierControl;
  if (name == "shift") return kModifierShift;
  if (name == "alt") return kModifierAlt;
  if (name == "super" || name == "meta") return kModifierSuper;
  return std::nullopt;
}

// The GDK name of a key the window records by its physical key code ("ArrowUp", "Numpad1",
// "Space"); other names are taken as they are.
std::string_view gdk_key_name(std::string_view code) {
  // The lookup is case-sensitive: "Space" is mapped, while "space" misses and passes through,
  // being a GDK name already. On a miss the caller's own view is returned, so its text has to
  // outlive the result.
  static const std::map<std::string_view, std::string_view> kNames = {
      {"Space", "space"},          {"Enter", "Return"},         {"Backspace", "BackSpace"},
      {"ArrowUp", "Up"},           {"ArrowDown", "Down"},       {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},     {"PageUp", "Page_Up"},       {"PageDown", "Page_Down"},
      {"CapsLock", "Caps_Lock"},   {"ScrollLock", "Scroll_Lock"}, {"NumLock", "Num_Lock"},
      {"PrintScreen", "Print"},    {"ContextMenu", "Menu"},     {"Backquote", "grave"},
      {"Minus", "minus"},          {"Equal", "equal"},          {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Backslash", "backslash"}, {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},     {"Comma", "comma"},          {"Period", "period"},
      {"Slash", "slash"},          {"IntlBackslash", "less"},   {"NumpadAdd", "KP_Add"},
      {"NumpadSubtract", "KP_Subtract"}, {"NumpadMultiply", "KP_Multiply"},
      {"NumpadDivide", "KP_Divide"}, {"NumpadDecimal", "KP_Decimal"}, {"NumpadEnter", "KP_Enter"},
      {"NumpadEqual", "KP_Equal"}, {"Numpad0", "KP_0"},         {"Numpad1", "KP_1"},
      {"Numpad2", "KP_2"},         {"Numpad3", "KP_3"},         {"Numpad4", "KP_4"},
      {"Numpad5", "KP_5"},         {"Numpad6", "KP_6"},         {"Numpad7", "KP_7"},
      {"Numpad8", "KP_8"},         {"Numpad9", "KP_9"},
  };
  const auto found = kNames.find(code);
  return found == kNames.end() ? code : found->second;
}

// The lower-case key value of a single character, a key code the window records or a GDK key
// name.
std::optional<std::uint32_t> key_value(std::string_view part) {
  guint keyval = GDK_KEY_VoidSymbol;
  const gchar* end = nullptr;
  const std::string text(gdk_key_name(part));
  // A single character, counted in UTF-8 code points and not bytes, is converted by its code;
  // anything longer is looked up as a name. "K" becomes 0x4B here and 0x6B after lower-casing,
  // while "Enter" goes as "Return" through the name table.
  if (g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), &end) && g_utf8_strlen(text.c_str(), -1) == 1) {
    keyval = gdk_unicode_to_keyval(g_utf8_get_char(text.c_str()));
  } else {
    keyval = gdk_keyval_from_name(text.c_str());
  }
  // GDK marks a character without a key symbol of its own by setting bit 0x01000000 on its code
  // point. Those are refused along with unknown names.
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0 || (keyval & 0x01000000u) != 0) return std::nullopt;
  // Lower-casing makes "k" and "K" one hotkey with one id; Shift counts only as a modifier.
  return gdk_keyval_to_lower(keyval);
}

// FNV-1a over the modifier bits and the key value, little-endian: stable across runs and builds.
std::uint32_t hotkey_id(std::uint32_t modifiers, std::uint32_t keyval) {
  std::uint32_t hash = 2166136261u;
  for (std::uint32_t word : {modifiers, keyval}) {
    // The lowest byte goes in first whatever the machine's byte order: the key value 0x6B is fed
    // as 6B, 00, 00, 00. Changing this order or that of the two words changes every id.
    for (int byte = 0; byte < 4; ++byte) {
      hash ^= (word >> (8 * byte)) & 0xFFu;
      hash *= 16777619u;
    }
  }
  return hash;
}

// keybinder's accelerator text for the hotkey ("<Control><Shift>k").
std::string accelerator(const Hotkey& hotkey) {
  std::string text;
  if ((hotkey.modifiers & kModifierControl) != 0) text += "<Control>";
  if ((hotkey.modifiers & kModifierShift) != 0) text += "<Shift>";
  if ((hotkey.modifiers & kModifierAlt) != 0) text += "<Alt>";
  if ((hotkey.modifiers & kModifierSuper) != 0) text += "<Super>";
  const gchar* name = gdk_keyval_name(hotkey.keyval);
  return text + (name != nullptr ? name : "");
}

class X11ShortcutFacility final : public ShortcutFacility {
 public:
  explicit X11ShortcutFacility(ShortcutHandler handler) : handler_(std::move(handler)) {
    GdkDisplay* display = gdk_display_get_default();
    xdisplay_ = GDK_DISPLAY_XDISPLAY(display);
    // With detectable auto-repeat the X server sends repeated presses for a held key but a single
    // release at the end. Without it each repeat would bring its own release, and the filter would
    // report the key as let go while it is still down.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(xdisplay_, True, &supported);
    root_ = gdk_get_default_root_window();
    gdk_window_add_filter(root_, &X11ShortcutFacility::filter, this);
  }
  ~X11ShortcutFacility() override {
    // GDK finds the filter by function and data together, so both must equal those given in the
    // constructor. It goes first, so no release reaches a half-destroyed object.
    gdk_window_remove_filter(root_, &X11ShortcutFacility::filter, this);
    // The hotkeys are copied out because unbind_on_main takes the same non-recursive mutex and
    // erases from the map being walked. It is called directly here, without a hop, so the facility
    // has to be destroyed on the main thread.
    std::vector<Hotkey> left;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [id, bound] : bound_) left.push_back(bound.hotkey);
    }
    for (const Hotkey& hotkey : left) unbind_on_main(hotkey);
  }

  bool register_hotkey(const Hotkey& hotkey) override {
    bool done = false;
    // Capturing by reference works only because kUntilDone keeps this frame alive until the work
    // has run.
    webview::run_on_main([&] { done = bind_on_main(hotkey); }, webview::MainWait::kUntilDone);
    return done;
  }
  bool unregister_hotkey(const Hotkey& hotkey) override {
    bool done = false;
    webview::run_on_main([&] { done = unbind_on_main(hotkey); }, webview::MainWait::kUntilDone);
    return done;
  }

 private:
  struct Bound {
    Hotkey hotkey;
    std::string accelerator;
    KeyCode keycode = 0;
  };
  // The data of one keybinder binding: it lets the static callback find its facility and the id to
  // report.
  struct Target {
    X11ShortcutFacility* facility;
    std::uint32_t id;
  };

  static void on_press(const char*, void* data) {
    const auto* target = static_cast<const Target*>(data);
    target->facility->handler_(target->id, KeyState::kPressed);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11ShortcutFacility*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    // Only the key code is compared, not the modifiers, so letting go of Ctrl before K still
    // reports the release. Hotkeys that share a key are all reported, pressed or not.
    if (event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    std::vector<std::uint32_t> released;
    {
      const std::lock_guard lock(self->mutex_);
      for (const auto& [id, bound] : self->bound_) {
        if (bound.keycode == event->xkey.keycode) released.push_back(id);
      }
    }
    // The handler runs with the mutex free, since it may register or unregister a hotkey, which
    // locks it again on this same thread. The event is passed on in any case.
    for (std::uint32_t id : released) self->handler_(id, KeyState::kReleased);
    return GDK_FILTER_CONTINUE;
  }

  bool bind_on_main(const Hotkey& hotkey) {
    // The key code is looked up once, at binding, because release events carry key codes and not
    // key values.
    Bound bound{hotkey, accelerator(hotkey), XKeysymToKeycode(xdisplay_, hotkey.keyval)};
    auto* target = new Target{this, hotkey.id};
    // With cooked accelerators off, keybinder expects the unshifted key plus an explicit Shift,
    // which is the form accelerator() writes: "<Shift>1" and not "exclam". It must be set before
    // the bind below.
    keybinder_set_use_cooked_accelerators(FALSE);
    // keybinder frees the target through the notify once bound; a refused grab leaves it to us.
    if (!keybinder_bind_full(bound.accelerator.c_str(), &X11ShortcutFacility::on_press, target,
                             [](gpointer data) { delete static_cast<Target*>(data); })) {
      delete target;
      return false;
    }
    const std::lock_guard lock(mutex_);
    bound_[hotkey.id] = std::move(bound);
    return true;
  }
  bool unbind_on_main(const Hotkey& hotkey) {
    std::string text;
    {
      const std::lock_guard lock(mutex_);
      const auto found = bound_.find(hotkey.id);
      // An id that is not bound counts as success, so unregistering twice does no harm.
      if (found == bound_.end()) return true;
      // The text is copied before the erase destroys the entry that holds it.
      text = found->second.accelerator;
      bound_.erase(found);
    }
    keybinder_unbind_all(text.c_str());
    return true;
  }

  ShortcutHandler handler_;
  Display* xdisplay_ = nullptr;
  GdkWindow* root_ = nullptr;
  std::mutex mutex_;  // the filter reads bound_ on the main thread; callers only through it
  std::map<std::uint32_t, Bound> bound_;
};

}  // namespace

std::optional<Hotkey> parse_hotkey(std::string_view combination) {
  std::string_view rest = trim(combination);
  if (rest.empty()) return std::nullopt;
  std::uint32_t modifiers = 0;
  std::optional<std::uint32_t> key;
  for (;;) {
    // A "+" at the start of a part is the key itself ("Ctrl++").
    const std::size_t plus = rest.size() > 1 ? rest.find('+', 1) : std::string_view::npos;
    std::string_view part = plus == std::string_view::npos ? rest : rest.substr(0, plus);
    const std::string_view name = trim(part);
    if (name.empty()) return std::nullopt;
    if (auto bit = modifier_bit(name)) {
      modifiers |= *bit;
    } else {
      // Modifiers may repeat and stand in any place, but a second key refuses the whole text;
      // modifiers alone fail after the loop.
      if (key) return std::nullopt;
      key = key_value(name);
      if (!key) return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  if (!key) return std::nullopt;
  return Hotkey{modifiers, *key, hotkey_id(modifiers, *key)};
}

std::unique_ptr<ShortcutFacility> make_x11_shortcut_facility(ShortcutHandler handler) {
  GdkDisplay* display = gdk_display_get_default();
  // The facility's constructor uses the X display unchecked, so this test has to come first. On a
  // Wayland display the caller gets null.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  keybinder_init();
  if (!keybinder_supported()) return nullptr;
  return std::make_unique<X11ShortcutFacility>(std::move(handler));
}

}  // namespace kivo::platform::shortcuts
