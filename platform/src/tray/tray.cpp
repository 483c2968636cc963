#include "platform/tray.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "platform/webview.h"

namespace kivo::platform::tray {
namespace {

constexpr int kIconSide = 32;
// How long a built item may go unconfirmed by the watcher before it is built again; doubled after
// every new build up to the last. A registration confirmed on an idle machine takes milliseconds.
constexpr guint kFirstRegistrationWaitS = 5;
constexpr guint kLongestRegistrationWaitS = 60;

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

bool status_notifier_watcher_running(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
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

// A StatusNotifier watcher on `bus`, or an XEmbed tray on the display.
bool host_running(GDBusConnection* bus) { return status_notifier_watcher_running(bus) || xembed_tray_running(); }

// Writes the icon as "<dir>/<id>.png"; none when it cannot.
std::optional<std::filesystem::path> write_icon(const TrayOptions& options) {
  if (options.icon_rgba.size() != kIconSide * kIconSide * 4 || !options.icon_dir) return std::nullopt;
  std::error_code ignored;
  base::create_own_folders(*options.icon_dir, ignored);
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

// Ayatana's constructor starts two requests at once: a watch of the watcher's bus name, and the
// session bus it keeps for the item. When the name's owner is known before the bus arrives (a busy
// machine runs the second request late), the indicator asks for the watcher's proxy on no
// connection, fails, and never registers the item until the watcher's owner changes. So the
// indicator is built again, as a fresh object, while a watcher runs and has not confirmed it.
struct Tray::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (registration_check != 0) g_source_remove(registration_check);
    release_indicator();
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (bus != nullptr) g_object_unref(bus);
  }

  void build_indicator() {
    is_registered = false;
    indicator = app_indicator_new(indicator_id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return;
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(&Impl::on_connection_changed), this);
    app_indicator_set_title(indicator, title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    registration_check = g_timeout_add_seconds(registration_wait_s, &Impl::on_registration_check, this);
  }

  void release_indicator() {
    if (indicator == nullptr) return;
    g_signal_handlers_disconnect_by_data(indicator, this);
    // The failed proxy request keeps a reference it never gives back: the dispose takes the item
    // and its menu off the bus whatever the count.
    g_object_run_dispose(G_OBJECT(indicator));
    g_object_unref(indicator);
    indicator = nullptr;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto& impl = *static_cast<Impl*>(data);
    if (connected == FALSE) return;
    impl.is_registered = true;
    if (impl.registration_check != 0) {
      g_source_remove(impl.registration_check);
      impl.registration_check = 0;
    }
  }

  static gboolean on_registration_check(gpointer data) {
    auto& impl = *static_cast<Impl*>(data);
    impl.registration_check = 0;
    // Without a watcher the indicator shows through the XEmbed tray, and registers by itself once
    // a watcher appears: its bus has arrived by then.
    if (impl.is_registered || !status_notifier_watcher_running(impl.bus)) return G_SOURCE_REMOVE;
    impl.release_indicator();
    impl.registration_wait_s = std::min(impl.registration_wait_s * 2, kLongestRegistrationWaitS);
    impl.build_indicator();
    return G_SOURCE_REMOVE;
  }

  // Held for the tray's life, so that the indicator's own asynchronous bus requests find the
  // connection made.
  GDBusConnection* bus = nullptr;
  AppIndicator* indicator = nullptr;
  std::string indicator_id;
  std::string icon_path;
  std::string title;
  bool is_registered = false;  // the watcher confirmed the current indicator
  guint registration_check = 0;
  guint registration_wait_s = kFirstRegistrationWaitS;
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

bool tray_host_available() {
  GDBusConnection* bus = session_bus();
  const bool available = host_running(bus);
  if (bus != nullptr) g_object_unref(bus);
  return available;
}

base::Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->bus = session_bus();
  if (!host_running(impl->bus)) {
    return base::fail("no StatusNotifier host or XEmbed tray is running");
  }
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
  impl->indicator_id = options.id;
  impl->icon_path = icon ? icon->string() : std::string();
  impl->title = options.title;
  impl->build_indicator();
  if (impl->indicator == nullptr) return base::fail("could not create the tray indicator");
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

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

void Tray::flush_bus() const {
  // The answer to a click is queued for the bus's writer thread while the click's handler
  // returns; a process that ends right after would take it along unsent.
  if (impl_->bus != nullptr) (void)g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

}  // namespace kivo::platform::tray
