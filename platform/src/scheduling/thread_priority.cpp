#include "platform/thread_priority.h"

#include <memory>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <gio/gio.h>

namespace kivo::platform {
namespace {

std::atomic<bool> g_priority_switch{true};

// rtkit hands real-time scheduling only to processes that bound their real-time CPU time; this is
// the bound desktop sound servers use. A thread that spins past it gets SIGXCPU.
constexpr rlim_t kRealtimeCpuBoundMicros = 200000;
constexpr gint kRtkitCallTimeoutMs = 2000;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Asks rtkit (the desktop's real-time broker on the system bus) to raise the calling thread.
bool make_thread_realtime_through_rtkit(int priority) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(
      g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error));
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  rlimit rttime{};
  if (::getrlimit(RLIMIT_RTTIME, &rttime) != 0) return false;
  if (rttime.rlim_max == RLIM_INFINITY || rttime.rlim_max > kRealtimeCpuBoundMicros) {
    const rlimit bounded{kRealtimeCpuBoundMicros, kRealtimeCpuBoundMicros};
    if (::setrlimit(RLIMIT_RTTIME, &bounded) != 0) return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1",
      "MakeThreadRealtime",
      g_variant_new("(tu)", static_cast<guint64>(::gettid()), static_cast<guint32>(priority)), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kRtkitCallTimeoutMs, nullptr, &error);
  (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

ProAudioPriority enable_pro_audio_priority() noexcept {
  ProAudioPriority guard;
  if (std::getenv("KIVO_DISABLE_AUDIO_THREAD_PRIORITY") != nullptr) return guard;
  if (!audio_thread_priority_switch()) return guard;
  // The system calls act on the calling thread (id 0). pthread_setschedparam would also do, but the
  // C library then copies the policy into every thread this one starts, reset on fork or not.
  const int previous = ::sched_getscheduler(0);
  if (previous < 0 || ::sched_getparam(0, &guard.previous_param) != 0) return guard;
  guard.previous_policy = previous;
  sched_param raised{};
  raised.sched_priority = kProAudioRealtimePriority;
  // Threads this one starts keep normal scheduling (reset on fork). Refused with EPERM where the
  // process may not use real-time scheduling: the thread stays as it was.
  guard.joined = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &raised) == 0;
  // Without the rlimit or capability, rtkit may still grant it; its refusal leaves the thread as it was.
  if (!guard.joined && errno == EPERM) guard.joined = make_thread_realtime_through_rtkit(kProAudioRealtimePriority);
  return guard;
}

void revert_pro_audio_priority(ProAudioPriority& guard) noexcept {
  if (guard.joined) (void)::sched_setscheduler(0, guard.previous_policy, &guard.previous_param);
  guard = ProAudioPriority{};
}

void set_audio_thread_priority_switch(bool on) noexcept { g_priority_switch.store(on, std::memory_order_relaxed); }

bool audio_thread_priority_switch() noexcept { return g_priority_switch.load(std::memory_order_relaxed); }

}  // namespace kivo::platform
