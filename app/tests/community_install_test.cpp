// Community preset installs and shares, called as the page calls them, against the local HTTPS
// stand-in of the maker's catalogue and write service on a data folder of their own.

#include "app/presets/community_presets/community_install.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account/sign_in/account_states.h"
#include "app/presets/community_presets/community_install_state.h"
#include "app/presets/community_presets/community_share.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/tests/command_test_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/base64.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "preset_test_support.h"

namespace kivo::app::community_install_test {
namespace {
namespace fs = std::filesystem;
using base::json::Value;
using testing::v1_document;
using testing::write_file;

// The same constant goes into the resolver's artifact path and into the script key in publish(),
// so the path the resolver announces is also the one the server answers. Writing it out separately
// in either place would let the two drift apart and turn the cases into missing-file cases.
constexpr std::string_view kArtifactPath = "/public/revisions/0f8fad5b-d9cb-469f-a165-70867728950e.json";

// One published revision: the resolver record and the artifact, both as served.
struct Published {
  // The defaults here and those of prepare() belong together: both name "abc" and revision 7.
  // Changing one side alone makes plain prepare() calls ask for something that was not published.
  std::string id = "abc";
  std::uint32_t revision = 7;
  std::string artifact;
  std::string resolver_extra;           // more members of the resolver (refused by its reader)
  std::string rights = "1";
  std::string cpu_tier = "low";
  std::string minimum = "1.0.0";
  // Size and digest stay empty unless a case wants the announcement to disagree with the bytes.
  // resolver() then works both out from the artifact, so a case that swaps in other bytes still
  // announces them correctly.
  std::optional<std::uint64_t> size;    // the announced size; default the artifact's
  std::optional<std::string> digest;    // the announced digest; default the artifact's
  std::uint32_t schema_version = 1;

  // Fills the members into the record without escaping, so a value containing a quote would break
  // the JSON. The extra text lands directly before the closing brace and must therefore bring its
  // own comma, as `,"more":1` does. Doubled braces are literal braces to fmt.
  std::string resolver() const {
    return fmt::format(
        R"({{"schemaVersion":{},"publicId":"{}","revision":{},"title":"Bright Voice","creator":{{"handle":"maker","anonymized":false}},)"
        R"("compatibility":{{"minimumAppVersion":"{}","requiredEffects":["gain"],"requiredCapabilities":[],"cpuTier":"{}"}},)"
        R"("provenance":{{"type":"original"}},"rightsPolicyVersion":"{}","artifact":{{"path":"{}","exactByteSha256":"{}","sizeBytes":{}}}{}}})",
        schema_version, id, revision, minimum, cpu_tier, rights, kArtifactPath,
        digest.value_or(base::sha256_hex(base::sha256(artifact))), size.value_or(artifact.size()), resolver_extra);
  }
};

// The change runs after the artifact is stored but before anything is derived from it, since
// digest and size are computed only in resolver(). A case can thus override one announced member
// and leave the rest consistent.
Published published(std::string artifact, const std::function<void(Published&)>& change = {}) {
  Published result;
  result.artifact = std::move(artifact);
  if (change) change(result);
  return result;
}

// Builds a list with one reply, the form a script holds per path. The body is dumped as a JSON
// string, so `{"a":1}` is embedded as `"{\"a\":1}"` and text that is no JSON at all can be served
// just as well.
std::string json_reply(std::string_view body, int status = 200) {
  return fmt::format(R"([{{"status":{},"headers":{{"Content-Type":"application/json"}},"body":{}}}])", status,
                     Value(std::string(body)).dump());
}

// Equal arguments must give equal bytes: the first test hashes a second call of this function and
// expects the digest of the artifact that was served from an earlier call.
std::string artifact_text(std::string_view id = "voice-c", std::uint32_t revision = 1, double gain = -3.0,
                          std::string_view name = "Bright Voice") {
  return v1_document(id, revision, name, gain).serialize(base::json::Layout::kCompact);
}

// Holds the state objects the commands look up, and keeps its own shared pointers to them. A test
// can therefore change an origin or count sessions behind the bridge, and mix direct calls with
// command calls on the same state.
class CommunityInstall : public testing::CommandTest {
 protected:
  // The base runs first because folder_, paths_, states_ and context_ are used from here on. The
  // account token belongs to the whole process, so it is cleared here and again in TearDown();
  // otherwise a test that signs in would leave the next one signed in.
  void SetUp() override {
    CommandTest::SetUp();
    // Must be read before the variable is overwritten below, as the environment outlives the test.
    // getenv returns null for an unset variable, which leaves saved_factory_ empty.
    if (const char* previous = std::getenv("KIVORVC_PRESETS_DIR")) saved_factory_ = previous;
    write_file(folder_ / "factory" / "banana.json", testing::legacy_voice_text("Banana"));
    ::setenv("KIVORVC_PRESETS_DIR", (folder_ / "factory").c_str(), 1);
    auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 2});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    // Only a raw pointer is handed over; runtime_ stays the owner and must outlive every command
    // call of the test.
    context_.runtime = runtime_.get();
    states_.add(typeid(CommunityEndpoints), "CommunityEndpoints", endpoints_);
    states_.add(typeid(CommunityInstallCoordinatorState), "CommunityInstallCoordinatorState", coordinator_state_);
    states_.add(typeid(PendingCommunityEffectOpen), "PendingCommunityEffectOpen", pending_);
    // Comes after the presets variable is set, so the folders are resolved with the test's own
    // factory folder in place.
    auto dirs = resolve_dsp_preset_dirs(*paths_);
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
    roaming_ = *paths_->roaming_data_dir();
    *hold(testing::process_account_session()->token) = std::nullopt;
  }
  // Takes things down in reverse: the runtime that runs the commands goes before the server those
  // commands talk to, and the base goes last because it was set up first.
  void TearDown() override {
    runtime_.reset();
    server_.reset();
    *hold(testing::process_account_session()->token) = std::nullopt;
    // An empty value means the variable was not set before the test. It is then removed, since
    // setting it to an empty string would leave a different environment behind.
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    CommandTest::TearDown();
  }

