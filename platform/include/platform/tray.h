#pragma once
// The tray icon and its menu, over libayatana-appindicator3: the icon is a StatusNotifierItem on
// the session bus, shown by the desktop's StatusNotifier host, or Ayatana's XEmbed fallback when
// only an XEmbed tray runs. Ayatana has no tooltip: the title stands in for it. The host opens
// the menu on a click; no click on the icon itself reaches the program.
//
//   kivo::platform::tray::TrayOptions options{.id = "kivo-daze", .title = "Kivo Daze", ...};
//   auto tray = kivo::platform::tray::Tray::create(std::move(options));   // main thread
//   if (!tray) log(tray.error().text());      // "no StatusNotifier host or XEmbed tray is running"
//   (*tray)->set_label("kivo-tray-open", "Öffnen");                       // any thread
//
// While a StatusNotifier watcher runs, an item it has not confirmed 5 s after it was built is built
// again (Ayatana's constructor can lose its registration on a busy machine), then after 10, 20, 40
// and every 60 s until the watcher confirms one.
//
// Threads: create and the item callbacks on the main thread (GTK's); set_label from any thread
// (it runs on the main thread and waits there).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/error.h"

namespace kivo::platform::tray {

// One line of the menu: an item with its id and label, or a separator (empty id).
struct MenuEntry {
  std::string id;
  std::string label;
  bool separator = false;
};

struct TrayOptions {
  std::string id;     // the item's id on the bus ("kivo-daze")
  std::string title;  // what the host shows for the icon
  std::vector<MenuEntry> menu;
  // 32 × 32 RGBA row by row; written as a PNG file into `icon_dir` for the host. Empty: no icon.
  std::span<const std::byte> icon_rgba;
  std::optional<std::filesystem::path> icon_dir;
  // An item was chosen; its id.
  std::function<void(std::string_view id)> on_item;
};

// Whether something would show a tray icon now: a StatusNotifier host registered with
// org.kde.StatusNotifierWatcher on the session bus, or an XEmbed tray on the display.
bool tray_host_available();

class Tray {
 public:
  // Fails with "no StatusNotifier host or XEmbed tray is running" when nothing would show it,
  // or with GTK's failure. Main thread.
  static base::Result<std::unique_ptr<Tray>> create(TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Relabels the item `id`; fails with "no tray menu item <id>". Any thread.
  base::Result<void> set_label(std::string_view id, std::string label);
  // The labels of the menu in order (separators as empty texts). Any thread.
  std::vector<std::string> labels() const;
  // Sends what the item still owes the session bus, such as the answer to the menu click that
  // quit the program; before the process ends. Main thread.
  void flush_bus() const;

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::platform::tray
