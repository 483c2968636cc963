// The "gpu-environment" watcher of gpu_enumeration.h: udev device events and logind's resume.
#include <libudev.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <memory>
#include <stop_token>

#include "app/inference/gpu/gpu_enumeration.h"
#include "kivo-base/log.h"

namespace kivo::app {

namespace {

constexpr std::string_view kLogTarget = "app.gpu_environment";

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};

struct GlibDeleter {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};

gboolean on_udev_event(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto* monitor = static_cast<udev_monitor*>(data);
  // Every event of the watched subsystems counts; the device itself is not looked at.
  while (udev_device* device = udev_monitor_receive_device(monitor)) {
    udev_device_unref(device);
    bump_gpu_environment_generation();
  }
  return G_SOURCE_CONTINUE;
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer) {
  gboolean going_to_sleep = TRUE;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &going_to_sleep);
  if (!going_to_sleep) bump_gpu_environment_generation();
}

}  // namespace

void run_gpu_environment_watcher(std::stop_token stop) {
  const auto log = base::logger(kLogTarget);
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  std::unique_ptr<udev_monitor, UdevDeleter> monitor(
      context ? udev_monitor_new_from_netlink(context.get(), "udev") : nullptr);
  if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "drm", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "power_supply", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor.get()) < 0) {
    log->warn("GPU change notifications unavailable; timed cache expiry remains active: {}",
              "the udev monitor could not be opened");
    return;
  }

  std::unique_ptr<GMainContext, GlibDeleter> main_context(g_main_context_new());
  g_main_context_push_thread_default(main_context.get());
  {
    std::unique_ptr<GSource, GlibDeleter> udev_source(g_unix_fd_source_new(udev_monitor_get_fd(monitor.get()), G_IO_IN));
    g_source_set_callback(udev_source.get(), G_SOURCE_FUNC(on_udev_event), monitor.get(), nullptr);
    g_source_attach(udev_source.get(), main_context.get());

    // logind is optional: without a system bus the udev events alone count.
    std::unique_ptr<GDBusConnection, GlibDeleter> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    guint subscription = 0;
    if (bus) {
      subscription = g_dbus_connection_signal_subscribe(
          bus.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
          "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, nullptr, nullptr);
    }

    // A wake-up is remembered by the context, so a stop that comes before the first wait still ends it.
    std::stop_callback wake(stop, [&main_context] { g_main_context_wakeup(main_context.get()); });
    while (!stop.stop_requested()) g_main_context_iteration(main_context.get(), TRUE);
    if (bus && subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  }
  g_main_context_pop_thread_default(main_context.get());
}

}  // namespace kivo::app
