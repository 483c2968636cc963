#include "platform/shell.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "kivo-base/panic.h"
#include "platform/webview.h"
#include "shell/shell_impl.h"

namespace kivo::platform::shell {

struct StateRegistry::Impl {
  mutable std::mutex mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;
};

StateRegistry::StateRegistry() : impl_(std::make_unique<Impl>()) {}
StateRegistry::StateRegistry(StateRegistry&&) noexcept = default;
StateRegistry& StateRegistry::operator=(StateRegistry&&) noexcept = default;
StateRegistry::~StateRegistry() = default;

void StateRegistry::add(std::type_index type, std::string_view type_name, std::shared_ptr<void> state) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->states.emplace(type, std::move(state)).second) {
    lock.unlock();
    base::panic("state type managed twice: " + std::string(type_name));
  }
}

void* StateRegistry::find(std::type_index type) const {
  std::lock_guard guard(impl_->mutex);
  const auto found = impl_->states.find(type);
  return found == impl_->states.end() ? nullptr : found->second.get();
}

struct AppBuilder::Impl {
  StateRegistry states;
  std::vector<Plugin> plugins;
  SetupHook setup;
  Hooks hooks;
};

namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct SignalSource {
  App* app;
  int number;
};

}  // namespace

AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

StateRegistry& AppBuilder::states() { return impl_->states; }

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  const bool taken = std::ranges::any_of(impl_->plugins, [&](const Plugin& p) { return p.name == plugin.name; });
  if (plugin.name.empty() || taken) base::panic("plugin name refused: \"" + plugin.name + "\"");
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  impl_->hooks.window_event = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
  impl_->hooks.page_load = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  impl_->hooks.commands = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::page_permission(PagePermission permission) {
  impl_->hooks.permission = std::move(permission);
  return *this;
}
AppBuilder& AppBuilder::shell_settings(ShellSettings settings) {
  impl_->hooks.settings = std::move(settings);
  return *this;
}
AppBuilder& AppBuilder::on_signal(SignalHook hook) {
  impl_->hooks.signal = std::move(hook);
  return *this;
}

base::Result<std::unique_ptr<App>> AppBuilder::build() && {
  if (auto started = webview::start_gtk(); !started) return std::unexpected(started.error());
  auto impl = std::make_unique<App::Impl>();
  impl->states = std::move(impl_->states);
  impl->hooks = std::move(impl_->hooks);
  auto added = std::move(impl->hooks.operations);
  impl->hooks.operations = built_in_operations();
  for (auto& [key, operation] : added) impl->hooks.operations[key] = std::move(operation);
  std::unique_ptr<App> app(new App(std::move(impl)));
  for (const int number : kHandledSignals) {
    // GLib owns the record from here and frees it with the source.
    auto* source = std::make_unique<SignalSource>(SignalSource{app.get(), number}).release();
    app->impl_->signal_sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_HIGH, number, [](gpointer data) -> gboolean { return App::dispatch_signal(data); }, source,
        [](gpointer data) { delete static_cast<SignalSource*>(data); }));
  }
  for (Plugin& plugin : impl_->plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(*app); !done) return base::fail("plugin " + plugin.name + ": " + done.error().text());
  }
  if (impl_->setup) {
    if (auto done = impl_->setup(*app); !done) return std::unexpected(done.error());
  }
  return app;
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  *impl_->alive = false;
  for (const guint source : impl_->signal_sources) g_source_remove(source);
}

StateRegistry& App::states() const { return impl_->states; }

void* App::require_state(std::type_index type, const char* type_name) const {
  void* state = impl_->states.find(type);
  if (state == nullptr) base::panic(std::string("state type not managed: ") + type_name);
  return state;
}

int App::dispatch_signal(void* data) {
  const auto* source = static_cast<const SignalSource*>(data);
  App& app = *source->app;
  if (app.impl_->hooks.signal) {
    app.impl_->hooks.signal(app, source->number);
  } else {
    app.request_exit(0);
  }
  return G_SOURCE_CONTINUE;
}

int App::run() {
  if (!impl_->exit_requested.load()) {
    *impl_->loop_running = true;
    webview::run_main_loop();
    *impl_->loop_running = false;
  }
  if (impl_->restart_requested.load()) {
    // Only returns when the program could not be executed again; the process then just ends.
    execute_again(impl_->hooks.settings);
  }
  return impl_->exit_code.load();
}

void App::request_restart() {
  impl_->restart_requested.store(true);
  request_exit(0);
}

const ShellSettings& App::settings() const { return impl_->hooks.settings; }

void App::request_exit(int code) {
  if (impl_->exit_requested.exchange(true)) return;
  impl_->exit_code.store(code);
  // Runs on the main thread; a request made before the loop started is seen by run() instead.
  using Running = std::shared_ptr<bool>;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        if (**static_cast<Running*>(data)) webview::quit_main_loop();
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Running>(impl_->loop_running).release(), [](gpointer data) { delete static_cast<Running*>(data); });
}

bool App::exit_requested() const { return impl_->exit_requested.load(); }

void App::window_event(const WindowEvent& event) {
  if (impl_->hooks.window_event) impl_->hooks.window_event(*this, event);
}

void App::page_load(const PageLoad& load) {
  if (impl_->hooks.page_load) impl_->hooks.page_load(*this, load);
}


}  // namespace kivo::platform::shell