  // Starts the stand-in with `script` (path to replies) and points the endpoints at it.
  void serve(const std::string& script) {
    // Destroys the old server before the next is built. The assignment below alone would construct
    // the new one while the old one still existed.
    server_.reset();
    // The counter gives each server a folder of its own, server0, server1 and so on, because one
    // test may start many of them within the same data folder.
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(folder_ / fmt::format("server{}", servers_++),
                                                                        script);
    // These host names reach the local server only through the client options set below, so
    // origins and options have to be replaced together. Until this function runs, the origins keep
    // their defaults, which the unconfigured case relies on.
    endpoints_->catalogue_origin = "https://cdn.test";
    endpoints_->api_origin = "https://web.test";
    endpoints_->web_origin = "https://web.test";
    endpoints_->client_options = server_->client_options();
  }
  // Scripts the two paths a preparation needs: the resolver, found under the public id, and the
  // artifact. Each call replaces the server, so nothing published earlier can still be fetched.
  void publish(const Published& published) {
    serve(fmt::format(R"({{"/public/catalogue/v1/resolvers/{}.json":{},"{}":{}}})", published.id,
                      json_reply(published.resolver()), kArtifactPath, json_reply(published.artifact)));
  }

  // Calls the function without the bridge. The error side carries a code for a malformed request,
  // while a catalogue or artifact fault comes back as a value with its state and reason, so tests
  // check has_value() before looking at the state.
  std::expected<CommunityInstallPreparation, std::string> prepare(std::string_view id = "abc", std::uint32_t revision = 7) {
    return prepare_community_install(*endpoints_, *paths_, *coordinator_state_, id, revision);
  }

  // A missing answer fails the check whichever outcome was expected. The check is non-fatal
  // because the function returns a value; the caller then receives an empty Value and goes on.
  Value answer_json(std::string name, const Value& payload, bool expect_ok) {
    auto answer = call_with(std::move(name), payload);
    EXPECT_TRUE(answer && answer->ok == expect_ok) << (answer ? answer->json : "no answer");
    return answer ? testing::json(answer->json) : Value();
  }

