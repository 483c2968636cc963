// Community and starter voices against a local HTTPS server, with a stand-in for the worker's
// model probe: validation before any file work, install and replace, a refused model, pictures,
// the avatar repair, and the starter pack's install, repair and second run.
#include <algorithm>
#include <array>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/library/voice_library/community_voices.h"
#include "app/library/voice_library/starter_voices.h"
#include "config_test_support.h"
#include "https_download_server.h"

namespace kivo::app::voice_downloads_test {
namespace {

namespace fs = std::filesystem;
using https_test_support::HttpsDownloadServer;
using testing::paths_under;

// Not a real model: the replaced probe answers in place of a worker, so what matters is that the
// 4000 bytes equal the size the requests declare.
const std::string kModel(4000, 'o');
const std::string kPicture = "RIFF-picture";

// The model class the install test expects comes from these values: 40000 gives the 40k, and 768,
// v2 and web appear as they are.
core::WorkerModelInfo probed() {
  return core::WorkerModelInfo{40000, false, 768, true, "v2", "web", 4, 1};
}

// Keeps every file under the test's temporary folder and records what the installers report. The
// environments it makes hold callbacks that capture the fixture, so they must not outlive it.
class VoiceDownloadsTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    std::ofstream(folder_ / "model.bin", std::ios::binary) << kModel;
    std::ofstream(folder_ / "picture.bin", std::ios::binary) << kPicture;
  }
  // A route's script is a list of replies. This one holds a single 200 reply whose body is read
  // from the named file, so the file must exist before the route is asked for.
  std::string file_reply(const char* name) const {
    return R"([{"status":200,"body_file":")" + (folder_ / name).string() + R"("}])";
  }
  // With a null server the HTTP options stay at their defaults, which suits only requests that are
  // refused before a download starts.
  ModelDownloadEnvironment environment(const HttpsDownloadServer* server) {
    ModelDownloadEnvironment env{paths_under(folder_)};
    if (server != nullptr) env.services.http = server->client_options();
    // Reports 2^40 bytes (1 TiB) free, so the result does not depend on the disk of the machine
    // that runs the test.
    env.services.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
    // Returns at once, so a wait between attempts costs the test no time.
    env.services.wait = [](std::chrono::seconds) {};
    // Name and payload are joined by one space, which lets a test check the event's name as a
    // prefix and search the JSON behind it.
    env.services.emit = [this](std::string event, base::json::Value payload) {
      events_.push_back(event + " " + payload.dump());
    };
    // The community host must match the one `community` writes into its URLs, or the requests
    // would be refused before reaching the server.
    env.sources.community_host = "voices.test";
    env.sources.cdn_host = "cdn.test";
    env.sources.web_origin = "https://web.test";
    // The refusal flag is read when the probe runs, not when the environment is made, so a test
    // can change it between installs.
    env.probe = [this](const std::string& path) -> std::expected<core::WorkerModelInfo, std::string> {
      probed_paths_.push_back(path);
      if (refuse_probe_) return std::unexpected(std::string("[UNSUPPORTED_RVC_GRAPH] no"));
      return probed();
    };
    return env;
  }
  fs::path voices() const { return folder_ / "data" / "daze.marlquist.app" / "voices"; }
  // Reads the saved file anew at each call, so the expectations check what was written to disk and
  // not a library held in memory.
  VoiceLibrary library() const { return load_voice_library(folder_ / "data" / "daze.marlquist.app" / "voices.json"); }

  std::vector<std::string> events_;
  std::vector<std::string> probed_paths_;
  bool refuse_probe_ = false;
};

// Builds a request that passes the checks as long as its arguments do. Model and picture paths
// both derive from the id, so a test server needs routes under the same id.
CommunityVoiceRequest community(std::string id, std::uint64_t size, std::int32_t pitch) {
  return CommunityVoiceRequest{id, "Voice " + id, "https://voices.test/v/" + id + ".onnx", size,
                               "https://voices.test/p/" + id + ".webp", pitch};
}

