// A community effect installed and shared from the real embedded page on the test display, against
// the local HTTPS stand-in of the maker's catalogue and write service.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account/sign_in/account_states.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/presets/community_presets/community_install.h"
#include "app/presets/community_presets/community_install_state.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/tests/command_page_support.h"
#include "app/tests/command_test_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/base64.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"
#include "preset_test_support.h"

namespace kivo::app::community_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;

constexpr std::string_view kArtifactPath = "/public/revisions/0f8fad5b-d9cb-469f-a165-70867728950e.json";
constexpr std::string_view kDraftId = "3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a";

std::string json_reply(std::string_view body, int status = 200) {
  return fmt::format(R"([{{"status":{},"headers":{{"Content-Type":"application/json"}},"body":{}}}])", status,
                     Value(std::string(body)).dump());
}

class CommunityPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    root_ = fs::temp_directory_path() / fmt::format("kivo-community-page-{}", ::getpid());
    fs::remove_all(root_);
    if (const char* previous = std::getenv("KIVORVC_PRESETS_DIR")) saved_factory_ = previous;
    ::setenv("KIVORVC_PRESETS_DIR", (fs::path(KIVO_BUILD_RESOURCE_DIR) / "presets").c_str(), 1);
  }
  void TearDown() override {
    app_.reset();
    server_.reset();
    *hold(testing::process_account_session()->token) = std::nullopt;
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    fs::remove_all(root_);
  }

  void open() {
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr,
                                           [this](shell::AppBuilder& builder) {
                                             builder.manage(endpoints_);
                                             builder.manage(coordinator_);
                                             builder.manage(pending_);
                                           });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }

  Value invoke(std::string_view name, std::string_view args = "{}") {
    const std::string result = testing::page_script(*window_, fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                                           name, args));
    return testing::json(testing::json(result).get<std::string>());
  }
  Value ok(std::string_view name, std::string_view args = "{}") {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer.at("ok") : Value();
  }

  static inline bool has_display_ = false;
  fs::path root_;
  std::optional<std::string> saved_factory_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::shared_ptr<CommunityEndpoints> endpoints_ = std::make_shared<CommunityEndpoints>();
  std::shared_ptr<CommunityInstallCoordinatorState> coordinator_ = std::make_shared<CommunityInstallCoordinatorState>();
  std::shared_ptr<PendingCommunityEffectOpen> pending_ = std::make_shared<PendingCommunityEffectOpen>();
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(CommunityPage, AnEffectOpenedFromALinkIsInstalledAndSharedBack) {
  const std::string artifact =
      testing::v1_document("community-bright", 1, "Bright Voice").serialize(base::json::Layout::kCompact);
  const std::string resolver = fmt::format(
      R"({{"schemaVersion":1,"publicId":"bright-voice","revision":3,"title":"Bright Voice","creator":{{"handle":"maker","anonymized":false}},)"
      R"("compatibility":{{"minimumAppVersion":"1.0.0","requiredEffects":["gain"],"requiredCapabilities":[],"cpuTier":"low"}},)"
      R"("provenance":{{"type":"original"}},"rightsPolicyVersion":"1","artifact":{{"path":"{}","exactByteSha256":"{}","sizeBytes":{}}}}})",
      kArtifactPath, base::sha256_hex(base::sha256(artifact)), artifact.size());
  server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
      root_ / "server",
      fmt::format(R"({{"/public/catalogue/v1/resolvers/bright-voice.json":{},"{}":{},)"
                  R"("/api/community/write/desktop/drafts/import":{}}})",
                  json_reply(resolver), kArtifactPath, json_reply(artifact),
                  json_reply(fmt::format(R"({{"revision":{{"id":"{}"}}}})", kDraftId), 201)));
  endpoints_->catalogue_origin = "https://cdn.test";
  endpoints_->api_origin = "https://web.test";
  endpoints_->web_origin = "https://web.test";
  endpoints_->client_options = server_->client_options();
  *hold(pending_->request) = CommunityEffectOpenRequest{"bright-voice", 3};
  open();

  // The window's install dialog takes the request that arrived before it listened, once, and shows
  // what the catalogue says of the effect.
  const auto dialog_holds = [&](std::string_view expression) {
    return context::testing::pump_until([&] {
      return testing::page_script(*window_, fmt::format(R"(
        const dialog = document.querySelector(".community-install");
        return !!(dialog && ({}));)", expression)) == "true";
    });
  };
  ASSERT_TRUE(dialog_holds(R"(dialog.textContent.includes("Bright Voice") && dialog.textContent.includes("maker")
                               && dialog.querySelector(".btn-primary") && !dialog.querySelector(".btn-primary").disabled)"));
  EXPECT_TRUE(ok("take_pending_community_effect_open").is_null());
  // "Add voice effect" installs it.
  testing::page_script(*window_, R"(document.querySelector(".community-install .btn-primary").click(); return null;)");
  ASSERT_TRUE(context::testing::pump_until([&] {
    const Value presets = ok("list_dsp_presets").at("presets");
    return std::ranges::any_of(presets, [](const Value& p) { return p.at("id") == "community-bright"; });
  }));

  const Value list = ok("list_dsp_presets");
  const auto preset = std::ranges::find_if(list.at("presets"), [](const Value& p) { return p.at("id") == "community-bright"; });
  ASSERT_NE(preset, list.at("presets").end());
  EXPECT_EQ(preset->at("communityPublicId"), "bright-voice");
  EXPECT_EQ(preset->at("communityRevision"), 3);
  EXPECT_EQ(preset->at("communityCreatorHandle"), "maker");
  EXPECT_TRUE(fs::exists(community_receipts_dir(*testing::paths_under(root_).roaming_data_dir()) / "bright-voice--r3.json"));
  EXPECT_TRUE(fs::is_empty(community_staging_dir(*testing::paths_under(root_).roaming_data_dir())));
  EXPECT_EQ(ok("prepare_community_dsp_preset_install", R"({catalogueId: "bright-voice", revision: 3})").at("state"),
            "already_installed");

  *hold(testing::process_account_session()->token) = "page-token";
  const Value shared = ok("share_dsp_preset_to_community", R"({id: "community-bright"})");
  EXPECT_EQ(shared.at("revisionId"), kDraftId);
  EXPECT_EQ(shared.at("draftUrl"), fmt::format("https://web.test/community/submit?revision={}&source=desktop", kDraftId));
  const auto posts = server_->posts();
  ASSERT_EQ(posts.size(), 1u);
  const Value post = testing::json(posts[0]);
  EXPECT_EQ(post.at("headers").at("Authorization"), "Bearer page-token");
  const Value body = testing::json(post.at("body").get<std::string>());
  EXPECT_EQ(body.at("idempotencyKey").get<std::string>().rfind("desktop-share-", 0), 0u);
  auto dirs = resolve_dsp_preset_dirs(testing::paths_under(root_));
  ASSERT_TRUE(dirs.has_value());
  auto stored = load_finalized_preset_document(*dirs, "community-bright");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(body.at("artifactBase64"),
            base::base64_encode(std::get<dsp::DspPresetDocumentV1>(*stored).serialize(base::json::Layout::kPretty)));
}

}  // namespace
}  // namespace kivo::app::community_page_test