  // The holder is a temporary, so the sessions are held just until the count has been read and are
  // free again when the caller compares it.
  std::size_t session_count() { return hold(coordinator_state_->running)->sessions.size(); }
  std::vector<std::string> staged_files() const {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload turns a folder that does not exist yet into an empty range instead
    // of an exception, so no staging folder counts as no staged files. The iteration order is
    // unspecified, which is why tests compare sizes or a single name.
    for (const auto& entry : fs::directory_iterator(community_staging_dir(roaming_), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::unique_ptr<base::AsyncRuntime> runtime_;
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  int servers_ = 0;
  std::shared_ptr<CommunityEndpoints> endpoints_ = std::make_shared<CommunityEndpoints>();
  std::shared_ptr<CommunityInstallCoordinatorState> coordinator_state_ =
      std::make_shared<CommunityInstallCoordinatorState>();
  std::shared_ptr<PendingCommunityEffectOpen> pending_ = std::make_shared<PendingCommunityEffectOpen>();
  // Empty when the variable was unset before the test, which TearDown() tells apart from an empty
  // string.
  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
  fs::path roaming_;
};

// ---- the whole road, as the page drives it

TEST_F(CommunityInstall, ARequestedEffectIsPreparedConfirmedAndThenFoundInstalled) {
  // Publishing comes first because the preparation below fetches; the pending request itself is
  // only handed over and needs no server.
  publish(published(artifact_text()));
  *hold(pending_->request) = CommunityEffectOpenRequest{"abc", 7};
  EXPECT_EQ(answer_json("take_pending_community_effect_open", Value::object(), true),
            testing::json(R"({"catalogueId":"abc","revision":7})"));
  // Taking the request also clears it, so a second call answers null and the page cannot open the
  // same effect twice.
  EXPECT_TRUE(answer_json("take_pending_community_effect_open", Value::object(), true).is_null());

  const Value prepared = answer_json("prepare_community_dsp_preset_install", {{"catalogueId", "abc"}, {"revision", 7}}, true);
  EXPECT_EQ(prepared.at("state"), "ready_create");
  EXPECT_EQ(prepared.at("reasonCode"), "repository_preview_complete");
  EXPECT_EQ(prepared.at("presentation"),
            testing::json(R"({"title":"Bright Voice","creatorHandle":"maker","minimumAppVersion":"1.0.0","effectCount":1})"));
  EXPECT_EQ(prepared.at("canConfirm"), true);
  EXPECT_EQ(prepared.at("suggestedName"), "Bright Voice");
  // No preset with the artifact's id exists locally yet, so there is no revision to report. After
  // the installation the same member is 1.
  EXPECT_TRUE(prepared.at("localRevision").is_null());
  const std::string session = prepared.at("installSessionId").get<std::string>();
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}")));
  // The staged file is named after the session, which ties the two together: one session, one
  // file, and no other file in the folder.
  EXPECT_EQ(staged_files(), std::vector<std::string>{session + ".kivo-dsp.json"});

  const Value confirmed = answer_json("confirm_community_dsp_preset_install",
                                      {{"installSessionId", session}, {"proposedName", "Bright Voice"}}, true);
  EXPECT_EQ(confirmed.at("state"), "installed");
  EXPECT_EQ(confirmed.at("installed"),
            testing::json(R"({"id":"voice-c","revision":1,"name":"Bright Voice","fileName":"voice-c.json"})"));
  EXPECT_EQ(confirmed.at("receiptPersisted"), true);
  EXPECT_EQ(confirmed.at("receipt").at("catalogueId"), "abc");
  // The receipt must carry the digest of the bytes as served, not of the document as stored after
  // the name and provenance have been applied.
  EXPECT_EQ(confirmed.at("receipt").at("artifactSha256"), base::sha256_hex(base::sha256(artifact_text())));
  // The file name joins the catalogue id and the community revision, 7. The document's own id and
  // revision, voice-c and 1, appear only in the installed preset.
  const fs::path receipt = community_receipts_dir(roaming_) / "abc--r7.json";
  ASSERT_TRUE(fs::exists(receipt));
  const std::string receipt_text = *base::read_file_capped(receipt, 4096);
  // rfind with position 0 succeeds only at the start of the text, so this pins the order of the
  // first three members and the two-blank indentation. The line after the message also pins that
  // no newline ends the file.
  EXPECT_EQ(receipt_text.rfind("{\n  \"schemaVersion\": 1,\n  \"catalogueId\": \"abc\",\n  \"communityRevision\": 7,", 0), 0u)
      << receipt_text;
  EXPECT_NE(receipt_text.back(), '\n');
  EXPECT_TRUE(staged_files().empty());

  const auto installed = find_dsp_preset(dirs_, "voice-c");
  ASSERT_TRUE(installed.has_value());
  // The installed preset keeps the document id voice-c and remembers its catalogue entry beside
  // it. These members are what links a local preset to the community revision it came from.
  EXPECT_EQ(installed->communityPublicId, "abc");
  EXPECT_EQ(installed->communityRevision, 7u);
  EXPECT_EQ(installed->communityCreatorHandle, "maker");

  // A successful confirmation uses the session up, so repeating the very same call finds nothing
  // left to confirm.
  EXPECT_EQ(answer_json("confirm_community_dsp_preset_install",
                        {{"installSessionId", session}, {"proposedName", "Bright Voice"}}, false),
            testing::json(R"({"code":"install_session_expired"})"));
  const Value again = answer_json("prepare_community_dsp_preset_install", {{"catalogueId", "abc"}, {"revision", 7}}, true);
  EXPECT_EQ(again.at("state"), "already_installed");
  EXPECT_EQ(again.at("canConfirm"), false);
  EXPECT_TRUE(again.at("installSessionId").is_null());
  // This is the local document's revision, not the community revision 7. With nothing left to
  // confirm, the preparation opens no session and leaves no staged file.
  EXPECT_EQ(again.at("localRevision"), 1);
  EXPECT_TRUE(staged_files().empty());
}

// ---- preparation outcomes

TEST_F(CommunityInstall, EachFaultOfTheCatalogueOrArtifactEndsWithItsStateAndReason) {
  const std::string artifact = artifact_text();
  struct Case {
    std::string label;
    Published published;
    std::string state;
    std::string reason;
  };
  // Each variant below departs from a valid publication in one respect, so the reason that comes
  // back can be put down to that departure.
  const Published extra = published(artifact, [](Published& p) { p.resolver_extra = R"(,"more":1)"; });
  const Published schema2 = published(artifact, [](Published& p) { p.schema_version = 2; });
  // The pair of 64 and 65 bytes marks both sides of the length limit: the first is still ready to
  // install, the second makes the whole resolver invalid.
  const Published rights64 = published(artifact, [](Published& p) { p.rights = std::string(64, 'r'); });
  const Published rights65 = published(artifact, [](Published& p) { p.rights = std::string(65, 'r'); });
  const Published rights_blank = published(artifact, [](Published& p) { p.rights = "1 "; });
  const Published tier33 = published(artifact, [](Published& p) { p.cpu_tier = std::string(33, 't'); });
  // Sixty-four letters 'a' have the form of a SHA-256 in hex, so the resolver is accepted and the
  // difference shows only when the artifact's bytes are hashed.
  const Published wrong_digest = published(artifact, [](Published& p) { p.digest = std::string(64, 'a'); });
  const Published short_size = published(artifact, [&](Published& p) { p.size = artifact.size() - 1; });
  const Published too_big = published(artifact, [](Published& p) { p.size = 16'385; });
  // Digest and size are derived from these very bytes, so both agree and the failure comes from
  // reading the document.
  const Published not_json = published("{not json");
  const Published other_minimum = published(artifact, [](Published& p) { p.minimum = "1.2.0"; });
  dsp::DspPresetDocumentV1 foreign = v1_document("voice-c", 1, "Bright Voice");
  foreign.public_provenance.emplace();
  foreign.public_provenance->community_preset_id = "someone-else";
  foreign.public_provenance->community_revision = 1;
  // Finalised again after the provenance was added, so that the document itself is in order and
  // only the entry it names, someone-else instead of abc, is refused.
  ASSERT_TRUE(finalize_user_preset_document(foreign).has_value());
  const Published provenance = published(foreign.serialize(base::json::Layout::kCompact));
  // The same artifact with minimum 1.2.0 gives a compatibility mismatch, yet here the answer is
  // the newer application. The version is therefore judged before the resolver is compared with
  // the document.
  const Published newer = published(artifact, [](Published& p) { p.minimum = "2.0.0"; });
  const std::string graph = testing::graph_text("graph-c", "Bright Graph");
  std::string future = graph;
  // The searched text is 18 characters long, and so is its replacement: 16 for the quoted key, one
  // for the colon, one for the digit. If the helper's layout changed and the text were not found,
  // replace would throw instead of silently leaving version 3.
  future.replace(future.find("\"schema_version\":3"), 18, "\"schema_version\":4");
  const Published graph_artifact = published(graph);
  const Published future_graph = published(future);
  const Case cases[] = {
      {"an unknown resolver key", extra, "invalid_artifact", "invalid_resolver_contract"},
      {"schemaVersion 2", schema2, "invalid_artifact", "invalid_resolver_contract"},
      {"rightsPolicyVersion of 64 bytes", rights64, "ready_create", "repository_preview_complete"},
      {"rightsPolicyVersion of 65 bytes", rights65, "invalid_artifact", "invalid_resolver_contract"},
      {"rightsPolicyVersion with a trailing blank", rights_blank, "invalid_artifact", "invalid_resolver_contract"},
      {"cpuTier of 33 bytes", tier33, "invalid_artifact", "invalid_resolver_contract"},
      {"another digest", wrong_digest, "hash_mismatch", "artifact_hash_mismatch"},
      {"a size one byte short", short_size, "invalid_artifact", "invalid_content_length"},
      {"a size past the fetch limit", too_big, "invalid_artifact", "invalid_content_length"},
      {"an artifact that is no JSON", not_json, "invalid_artifact", "invalid_preset_document"},
      {"another minimum version", other_minimum, "invalid_artifact", "artifact_compatibility_mismatch"},
      {"another entry's provenance", provenance, "invalid_artifact", "artifact_provenance_mismatch"},
      {"a newer application", newer, "incompatible_version", "minimum_app_version"},
      {"a graph artifact", graph_artifact, "ready_create", "repository_preview_complete"},
      {"a graph of schema version 4", future_graph, "incompatible_version", "future_schema"},
  };
  // Every case starts a fresh server but shares the coordinator state and the staging folder.
  // Sessions and files therefore add up over the loop, and the counts after it cover all cases at
  // once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    publish(c.published);
    auto prepared = prepare();
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(community_install_state_text(prepared->state), c.state);
    EXPECT_EQ(prepared->reasonCode, c.reason);
    // A refused preparation offers nothing to show or confirm, but still names the id and revision
    // asked for, so the page can match the answer to its request.
    if (c.state != "ready_create") {
      EXPECT_FALSE(prepared->presentation.has_value());
      EXPECT_FALSE(prepared->installSessionId.has_value());
      EXPECT_FALSE(prepared->canConfirm);
      EXPECT_EQ(prepared->catalogueId, "abc");
      EXPECT_EQ(prepared->revision, 7u);
    }
  }
  EXPECT_EQ(session_count(), 2u);  // the two ready preparations
  EXPECT_EQ(staged_files().size(), 2u);
}

TEST_F(CommunityInstall, RequestsAndOriginsAreCheckedBeforeAnythingIsFetched) {
  // An id of two characters and a revision of zero are malformed requests, reported as errors. The
  // missing origin below is a state instead, although neither of them fetches anything.
  EXPECT_EQ(prepare("ab", 7).error(), "invalid_request");
  EXPECT_EQ(prepare("abc", 0).error(), "invalid_request");
  EXPECT_EQ(answer_json("prepare_community_dsp_preset_install", {{"catalogueId", "-abc"}, {"revision", 1}}, false),
            testing::json(R"({"code":"invalid_request"})"));
  auto unconfigured = prepare();
  ASSERT_TRUE(unconfigured.has_value());
  EXPECT_EQ(unconfigured->state, CommunityInstallState::release_not_ready);
  EXPECT_EQ(unconfigured->reasonCode, "catalogue_origin_not_configured");
  // Four ways in which an origin is more or other than https and a host: plain http, a path, user
  // information and a query. Each is treated like an origin that is not configured.
  for (const char* origin : {"http://cdn.test", "https://cdn.test/base", "https://u@cdn.test", "https://cdn.test?x"}) {
    endpoints_->catalogue_origin = origin;
    EXPECT_EQ(prepare()->state, CommunityInstallState::release_not_ready) << origin;
  }
  serve("{}");
  // The id a..b passes the request check and is refused only when the object path is formed from
  // it, hence a value with a reason and not an error.
  auto dotted = prepare("a..b", 7);
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(dotted->reasonCode, "invalid_public_object_path");
  auto missing = prepare("abc", 7);
  EXPECT_EQ(missing->state, CommunityInstallState::not_found);
  EXPECT_EQ(missing->reasonCode, "revision_not_found");
  // A single request is on record, the one for abc. That shows the dotted id never reached the
  // server, and that an unknown resolver ends the preparation before any artifact is asked for.
  EXPECT_TRUE(server_->requests() == std::vector<std::string>{"/public/catalogue/v1/resolvers/abc.json"});
}

TEST_F(CommunityInstall, FourSessionsAtMostAndANewerLocalPresetIsNotReplaced) {
  publish(published(artifact_text()));
  std::vector<std::string> ids;
  // Five preparations run against a limit of four. The last one must be among those kept, as its
  // session is taken further down.
  for (int i = 0; i < 5; ++i) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared && prepared->installSessionId);
    ids.push_back(*prepared->installSessionId);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(session_count(), 4u);
  EXPECT_EQ(staged_files().size(), 4u);

  // Cancelling takes a session out; upper-case ids name none.
  std::string upper = ids[4];
  // toupper is undefined for negative values other than EOF, so the character passes through
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(take_community_install_session(*coordinator_state_, upper).has_value());
  EXPECT_TRUE(take_community_install_session(*coordinator_state_, ids[4]).has_value());
  EXPECT_EQ(session_count(), 3u);
  EXPECT_EQ(staged_files().size(), 3u);

  // The local revision 5 is above the artifact's revision 1 under the same document id. The
  // preparation reports it and opens no session, so the file count stays at three.
  write_file(dirs_.user_dir / "voice-c.r5.json", testing::v1_text("voice-c", 5, "Mine", -1.0));
  auto newer = prepare();
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->state, CommunityInstallState::local_newer);
  EXPECT_EQ(newer->localRevision, 5u);
  EXPECT_FALSE(newer->canConfirm);
  EXPECT_FALSE(newer->installSessionId.has_value());
  EXPECT_EQ(staged_files().size(), 3u);

  // A new preparation while none is pending sweeps the leftovers of earlier runs, and only those.
  hold(coordinator_state_->running)->sessions.clear();
  // Thirty-two letters 'a' plus the suffix have the shape of a session's staged file, which makes
  // this one a leftover to sweep. The text file next to it does not have that shape and has to
  // survive.
  write_file(community_staging_dir(roaming_) / (std::string(32, 'a') + ".kivo-dsp.json"), "{}");
  write_file(community_staging_dir(roaming_) / "keep.txt", "x");
  // With revision 5 still present the preparation would end as local_newer and stage nothing, so
  // the count below could not come to two.
  fs::remove(dirs_.user_dir / "voice-c.r5.json");
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(staged_files().size(), 2u);  // keep.txt and the new session's file
}

TEST_F(CommunityInstall, ATakenNameMakesAConflictWithACopyNameToConfirm) {
  publish(published(artifact_text()));
  // Another id, mine, already uses the artifact's name. The clash is one of names only, so
  // localRevision stays empty and a free name is suggested instead of a replacement.
  write_file(dirs_.user_dir / "mine.json", testing::v1_text("mine", 1, "Bright Voice", -1.0));
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->state, CommunityInstallState::content_conflict);
  EXPECT_TRUE(prepared->canConfirm);
  EXPECT_EQ(prepared->suggestedName, "Bright Voice Copy");
  EXPECT_FALSE(prepared->localRevision.has_value());
  auto done = confirm_community_install(*paths_, *coordinator_state_, *prepared->installSessionId,
                                        *prepared->suggestedName, base::real_clock());
  ASSERT_TRUE(done.has_value()) << done.error();
  // The copy name changes what the preset is called, not its identity: it is stored under the
  // artifact's own document id, and the receipt refers to the same one.
  EXPECT_EQ(done->installed.id, "voice-c");
  EXPECT_EQ(done->receipt.documentId, "voice-c");
  EXPECT_TRUE(done->receiptPersisted);
}

