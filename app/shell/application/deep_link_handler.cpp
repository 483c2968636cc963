/*
 * Turns a deep link's text into an account action. The installed callback parses the text, gathers
 * the pending-value states it finds on the app, and passes them to handle_deep_link_action with
 * callbacks for events and the window. One atomic flag, off at first, decides whether a link may
 * bring up the main window.
 */
#include "app/shell/application/deep_link_handler.h"

#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "app/account/sign_in/deep_link_actions.h"
#include "app/account/sign_in/signin_handoff.h"
#include "app/shell/application/start_steps.h"
#include "app/shell/window_lifecycle/main_window.h"
#include "kivo-base/log.h"
#include "kivo-base/url.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

std::atomic<bool> deep_links_open_window{false};

std::shared_ptr<spdlog::logger> deep_link_log() { return base::logger("app.account"); }

}  // namespace

void install_application_deep_link_handler(platform::shell::App& app) {
  // The callback keeps a reference to the app, so the app must outlive the installed handler.
  install_deep_link_handler([&app](const std::string& text) {
    const auto url = base::parse_url(text);
    // Text that does not parse as a URL is dropped silently.
    if (!url) return;
    const DeepLinkTargets targets{
        .pending_token = app.try_state<PendingAuthToken>(),
        .pending_effect = app.try_state<PendingCommunityEffectOpen>(),
        .handoffs = app.try_state<SignInHandoffState>(),
        .clock = nullptr,
        .reveal_window =
            [&app] {
              // The flag is read when a link asks for the window, not at installation, so turning
              // it on later also affects the handler already in place.
              if (deep_links_open_window.load()) show_or_create_main_window(app);
            },
        .emit =
            [&app](std::string event, base::json::Value payload) {
              // A failed emit is logged and goes no further, so it does not cut short the handling
              // of the link.
              try {
                app.emit(std::move(event), std::move(payload));
              } catch (const std::exception& error) {
                deep_link_log()->warn("Deep-link event not delivered: {}", error.what());
              }
            }};
    handle_deep_link_action(targets, *url);
  });
}

void allow_deep_links_to_open_window() { deep_links_open_window.store(true); }

}  // namespace kivo::app
