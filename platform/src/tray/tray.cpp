#include "platform/tray.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/webview.h"

namespace kivo::platform::tray {
namespace {

constexpr int kIconSide = 32;

bool status_notifier_watcher_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool xembed_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

// Writes the icon as "<dir>/<id>.png"; none when it cannot.
std::optional<std::filesystem::path> write_icon(const TrayOptions& options) {
  if (options.icon_rgba.size() != kIconSide * kIconSide * 4 || !options.icon_dir) return std::nullopt;
  std::error_code ignored;
  std::filesystem::create_directories(*options.icon_dir, ignored);
  const auto file = *options.icon_dir / (options.id + ".png");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(options.icon_rgba.data()),
                                               GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4,
                                               nullptr, nullptr);
  if (pixbuf == nullptr) return std::nullopt;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    g_clear_error(&error);
    return std::nullopt;
  }
  return file;
}

}  // namespace

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;  // separators with an empty id
  std::function<void(std::string_view)> on_item;
  mutable std::mutex labels_lock;
  std::vector<std::string> labels;

  struct Activation {
    Impl* impl;
    std::string id;
  };
};

bool tray_host_available() { return status_notifier_watcher_running() || xembed_tray_running(); }

base::Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  if (!tray_host_available()) return base::fail("no StatusNotifier host or XEmbed tray is running");
  auto impl = std::make_unique<Impl>();
  impl->on_item = std::move(options.on_item);
  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  for (const auto& entry : options.menu) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    if (item == nullptr) return base::fail(fmt::format("could not build the tray menu item {}", entry.id));
    if (!entry.separator) {
      auto* activation = new Impl::Activation{impl.get(), entry.id};
      g_signal_connect_data(
          item, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* activation = static_cast<Impl::Activation*>(data);
            if (activation->impl->on_item) activation->impl->on_item(activation->id);
          }),
          activation, [](gpointer data, GClosure*) { delete static_cast<Impl::Activation*>(data); },
          GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    gtk_widget_show(item);
    impl->items.emplace_back(entry.separator ? std::string() : entry.id, item);
    impl->labels.push_back(entry.separator ? std::string() : entry.label);
  }
  const auto icon = write_icon(options);
  impl->indicator = app_indicator_new(options.id.c_str(), icon ? icon->c_str() : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl->indicator == nullptr) return base::fail("could not create the tray indicator");
  app_indicator_set_title(impl->indicator, options.title.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->menu != nullptr) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

base::Result<void> Tray::set_label(std::string_view id, std::string label) {
  std::size_t index = impl_->items.size();
  for (std::size_t i = 0; i < impl_->items.size(); ++i) {
    if (!id.empty() && impl_->items[i].first == id) index = i;
  }
  if (index == impl_->items.size()) return base::fail(fmt::format("no tray menu item {}", id));
  GtkWidget* item = impl_->items[index].second;
  webview::run_on_main([item, &label] { gtk_menu_item_set_label(GTK_MENU_ITEM(item), label.c_str()); },
                       webview::MainWait::kUntilDone);
  std::lock_guard guard(impl_->labels_lock);
  impl_->labels[index] = std::move(label);
  return {};
}

std::vector<std::string> Tray::labels() const {
  std::lock_guard guard(impl_->labels_lock);
  return impl_->labels;
}

}  // namespace kivo::platform::tray