TEST_F(VoiceDownloadsTest, CommunityRequestsAreCheckedBeforeAnyFileWork) {
  const ModelDownloadEnvironment env = environment(nullptr);
  struct Case {
    const char* name;
    CommunityVoiceRequest request;
    const char* want;
  };
  // Changes the URL and nothing else, so a refusal in these cases can come only from the address.
  auto with_url = [](std::string url) {
    CommunityVoiceRequest request = community("a", 10, 0);
    request.download_url = std::move(url);
    return request;
  };
  const char* rejected = "[DOWNLOAD_REJECTED] This voice is not available from Kivo's approved download service.";
  const char* details =
      "[DOWNLOAD_CATALOG_MISMATCH] This voice's download details are invalid. Refresh the voice library and try again.";
  const char* pitch =
      "[DOWNLOAD_CATALOG_MISMATCH] This voice's pitch settings are invalid. Refresh the voice library and try again.";
  // The user info case puts the approved name before the @, while the real host is what follows
  // it, so comparing the start of the address would be fooled. 2 GiB is 2,147,483,648 bytes, and
  // the size case is one byte more. Pitch is tried on both sides of zero.
  const Case cases[] = {
      {"http on the approved host", with_url("http://voices.test/a.onnx"), rejected},
      {"another host over https", with_url("https://other.test/a.onnx"), rejected},
      {"approved name inside user info", with_url("https://voices.test@other.test/a.onnx"), rejected},
      {"size 0", community("a", 0, 0), details},
      {"size over 2 GiB", community("a", 2'147'483'649, 0), details},
      {"pitch 13", community("a", 10, 13), pitch},
      {"pitch -13", community("a", 10, -13), pitch},
      {"empty id", community("", 10, 0), details},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = install_community_voice(env, c.request);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.want);
  }
  // Even the parent voices folder is absent, so none of the refused requests got as far as
  // creating a directory.
  EXPECT_FALSE(fs::exists(voices()));
}

TEST_F(VoiceDownloadsTest, CommunityVoiceInstallsReplacesAndRefusesIncompatibleModels) {
  // The same model file stands behind three paths. No picture is routed for other-v1, which makes
  // its avatar request fail while its model succeeds.
  HttpsDownloadServer server(folder_ / "server",
                             R"({"/v/egirl-v1.onnx":)" + file_reply("model.bin") + R"(,"/p/egirl-v1.webp":)" +
                                 file_reply("picture.bin") + R"(,"/v/odd.onnx":)" + file_reply("model.bin") +
                                 R"(,"/v/other-v1.onnx":)" + file_reply("model.bin") + "}");
  const ModelDownloadEnvironment env = environment(&server);

  auto egirl = install_community_voice(env, community("egirl-v1", kModel.size(), 0));
  ASSERT_TRUE(egirl) << egirl.error();
  // The request asked for pitch 0, so the 9 is set by the installer for this voice. The second
  // voice below keeps the -3 it asked for.
  EXPECT_EQ(egirl->pitch_shift, 9);
  EXPECT_EQ(egirl->source, VoiceSource::kCommunity);
  EXPECT_EQ(egirl->image_path, "egirl-v1/avatar.webp");
  EXPECT_EQ(egirl->model_class(), "rvc-v2-f32-40k-768-f0-web");
  EXPECT_EQ(fs::file_size(voices() / "egirl-v1" / "model.onnx"), kModel.size());
  EXPECT_EQ(fs::file_size(voices() / "egirl-v1" / "avatar.webp"), kPicture.size());
  // The model is fetched under this temporary name, and after a successful install it must be
  // gone.
  EXPECT_FALSE(fs::exists(voices() / "egirl-v1" / "model.onnx.downloading"));
  ASSERT_FALSE(events_.empty());
  // The last event has to report 100 percent, so that a progress display does not stop short of
  // the end.
  EXPECT_TRUE(events_.back().starts_with("community-voice-download-progress ")) << events_.back();
  EXPECT_NE(events_.back().find(R"("percent":100)"), std::string::npos) << events_.back();

  // A second voice (its picture answers 404), then the first again: it keeps its place.
  auto other = install_community_voice(env, community("other-v1", kModel.size(), -3));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->pitch_shift, -3);
  EXPECT_EQ(other->image_path, std::nullopt);
  EXPECT_FALSE(fs::exists(voices() / "other-v1" / "avatar.webp"));
  // Installing an id that is already there replaces its entry in place: the count stays at two and
  // the voice stays first.
  ASSERT_TRUE(install_community_voice(env, community("egirl-v1", kModel.size(), 0)));
  ASSERT_EQ(library().voices.size(), 2u);
  EXPECT_EQ(library().voices[0].id, "egirl-v1");

  // The dot and the space each become an underscore in the stored id, giving a_b_c. The model URL
  // is set by hand because the one built from this id has no route.
  CommunityVoiceRequest odd_request = community("a.b c", kModel.size(), 0);
  odd_request.download_url = "https://voices.test/v/odd.onnx";
  auto odd = install_community_voice(env, odd_request);
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->id, "a_b_c");

  // The worker cannot open the model: nothing stays of a new voice.
  refuse_probe_ = true;
  // The first server has no route for new-v1, so a second one with its own folder serves the
  // model. The download therefore succeeds and the refusal comes from the probe.
  HttpsDownloadServer second(folder_ / "server2", R"({"/v/new-v1.onnx":)" + file_reply("model.bin") + "}");
  auto incompatible = install_community_voice(environment(&second), community("new-v1", kModel.size(), 0));
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error(),
            "[DOWNLOAD_MODEL_INCOMPATIBLE] This AI voice isn't compatible with Kivo. Please try another voice.");
  // The voice's whole folder must go, not just the model file, and the library must not gain an
  // entry.
  EXPECT_FALSE(fs::exists(voices() / "new-v1"));
  // The three are egirl-v1, other-v1 and a_b_c. Neither the reinstall nor the refused voice added
  // one.
  EXPECT_EQ(library().voices.size(), 3u);
}

