/*
 * Checks the window options built from the program's real context, then calls the scheme handlers
 * inside them directly, with no webview running. The data folders given do not exist, so the tests
 * depend on no user files. In each test the context is declared before the options, because the
 * app handler refers to it.
 */
#include "app/base/context/application_context.h"

#include <gtest/gtest.h>

#include "app/base/context/window_schemes.h"

namespace kivo::app::application_context_test {
using namespace context;
namespace {

namespace webview = platform::webview;

// The returned reference points into the options, which must stay alive while it is used. An
// unknown scheme records a test failure and yields an empty handler, static so that the reference
// stays valid.
const webview::SchemeHandler& handler_of(const webview::WindowOptions& options, std::string_view scheme) {
  for (const auto& s : options.schemes) {
    if (s.name == scheme) return s.handler;
  }
  ADD_FAILURE() << "no scheme " << scheme;
  static const webview::SchemeHandler none;
  return none;
}

// Names are compared exactly, case included, and a missing header reads as an empty string.
std::string header(const webview::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

TEST(WindowOptions, MainEntryStartsOnTheAppOriginWithBothSchemes) {
  const auto context = build_application_context();
  auto options = window_options(context, "main", "/nonexistent/app-data", "/nonexistent/webview", true);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->start_url, "kivo://localhost/index.html");
  EXPECT_EQ(options->allowed_origins, std::vector<std::string>{"kivo://localhost"});
  EXPECT_EQ(options->entry.title, "Kivo Daze");
  EXPECT_EQ(options->icon_rgba.size(), 4096u);
  EXPECT_TRUE(options->software_rendering);
  EXPECT_FALSE(options->developer_extras);

  // No window entry has this label, so an error is expected rather than default options.
  EXPECT_FALSE(window_options(context, "settings", "/a", "/b", false).has_value());
}

TEST(WindowOptions, AppSchemeServesPagesWithTheirPolicyHeader) {
  const auto context = build_application_context();
  auto options = window_options(context, "main", "/nonexistent/app-data", "/nonexistent/webview", false);
  ASSERT_TRUE(options.has_value());
  const auto& serve = handler_of(*options, "kivo");

  auto page = serve("kivo://localhost/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->media_type, "text/html");
  EXPECT_TRUE(header(*page, "Content-Security-Policy").starts_with("default-src 'self'; script-src 'self'"));
  // No front-end file has this name, so the main page answers, and it must carry a policy just as
  // the root does.
  auto deep_link = serve("kivo://localhost/library?voice=robot");
  ASSERT_TRUE(deep_link.has_value());
  EXPECT_FALSE(header(*deep_link, "Content-Security-Policy").empty());

  EXPECT_FALSE(serve("kivo://elsewhere/index.html").has_value());
  // This host begins with the allowed one, so a bare prefix comparison would let it through.
  EXPECT_FALSE(serve("kivo://localhost.evil/index.html").has_value());
}

TEST(WindowOptions, AssetSchemeRefusesPathsOutsideTheScope) {
  const auto context = build_application_context();
  auto options = window_options(context, "main", "/nonexistent/app-data", "/nonexistent/webview", false);
  ASSERT_TRUE(options.has_value());
  const auto& serve = handler_of(*options, "asset");
  // The origin is right here, so the refusal has to come from the later steps; the next URL
  // already fails at its origin.
  EXPECT_FALSE(serve("asset://localhost/%2Fetc%2Fpasswd").has_value());
  EXPECT_FALSE(serve("asset://elsewhere/%2Fetc%2Fpasswd").has_value());
}

}  // namespace
}  // namespace kivo::app::application_context_test
