// Downloading a speech model from a scripted server on 127.0.0.1: every file fetched and checked,
// files already in place kept, a wrong digest leaving nothing, a model without digests refused
// before any request, one download per model, cancelling between files.
#include "app/speech/tts/tts_download.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/speech/tts/tts_store.h"
#include "app/tests/config_test_support.h"
#include "app/tests/download_test_server.h"
#include "app/tests/tts_test_support.h"
#include "kivo-tts/catalogue.h"

namespace kivo::app::tts_download_test {

namespace fs = std::filesystem;
using download_test_support::http_reply;
using download_test_support::ScriptedServer;

// Runs download_tts_model against local servers that hand out prepared replies, then checks the
// result, the emitted events, the requests received and the files on disk. Replies carry no file
// name, so their order has to match that of tts_download_items. The services are replaced so that
// disk space and waiting play no part. Running downloads are tracked in tts_download_registry(),
// which outlives a single test, so a test that occupies a model id has to release it.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TtsDownloadTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    // Reports 2^40 bytes free, so no test depends on the real disk.
    services_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
    // Returns at once, so pauses asked of this service cost the tests no time.
    services_.wait = [](std::chrono::seconds) {};
    services_.emit = [this](std::string event, base::json::Value payload) {
      EXPECT_EQ(event, "tts-download-progress");
      events_.push_back(payload);
      // Runs inside the download's own emit call, which lets a test act at an exact point of the
      // transfer. It is empty unless a test sets it.
      if (on_event_) on_event_(payload);
    };
  }
  fs::path model() const { return folder_ / "data" / "daze.marlquist.app" / "tts" / "models" / "supertonic-test"; }
  // The fixture's files in download order, each as one reply.
  std::vector<std::string> replies(const tts::TtsModelSpec& entry) const {
    std::vector<std::string> script;
    // Uses the same item list as the download, so the script follows any change in its order.
    for (const TtsDownloadItem& item : tts_download_items(entry)) {
      script.push_back(http_reply("200 OK", bytes_of(tts_testing::supertonic_fixture() / item.file_name)));
    }
    return script;
  }
  std::unique_ptr<platform::Paths> paths_;
  DownloadServices services_;
  std::vector<base::json::Value> events_;
  std::function<void(const base::json::Value&)> on_event_;
};

TEST_F(TtsDownloadTest, ItemsAndPartialNames) {
  const auto entry = tts_testing::supertonic_entry("http://x");
  tts::TtsModelSpec with_voices = entry;
  // Has a size and a digest but no address, so the count stays at 7 instead of rising to 8.
  with_voices.voices.push_back({.id = "no-url", .file = "voice_styles/F1.json", .sizeBytes = 1, .sha256 = "ab"});
  const auto items = tts_download_items(with_voices);
  ASSERT_EQ(items.size(), 7u) << "a voice without an address gives no item";
  EXPECT_EQ(items.front().file_name, "duration_predictor.onnx");
  EXPECT_EQ(items.back().file_name, "voice_styles/M5.json");
  // The partial name replaces the last extension, so model.onnx becomes model.part. A name without
  // an extension gets .part appended, and a leading dot does not count as an extension, so .hidden
  // becomes .hidden.part.
  EXPECT_EQ(tts_partial_path("/m/model.onnx"), fs::path("/m/model.part"));
  EXPECT_EQ(tts_partial_path("/m/voice_styles/M5.json"), fs::path("/m/voice_styles/M5.part"));
  EXPECT_EQ(tts_partial_path("/m/README"), fs::path("/m/README.part"));
  EXPECT_EQ(tts_partial_path("/m/.hidden"), fs::path("/m/.hidden.part"));
}

TEST_F(TtsDownloadTest, AModelIsFetchedFileByFileAndThenKept) {
  ScriptedServer server({});
  const auto entry = tts_testing::supertonic_entry(server.url(""));
  // The replies have to exist before this server starts, but its address is known only afterwards.
  // The script is therefore built from an entry with another address, of which only the file names
  // are used, and the catalogue is built again with the real one.
  ScriptedServer files(replies(entry));
  const std::vector<tts::TtsModelSpec> catalogue = {tts_testing::supertonic_entry(files.url(""))};
  const auto done = download_tts_model(*paths_, catalogue, services_, "supertonic-test");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(tts::is_tts_model_installed(catalogue[0], model()));
  EXPECT_EQ(files.requests().size(), 7u);
  EXPECT_EQ(files.requests().back(), "GET /voice_styles/M5.json HTTP/1.1");
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back()["modelId"], "supertonic-test");
  // part counts from 1 and fileIndex from 0: the last of seven files has part 7, and the first
  // event of the second run has fileIndex 0.
  EXPECT_EQ(events_.back()["part"], 7);
  EXPECT_EQ(events_.back()["totalParts"], 7);
  EXPECT_EQ(events_.back()["percent"], 100.0);
  EXPECT_FALSE(tts_download_registry().running("supertonic-test"));
  for (const auto& entry_file : fs::recursive_directory_iterator(model())) {
    EXPECT_NE(entry_file.path().extension(), ".part") << entry_file.path();
  }

  // Everything in place: nothing requested, one event per file, ending at 100 %.
  events_.clear();
  ASSERT_TRUE(download_tts_model(*paths_, catalogue, services_, "supertonic-test").has_value());
  // The server's list still holds the first run's seven requests, so an unchanged count means the
  // second run sent none.
  EXPECT_EQ(files.requests().size(), 7u);
  ASSERT_EQ(events_.size(), 7u);
  EXPECT_EQ(events_.back()["percent"], 100.0);
  EXPECT_EQ(events_.front()["fileIndex"], 0);
}

