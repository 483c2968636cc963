#pragma once
// The application's "main" window for benchmarks that time calls from its page: the shell's
// application is built with the page bridge plus whatever `configure` adds (managed states, the
// command handler), then the context's window opens on `data` and its page loads. Main thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/base/context/application_context.h"
#include "app/shell/bridge/page_bridge.h"
#include "platform/shell.h"
#include "window_harness.h"

namespace kivo::bench {

class MainWindowPage {
 public:
  bool open(const app::context::ApplicationContext& ctx, const std::filesystem::path& data,
            const std::function<void(platform::shell::AppBuilder&)>& configure) {
    platform::shell::AppBuilder builder;
    app::install_page_bridge(builder, ctx);
    configure(builder);
    builder.on_page_load([this](platform::shell::App&, const platform::shell::PageLoad& load) {
      if (load.phase == platform::shell::PageLoadPhase::kFinished) loaded_ = true;
    });
    auto built = std::move(builder).build();
    if (!built) return false;
    app_ = std::move(*built);
    auto window = app::open_context_window(*app_, ctx, {.label = "main", .app_data_dir = data / "app-data",
                                                         .user_data_dir = data / "webview", .software_rendering = false});
    if (!window) return false;
    window_ = *window;
    window_->show();
    return app::context::testing::pump_until([this] { return loaded_; });
  }

  // Runs `body` in the page; false when it did not finish within five minutes.
  bool run(std::string body) {
    return app::context::testing::run_script(*window_, std::move(body), std::chrono::minutes(5)).has_value();
  }

 private:
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
  bool loaded_ = false;
};

}  // namespace kivo::bench