// ---- confirmation

TEST_F(CommunityInstall, ConfirmationChecksIdAndNameBeforeTakingTheSession) {
  publish(published(artifact_text()));
  const std::string session = *prepare()->installSessionId;
  const auto confirm = [&](std::string id, std::string name) {
    return confirm_community_install(*paths_, *coordinator_state_, id, name, base::real_clock());
  };
  EXPECT_EQ(confirm(session.substr(1), "x").error(), "invalid_install_session");
  // Thirty-three characters together with an empty name: the answer is about the session id, so
  // the id is checked before the name.
  EXPECT_EQ(confirm(session + "0", "").error(), "invalid_install_session");
  EXPECT_EQ(confirm(session.substr(1) + "-", "x").error(), "invalid_install_session");
  // Upper-case hex of the right length passes the form check, but no session bears such an id. The
  // answer is therefore expired and not invalid.
  EXPECT_EQ(confirm(std::string(32, 'A'), "x").error(), "install_session_expired");
  // Names at fault by length, 0 and 81 characters, or by a blank at either end. All are tried on
  // the live session, which must survive them.
  for (const std::string& name : std::vector<std::string>{"", std::string(81, 'n'), " lead", "trail "}) {
    EXPECT_EQ(confirm(session, name).error(), "invalid_proposed_name") << name;
  }
  // The session is still there after every refusal above, so the user can correct the name and
  // confirm again. The 80 characters that follow are the longest name accepted.
  EXPECT_EQ(session_count(), 1u);
  auto done = confirm(session, std::string(80, 'n'));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->installed.name, std::string(80, 'n'));
}

