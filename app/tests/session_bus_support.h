#pragma once
// A private D-Bus session bus for window tests, and helper programs run while the GTK main loop
// keeps turning (so this process can answer what they ask of it).
//
//   testing::BusProcess bus;
//   ASSERT_TRUE(testing::start_session_bus(bus));
//   const std::string reply = testing::gdbus_call(name, path, "org.freedesktop.DBus.Peer.Ping", {});

#include <glib.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/context/tests/window_harness.h"

namespace kivo::app::testing {

// A helper program's exit status and standard output.
struct ToolRun {
  bool exited = false;
  int status = -1;
  std::string out;
};

inline ToolRun run_tool(const std::vector<std::string>& command) {
  std::vector<const char*> argv;
  for (const auto& word : command) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (process == nullptr) {
    ADD_FAILURE() << command.front() << ": " << error->message;
    g_error_free(error);
    return {};
  }
  struct Pending {
    GSubprocess* process;
    ToolRun run;
  } pending{process, {}};
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        char* out = nullptr;
        if (g_subprocess_communicate_utf8_finish(pending->process, result, &out, nullptr, nullptr) != FALSE) {
          pending->run.status = g_subprocess_get_exit_status(pending->process);
        }
        pending->run.out = out != nullptr ? out : "";
        g_free(out);
        pending->run.exited = true;
      },
      &pending);
  EXPECT_TRUE(context::testing::pump_until([&] { return pending.run.exited; })) << command.front() << " did not finish";
  g_object_unref(process);
  return pending.run;
}

// `gdbus call` on the session bus; the reply as gdbus prints it.
inline std::string gdbus_call(const std::string& bus_name, const std::string& path, const std::string& method,
                              const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"gdbus", "call", "--session", "--dest", bus_name, "--object-path", path,
                                   "--method", method};
  if (!arguments.empty()) command.push_back("--");
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ToolRun run = run_tool(command);
  EXPECT_EQ(run.status, 0) << method;
  return run.out;
}

// A process started by a test and ended by its id.
struct BusProcess {
  GPid pid = 0;
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    pid = 0;
  }
};

// Starts a private session bus in `bus` and points DBUS_SESSION_BUS_ADDRESS at it. Must run before
// GTK or anything else of the process reaches the session bus.
inline bool start_session_bus(BusProcess& bus) {
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
  gint out = -1;
  if (g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                               nullptr, &bus.pid, nullptr, &out, nullptr, nullptr) == FALSE) {
    return false;
  }
  std::string address;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(out);
  if (address.empty()) return false;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

}  // namespace kivo::app::testing