TEST_F(TtsDownloadTest, AWrongDigestFailsAndLeavesNothing) {
  const auto entry = tts_testing::supertonic_entry("");
  std::string wrong = bytes_of(tts_testing::supertonic_fixture() / "duration_predictor.onnx");
  // Changes one byte and keeps the length, so a comparison of sizes cannot catch it and only the
  // digest can.
  wrong[wrong.size() / 2] ^= 0x5a;
  // Three copies of the same reply, so a repeated attempt meets the same wrong bytes instead of a
  // server with nothing left to send.
  ScriptedServer server(std::vector<std::string>(3, http_reply("200 OK", wrong)));
  const std::vector<tts::TtsModelSpec> catalogue = {tts_testing::supertonic_entry(server.url(""))};
  const auto done = download_tts_model(*paths_, catalogue, services_, "supertonic-test");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "[DOWNLOAD_VERIFICATION_FAILED] The duration_predictor.onnx download did not pass Kivo's safety checks. "
            "Please try again.");
  // fs::is_empty throws if the path does not exist, so this also requires the model's folder to be
  // there, with neither the file nor its partial in it.
  EXPECT_TRUE(fs::is_empty(model()));
  EXPECT_FALSE(tts_download_registry().running("supertonic-test"));
}

TEST_F(TtsDownloadTest, RefusalsBeforeAnyRequest) {
  ScriptedServer server({});
  std::vector<tts::TtsModelSpec> catalogue = {tts_testing::supertonic_entry(server.url(""))};
  // One missing digest is enough to refuse the whole model, even though the two artifacts before
  // it could still be checked.
  catalogue[0].artifacts[2].sha256.clear();  // a build without the release's digests
  auto done = download_tts_model(*paths_, catalogue, services_, "supertonic-test");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "[DOWNLOAD_NOT_SET_UP] Supertonic Test can't be downloaded: downloads are not set up in this build. Place "
            "its files in " + model().string() + " instead.");
  EXPECT_FALSE(fs::exists(model()));

  // An id that looks like a path gets the same answer as one that is simply not in the catalogue.
  done = download_tts_model(*paths_, catalogue, services_, "../x");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Unknown TTS model.");
  done = download_tts_model(*paths_, catalogue, services_, "kokoro-fp32");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Unknown TTS model.");
  EXPECT_FALSE(fs::exists(model().parent_path() / "kokoro-fp32"));

  // The build's own catalogue carries no digests and no hub host: nothing is requested and no
  // folder is made.
  const auto built = tts::tts_model_catalogue();
  done = download_tts_model(*paths_, built, services_, "kokoro-fp32");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "[DOWNLOAD_NOT_SET_UP] Kokoro-82M FP32 can't be downloaded: downloads are not set up in this build. Place "
            "its files in " + (model().parent_path() / "kokoro-fp32").string() + " instead.");
  EXPECT_FALSE(fs::exists(model().parent_path()));

  // Restores the digests, so the occupied id is the only reason left to refuse.
  catalogue = {tts_testing::supertonic_entry(server.url(""))};
  ASSERT_NE(tts_download_registry().begin("supertonic-test"), nullptr);
  done = download_tts_model(*paths_, catalogue, services_, "supertonic-test");
  // Released before the assertions: a failing ASSERT leaves the test at once and would keep the id
  // occupied for later tests in the same process.
  tts_download_registry().end("supertonic-test");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "This TTS model is already downloading.");
  // Covers all the refusals above, since this server was running throughout.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TtsDownloadTest, CancellingBetweenFilesKeepsTheFinishedOnes) {
  const auto entry = tts_testing::supertonic_entry("");
  ScriptedServer server(replies(entry));
  const std::vector<tts::TtsModelSpec> catalogue = {tts_testing::supertonic_entry(server.url(""))};
  on_event_ = [](const base::json::Value& payload) {
    // Waits for the second file, index 1, to report progress, so the first one is complete by
    // then.
    if (payload["fileIndex"] == 1 && payload["percent"].get<double>() > 0.0) {
      tts_download_registry().cancel("supertonic-test");
    }
  };
  const auto done = download_tts_model(*paths_, catalogue, services_, "supertonic-test");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Download cancelled");
  // The finished file survives the cancel, a later one was never stored and no partial is left.
  // Whether text_encoder.onnx itself was completed is not checked.
  EXPECT_TRUE(fs::exists(model() / "duration_predictor.onnx"));
  EXPECT_FALSE(fs::exists(model() / "vector_estimator.onnx"));
  EXPECT_FALSE(fs::exists(model() / "text_encoder.part"));
  EXPECT_FALSE(tts::is_tts_model_installed(catalogue[0], model()));
  EXPECT_FALSE(tts_download_registry().running("supertonic-test")) << "a new download can start";
}

}  // namespace kivo::app::tts_download_test