TEST_F(CommunityInstall, AFailingCommitConsumesTheSessionAndAnExistingReceiptStays) {
  publish(published(artifact_text()));
  // Two sessions for the same revision: the first is spent on the failing commit, the second still
  // works afterwards.
  const std::string first = *prepare()->installSessionId;
  const std::string second = *prepare()->installSessionId;
  // The same name as an existing preset of another id: the commit refuses it.
  write_file(dirs_.user_dir / "other.json", testing::v1_text("other", 1, "Taken"));
  EXPECT_EQ(confirm_community_install(*paths_, *coordinator_state_, first, "Taken", base::real_clock()).error(),
            "confirmed_import_failed");
  // The name would be accepted now, but the failed commit has already consumed the session. Trying
  // again takes a new preparation.
  EXPECT_EQ(confirm_community_install(*paths_, *coordinator_state_, first, "Free", base::real_clock()).error(),
            "install_session_expired");

  const fs::path receipt = community_receipts_dir(roaming_) / "abc--r7.json";
  write_file(receipt, "earlier");
  auto done = confirm_community_install(*paths_, *coordinator_state_, second, "Free", base::real_clock());
  ASSERT_TRUE(done.has_value()) << done.error();
  // An existing receipt is not overwritten, and failing to write one does not undo the
  // installation. The result is a success that says the receipt was not persisted.
  EXPECT_FALSE(done->receiptPersisted);
  EXPECT_EQ(*base::read_file_capped(receipt, 100), "earlier");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(community_receipts_dir(roaming_))) {
    left.push_back(entry.path().filename().string());
  }
  // Only the earlier receipt may remain, so an attempt to write the new one must not leave a
  // temporary file beside it.
  EXPECT_EQ(left, std::vector<std::string>{"abc--r7.json"});
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(CommunityInstall, AReceiptsFolderThatCannotBeMadeStoresNothing) {
  publish(published(artifact_text()));
  const std::string session = *prepare()->installSessionId;
  // A plain file where the parent folder belongs makes creating the receipts folder fail, whatever
  // rights the test runs with.
  write_file(community_receipts_dir(roaming_).parent_path(), "a file where the folder goes");
  EXPECT_EQ(confirm_community_install(*paths_, *coordinator_state_, session, "Bright Voice", base::real_clock()).error(),
            "receipt_directory_unavailable");
  // The preset is absent, so the receipts folder is made ready before the commit. The staged file
  // is gone as well, as after any confirmation that took its session.
  EXPECT_FALSE(find_dsp_preset(dirs_, "voice-c").has_value());
  EXPECT_TRUE(staged_files().empty());
}