TEST_F(VoiceDownloadsTest, APictureOffTheApprovedHostIsNeverFetched) {
  HttpsDownloadServer server(folder_ / "server", R"({"/v/pic-v1.onnx":)" + file_reply("model.bin") +
                                                     R"(,"/p/pic.webp":)" + file_reply("picture.bin") + "}");
  const ModelDownloadEnvironment env = environment(&server);
  // The picture address fails by scheme, by host, by a bare loopback address and by a host hidden
  // behind user info. In each case the voice itself still installs, just without an image.
  for (const char* url : {"http://voices.test/p/pic.webp", "https://other.test/p/pic.webp",
                          "https://127.0.0.1/p/pic.webp", "https://voices.test@other.test/p/pic.webp"}) {
    SCOPED_TRACE(url);
    CommunityVoiceRequest request = community("pic-v1", kModel.size(), 0);
    request.image_url = url;
    auto installed = install_community_voice(env, request);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->image_path, std::nullopt);
    EXPECT_FALSE(fs::exists(voices() / "pic-v1" / "avatar.webp"));
  }
  // A missing image path could also mean a fetch that failed, so the server's log is checked as
  // well: no picture path was ever asked for.
  for (const std::string& asked : server.requests()) EXPECT_EQ(asked.find("/p/"), std::string::npos) << asked;
}