// ---- sharing

class CommunityShare : public CommunityInstall {
 protected:
  // Passes the token directly instead of reading the account session; std::nullopt stands for
  // being signed out.
  std::expected<std::string, std::string> share(std::string_view id, std::optional<std::string> token = "tok-123") {
    return share_preset_to_community(*endpoints_, *paths_, token, id);
  }
  void answer_with(int status, std::string_view body) {
    serve(fmt::format(R"({{"/api/community/write/desktop/drafts/import":[{{"status":{},"headers":{{"Content-Type":"application/json"}},"body":{}}}]}})",
                      status, Value(std::string(body)).dump()));
  }
};

constexpr std::string_view kRevisionId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST_F(CommunityShare, ASharedPresetReachesTheServiceAsABearerPostWithItsExactBytes) {
  write_file(dirs_.user_dir / "voice-s.json", testing::v1_text("voice-s", 1, "Shared"));
  // The preset does not exist and no endpoint is set either, yet the answer asks for a sign-in.
  // The token is therefore checked first.
  EXPECT_EQ(share("missing", std::nullopt).error(), "[COMMUNITY_SIGN_IN_REQUIRED] Sign in to Kivo before sharing a voice effect.");
  // The additional members show that the service's reply is read leniently, whereas an unknown
  // member makes a resolver invalid.
  answer_with(201, fmt::format(R"({{"revision":{{"id":"{}","extra":1}},"more":true}})", kRevisionId));
  *hold(testing::process_account_session()->token) = "tok-123";
  const Value reply = answer_json("share_dsp_preset_to_community", {{"id", "voice-s"}}, true);
  // The id is passed on in the upper case in which the service sent it, both here and in the draft
  // address.
  EXPECT_EQ(reply.at("revisionId"), kRevisionId);
  EXPECT_EQ(reply.at("draftUrl"), fmt::format("https://web.test/community/submit?revision={}&source=desktop", kRevisionId));

  const auto posts = server_->posts();
  ASSERT_EQ(posts.size(), 1u);
  const Value post = testing::json(posts[0]);
  EXPECT_EQ(post.at("path"), "/api/community/write/desktop/drafts/import");
  EXPECT_EQ(post.at("headers").at("Authorization"), "Bearer tok-123");
  // The recorded post is JSON that holds the body as a string, so the body has to be parsed a
  // second time.
  const Value body = testing::json(post.at("body").get<std::string>());
  auto stored = load_finalized_preset_document(dirs_, "voice-s");
  ASSERT_TRUE(stored.has_value());
  // The service receives the finalised document in the pretty layout. Comparing against the
  // compact text of artifact_text() would fail although the content were equal.
  const std::string artifact = std::get<dsp::DspPresetDocumentV1>(*stored).serialize(base::json::Layout::kPretty);
  EXPECT_EQ(body.at("artifactBase64"), base::base64_encode(artifact));
  // The key is a fixed prefix and a UUID; the 4 at the start of the third group is the version
  // digit of a random UUID.
  EXPECT_TRUE(std::regex_match(body.at("idempotencyKey").get<std::string>(),
                               std::regex("desktop-share-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(post.at("body").get<std::string>().rfind(R"({"artifactBase64":)", 0), 0u);
}

TEST_F(CommunityShare, ServiceAnswersBecomeTheirMessages) {
  write_file(dirs_.user_dir / "voice-s.json", testing::v1_text("voice-s", 1, "Shared"));
  const std::string reach = "[COMMUNITY_SHARING_UNAVAILABLE] Kivo couldn't reach Community. Check your connection and try again.";
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A known error code decides the message even with status 500, and an unknown one is kept in
  // front of a general sentence. Without a code the status decides: 401 and 403 ask for a sign-in,
  // 500 reads as unreachable. A 201 whose revision id cannot be used also counts as unreachable,
  // not as a success.
  const Case cases[] = {
      {401, "not json", "[COMMUNITY_SIGN_IN_REQUIRED] Sign in to Kivo again, then share this voice effect."},
      {500, "not json", reach},
      {500, R"({"error":"COMMUNITY_DRAFT_LIMIT"})",
       "[COMMUNITY_DRAFT_LIMIT] Your private draft limit is full. Remove a draft in Community, then try again."},
      {409, R"({"error":"COMMUNITY_SOMETHING_NEW"})", "[COMMUNITY_SOMETHING_NEW] Kivo couldn't create the private Community draft."},
      {403, R"({"error":null})", "[COMMUNITY_SIGN_IN_REQUIRED] Sign in to Kivo again, then share this voice effect."},
      {400, R"({"error":"COMMUNITY_WRITE_DISABLED"})",
       "[COMMUNITY_SHARING_UNAVAILABLE] Community sharing is not available right now. Your saved voice effect is unchanged."},
      {201, R"({"revision":null})", reach},
      {201, R"({"revision":{"id":"not-a-uuid"}})", reach},
      {201, R"({"revision":{"id":"0f8fad5bd9cb469fa16570867728950e"}} x)", reach},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer_with(c.status, c.body);
    EXPECT_EQ(share("voice-s").error(), c.message);
  }
  // The last server answers with a bad reply, but a missing preset is reported as such, so the
  // preset is looked up before the service's answer matters.
  EXPECT_EQ(share("missing").error(), "DSP preset not found: missing");
  answer_with(201, fmt::format(R"({{"revision":{{"id":"{}"}}}})", kRevisionId));
  // Without a web origin the draft address falls back to the API origin, which is why the expected
  // host stays the same.
  endpoints_->web_origin.clear();
  auto same_origin = share("voice-s");
  ASSERT_TRUE(same_origin.has_value()) << same_origin.error();
  EXPECT_NE(same_origin->find(R"("draftUrl":"https://web.test/community/submit?revision=)"), std::string::npos);
  endpoints_->api_origin.clear();
  EXPECT_EQ(share("voice-s").error(),
            "[COMMUNITY_SHARING_UNAVAILABLE] Community sharing is not available right now. Your saved voice effect is "
            "unchanged.");
}

TEST(ShareSongs, MidiImportsAndNoteLinesCannotBeShared) {
  dsp::SongDocument midi;
  midi.title = "Tune";
  // The MIDI origin alone bars this song; it has no variations at all.
  midi.provenance.origin = dsp::SongOrigin::kMidiImport;
  dsp::SongDocument notes;
  notes.title = "Notes";
  notes.variations.emplace_back().lead = dsp::LayerSpec(std::string("C4 D4"));
  dsp::SongDocument blank;
  blank.title = "Blank";
  // A lead line of blanks holds no note and does not count as a melody. Together with the pattern
  // bass this makes a song that may be shared.
  blank.variations.emplace_back().lead = dsp::LayerSpec(std::string("   "));
  dsp::PatternSpec pattern;
  pattern.pattern = "x";
  blank.variations.back().bass = dsp::LayerSpec(pattern);
  EXPECT_TRUE(check_songs_shareable({blank}).has_value());
  // The shareable song comes first and is passed over; of the two others the message names the
  // first in the list, Tune, and not Notes.
  EXPECT_EQ(check_songs_shareable({blank, midi, notes}).error(),
            "[COMMUNITY_SONG_NOT_SHAREABLE] This voice contains the song \"Tune\", which cannot be shared: it was imported "
            "from a MIDI file. Choose a bundled song or a song made from chords and patterns, then share again.");
  EXPECT_NE(check_songs_shareable({notes}).error().find("\"Notes\", which cannot be shared: it contains a melody or note line."),
            std::string::npos);
}

}  // namespace
}  // namespace kivo::app::community_install_test