TEST_F(VoiceDownloadsTest, AvatarRepairFetchesMissingBuiltInPicturesOnce) {
  fs::create_directories(voices());
  VoiceLibrary start;
  // This entry names a picture file that does not exist, which is what the repair looks for. The
  // model is not on disk either, so the repair does not depend on it.
  start.voices.push_back(VoiceEntry{.id = "egirl-v1", .name = "E", .model_path = "egirl-v1/model.onnx",
                                    .image_path = "egirl-v1/gone.webp", .created_at = "x"});
  // A voice that is not built in and has no picture must be left alone, which is why one repair is
  // expected and not two.
  start.voices.push_back(VoiceEntry{.id = "mine", .name = "M", .model_path = "mine/model.onnx", .created_at = "x"});
  ASSERT_TRUE(save_voice_library(start, folder_ / "data" / "daze.marlquist.app" / "voices.json"));
  // The one route lies under the web origin's path and not under the community host's, so a
  // repaired picture can have come only from there.
  HttpsDownloadServer server(folder_ / "server", R"({"/ios-app/voices/egirl.webp":)" + file_reply("picture.bin") + "}");
  const ModelDownloadEnvironment env = environment(&server);
  auto repaired = repair_voice_images(env);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, 1u);
  EXPECT_EQ(library().voices[0].image_path, "egirl-v1/avatar.webp");
  // The first run saved the new image path, so the second finds nothing to do. The fallback of 99
  // turns a failed call into a mismatch instead of letting it pass as zero.
  EXPECT_EQ(repair_voice_images(env).value_or(99), 0u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(VoiceDownloadsTest, StarterVoicesInstallThenSkipThenRestoreAnEntry) {
  // The null last member means that the row asks for no pinned digest, so these rows install
  // without one. The next test sets it.
  const std::array<StarterVoice, 2> rows{{
      {"starter_female_demo", "Female Demo", "/voices/female_demo.onnx", "/voices/female_demo_avatar.png",
       kModel.size(), nullptr},
      {"starter_male_demo", "Male Demo", "/voices/male_demo.onnx", "/voices/male_demo_avatar.png", kModel.size(),
       nullptr},
  }};
  HttpsDownloadServer server(folder_ / "server", R"({"/voices/female_demo.onnx":)" + file_reply("model.bin") +
                                                     R"(,"/voices/male_demo.onnx":)" + file_reply("model.bin") +
                                                     R"(,"/voices/female_demo_avatar.png":)" +
                                                     file_reply("picture.bin") + "}");
  const ModelDownloadEnvironment env = environment(&server);
  EXPECT_FALSE(check_starter_voices(env, rows));
  ASSERT_TRUE(download_starter_voices(env, rows));
  // The check passes although the male voice has no avatar: a missing picture does not make the
  // pack incomplete.
  EXPECT_TRUE(check_starter_voices(env, rows));
  VoiceLibrary installed = library();
  ASSERT_EQ(installed.voices.size(), 2u);
  EXPECT_EQ(installed.voices[0].source, VoiceSource::kBundled);
  EXPECT_EQ(installed.voices[0].image_path, "starter_female_demo/avatar.png");
  EXPECT_EQ(installed.voices[1].image_path, std::nullopt);  // its avatar answered 404
  // Remembered so that the second run can be shown to add no request, not even a new try for the
  // avatar that answered 404.
  const std::size_t requests = server.requests().size();

  ASSERT_TRUE(download_starter_voices(env, rows));
  EXPECT_EQ(server.requests().size(), requests);

  // The male entry is lost while its model stays: restored without a download, keeping nothing else.
  installed.voices.pop_back();
  // Marks the surviving entry with a value the pack does not set. If the repair rewrote both
  // entries, the 5 would be lost.
  installed.voices[0].pitch_shift = 5;
  ASSERT_TRUE(save_voice_library(installed, folder_ / "data" / "daze.marlquist.app" / "voices.json"));
  ASSERT_TRUE(download_starter_voices(env, rows));
  EXPECT_EQ(library().voices.size(), 2u);
  EXPECT_EQ(library().voices[0].pitch_shift, 5);
  const auto after = server.requests();
  // The one request is from the first install. The restored entry used the model file still on
  // disk.
  EXPECT_EQ(std::count(after.begin(), after.end(), "/voices/male_demo.onnx"), 1);
}

// A build without the delivery network, or with it and without the pinned digest a row asks for,
// requests nothing and leaves no voice folder behind.
TEST_F(VoiceDownloadsTest, StarterVoicesWithoutASourceCreateNothing) {
  const std::array<StarterVoice, 1> rows{{
      {"starter_female_demo", "Female Demo", "/voices/female_demo.onnx", "/voices/female_demo_avatar.png",
       kModel.size(), &DownloadSources::starter_female_sha256},
  }};
  HttpsDownloadServer server(folder_ / "server", R"({"/voices/female_demo.onnx":)" + file_reply("model.bin") + "}");
  struct Case {
    const char* name;
    std::string cdn_host;
  };
  for (const Case& c : {Case{"no host", ""}, Case{"a host and no digest", "cdn.test"}}) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case, so that the host changed for one does not carry over to
    // the next.
    ModelDownloadEnvironment env = environment(&server);
    env.sources.cdn_host = c.cdn_host;
    auto refused = download_starter_voices(env, rows);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "[DOWNLOAD_NOT_SET_UP] The starter voice Female Demo can't be downloaded: downloads are not set up in "
              "this build. Add a voice file of your own (.onnx or .pth) in the Voice Library instead.");
    EXPECT_FALSE(fs::exists(voices() / "starter_female_demo"));
  }
  // The server does have a route for the model, so an empty log shows that the refusal came before
  // the request and not from a failed one.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kivo::app::voice_downloads_test
