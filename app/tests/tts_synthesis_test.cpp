// One speech generation over the speech engine's generated Supertonic model: the text checks, the
// request's two JSON forms, progress, the WAV file, the remembered choice, the history item, the
// loaded-model cache and the conversion step through a stand-in converter.
#include "app/speech/tts/tts_synthesis.h"

#include <sndfile.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/tests/config_test_support.h"
#include "app/tests/tts_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"

namespace kivo::app::tts_synthesis_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One progress report as the callback received it. The defaulted equality lets ElementsAre compare
// whole lists, so a missing, extra or reordered stage fails a test.
struct Event {
  int percent;
  std::string stage;
  friend bool operator==(const Event&, const Event&) = default;
};

class TtsSynthesisTest : public testing::TempFolderTest {
 protected:
  // The base class goes first because the other paths are built from folder_. The catalogue entry
  // and the installed files are separate needs: an entry without files in its model folder is
  // refused, as the not-installed case below shows.
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    catalogue_ = {tts_testing::supertonic_entry()};
    tts_testing::install(folder_ / "data" / "daze.marlquist.app" / "tts" / "models" / "supertonic-test");
  }
  // Builds a new context around the fixture's own members for each run. The cache is passed by
  // address, so a model loaded by one run is still there for the next run in the same test. A test
  // has to set convert_ before it calls this.
  TtsSynthesisContext context() {
    return TtsSynthesisContext{*paths_, catalogue_,
                               [this](std::string event, base::json::Value payload) {
                                 // A failed ASSERT leaves just this callback, not the test. The
                                 // event is then not recorded, so the later comparison of events_
                                 // fails as well.
                                 ASSERT_EQ(event, "tts-progress");
                                 ASSERT_EQ(payload.size(), 2u);
                                 events_.push_back({payload["percent"].get<int>(), payload["stage"].get<std::string>()});
                                 // The hook runs inside the generation, which lets a test act
                                 // between two stages. Its argument refers into events_, so a hook
                                 // must not use it after causing another event, because the vector
                                 // may have moved.
                                 if (on_event_) on_event_(events_.back());
                               },
                               convert_, &clock_, &cache_};
  }
  static TtsSynthesizeRequest request(std::string text) {
    return TtsSynthesizeRequest{.text = std::move(text), .model_id = "supertonic-test", .voice_id = "M5"};
  }
  fs::path outputs() const { return folder_ / "data" / "daze.marlquist.app" / "tts" / "outputs"; }

  std::unique_ptr<platform::Paths> paths_;
  std::vector<tts::TtsModelSpec> catalogue_;
  std::vector<Event> events_;
  std::function<void(const Event&)> on_event_;
  SpeechConverter convert_;
  // A fixed time, so created_at can be compared as an exact text; the last 250 milliseconds come
  // back as its ".250".
  base::ManualClock clock_{base::Clock::WallTime(std::chrono::milliseconds(1'766'048'400'250))};
  TtsEngineCache cache_;
};

TEST(TtsSynthesizeRequestTest, ReadsObjectsAndArraysWithTheReadersTexts) {
  struct Case {
    const char* json;
    const char* error;  // empty: read
  };
  // Unknown members such as "other" are ignored, null stands for an absent language, and the
  // integer 1 is accepted for the speed. The array of nine elements is read too: the tenth is left
  // out and takes its default. With eleven elements the array is refused as too long.
  const Case cases[] = {
      {R"({"text":"a","modelId":"m","voiceId":"v"})", ""},
      {R"({"text":"a","modelId":"m","voiceId":"v","speed":1,"targetF0Hz":200,"language":null,"other":3})", ""},
      {R"({"text":"a","modelId":"m"})", "missing field `voiceId`"},
      {R"({"text":"a","modelId":"m","voiceId":"v","applyRvc":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["a","m","v",1.0,false,true,null,null,null])", ""},
      // The reader counts up to the first element without a default: rvcVoiceId, the seventh.
      {R"(["a","m","v"])", "invalid length 6, expected struct TtsSynthesizeRequest with 10 elements"},
      {R"(["a","m","v",1,false,true,null,null,null,true,1])",
       "invalid length 11, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct TtsSynthesizeRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = base::json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    const auto read = base::json::read_value<TtsSynthesizeRequest>(*value);
    // One set of expectations fits every readable case, because each either leaves out speed, the
    // automatic pitch and the history flag or gives the same values as their defaults.
    if (*c.error == '\0') {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->speed, 1.0f);
      EXPECT_TRUE(read->auto_pitch);
      EXPECT_TRUE(read->save_history);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(TtsWavTest, SamplesAreClampedScaledAndRoundedHalfAwayFromZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768, and louder input stops
  // at the same ends. 0.5 x 32767 is 16383.5 and goes to 16384. The last case is half a step,
  // which becomes 1; rounding halves to the even number would give 0 there.
  const Case cases[] = {{0.0f, 0},       {1.0f, 32767},      {-1.0f, -32767}, {2.0f, 32767},
                        {-3.0f, -32767}, {0.5f, 16384},      {-0.5f, -16384}, {1.0f / 32767.0f * 0.5f, 1}};
  for (const Case& c : cases) EXPECT_EQ(tts_pcm16(c.in), c.out) << c.in;
  // Whitespace is left out of the count, be it ASCII or, in the next check, the ideographic space,
  // the no-break space and the line separator. Characters are counted, not bytes.
  EXPECT_EQ(tts_letter_count("a b\tc"), 3u);
  EXPECT_EQ(tts_letter_count("\u3000x\u00a0y\u2028"), 2u);
}

TEST_F(TtsSynthesisTest, TextChecksComeBeforeTheGenerationStarts) {
  struct Case {
    std::string text;
    const char* error;
  };
  std::string limit;
  // One character short of the limit, so that a single emoji fills it and two go past it: 7999 + 2
  // = 8001.
  for (int i = 0; i < 7999; ++i) limit += "a";
  const Case cases[] = {
      {" \n\t ", "Enter some text to speak."},
      {limit + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "Keep it under 8000 characters per generation."},
  };
  for (const Case& c : cases) {
    const auto done = run_tts_synthesis(context(), request(c.text));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
  }
  // Neither refused text produced a progress event, so a caller sees no stage for input that was
  // turned down.
  EXPECT_TRUE(events_.empty());
  // 8000 characters pass the check (the unknown model then ends it after the first stage).
  TtsSynthesizeRequest at_limit = request(limit + "\xF0\x9F\x98\x80");
  // This text has 8000 code points but 8003 bytes, since the emoji takes four bytes in UTF-8 and
  // would be two units in UTF-16. It gets through because the limit counts code points.
  at_limit.model_id = "no-such-model";
  const auto unknown = run_tts_synthesis(context(), at_limit);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unknown TTS model.");
  EXPECT_THAT(events_, ElementsAre(Event{5, "Preparing model\u2026"}));
}

TEST_F(TtsSynthesisTest, AGenerationWritesTheWavTheHistoryAndTheChoice) {
  const auto done = run_tts_synthesis(context(), request("  Hello there.  "));
  ASSERT_TRUE(done.has_value()) << done.error();
  // The load stage appears because the cache starts empty, and no conversion stage appears because
  // the request does not ask for one.
  EXPECT_THAT(events_, ElementsAre(Event{5, "Preparing model\u2026"}, Event{15, "Loading ONNX engine\u2026"},
                                   Event{35, "Synthesizing speech\u2026"}, Event{90, "Writing audio\u2026"},
                                   Event{100, "Done"}));
  EXPECT_EQ(done->language, "en");
  EXPECT_EQ(done->sample_rate, 44100u);
  // The text is trimmed before it is counted: "Hello there." has twelve characters, and without
  // the inner space eleven remain. The full stop counts.
  EXPECT_EQ(done->letter_count, 11u);
  EXPECT_FALSE(done->applied_rvc);
  EXPECT_EQ(done->pitch_shift, 0);
  EXPECT_FALSE(done->target_f0_hz.has_value());
  EXPECT_EQ(fs::path(done->output_path).parent_path(), outputs());
  EXPECT_THAT(fs::path(done->output_path).filename().string(), ::testing::MatchesRegex("tts_[0-9a-f-]{36}\\.wav"));

  SF_INFO info{};
  SNDFILE* file = sf_open(done->output_path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  sf_close(file);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The file is mono, so its frames equal its samples, and the reported length must be frames
  // divided by the rate.
  EXPECT_FLOAT_EQ(done->duration_secs, static_cast<float>(info.frames) / 44100.0f);
  EXPECT_EQ(std::distance(fs::directory_iterator(outputs()), fs::directory_iterator()), 1) << "no temporary left";

  const TtsHistoryItem& item = done->history_item;
  EXPECT_EQ(item.text, "Hello there.");
  // The request carries the voice id "M5"; the label and the model name are looked up in the
  // catalogue entry.
  EXPECT_EQ(item.voice_label, "Kenji");
  EXPECT_EQ(item.model_name, "Supertonic Test");
  EXPECT_EQ(item.created_at, "2025-12-18T09:00:00.250+00:00");
  const auto history = load_tts_history(*paths_);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front(), item);
  const AppConfig config = read_app_config_locked(*paths_);
  EXPECT_EQ(config.tts.last_model_id, "supertonic-test");
  EXPECT_EQ(config.tts.last_voice_id, "M5");
  const std::string reply = tts_synthesize_reply_json(*done);
  // Checked as text because an absent target must be written as null rather than left out, and
  // because the order of the members counts here.
  EXPECT_THAT(reply, HasSubstr(R"("targetF0Hz":null,"language":"en","historyItem":{"id":)"));

  // The same model again: no load stage; without history nothing is sent, stored or remembered.
  events_.clear();
  TtsSynthesizeRequest quiet = request("Bonjour");
  quiet.save_history = false;
  // This id is not in the catalogue. The generation still succeeds, and the history item falls
  // back to the id as its label.
  quiet.voice_id = "nobody";
  quiet.target_f0_hz = 200.0f;
  const auto again = run_tts_synthesis(context(), quiet);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(again->history_item.voice_label, "nobody");
  // The requested target is reported although no conversion ran.
  EXPECT_EQ(again->target_f0_hz, 200.0f);
  EXPECT_EQ(load_tts_history(*paths_)->size(), 1u);
}

TEST_F(TtsSynthesisTest, FailuresOfTheModelStepsAndAModelDeletedMidway) {
  TtsSynthesizeRequest missing = request("Hello");
  catalogue_.push_back(tts_testing::supertonic_entry());
  // The copied entry differs just in its id, so the model is known but has no files in its own
  // folder. That gives a different error from an unknown id.
  catalogue_.back().id = "not-installed";
  missing.model_id = "not-installed";
  auto failed = run_tts_synthesis(context(), missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Download this TTS model before generating.");

  // A deletion between the load and the synthesis empties the cache: the generation fails, the
  // next one loads again.
  events_.clear();
  // The 35 percent event comes after the load and before the synthesis, so deleting here takes the
  // loaded model out of the shared cache while the run still needs it.
  on_event_ = [this](const Event& event) {
    if (event.percent == 35) {
      ASSERT_TRUE(tts_delete_model(*paths_, "supertonic-test", cache_).has_value());
    }
  };
  failed = run_tts_synthesis(context(), request("Hello"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "TTS engine failed to load.");
  // The hook has to go before the next run, or it would delete the model again at 35 percent.
  // Installing then puts the files back for that run to load.
  on_event_ = nullptr;
  tts_testing::install(folder_ / "data" / "daze.marlquist.app" / "tts" / "models" / "supertonic-test");
  events_.clear();
  ASSERT_TRUE(run_tts_synthesis(context(), request("Hello")).has_value());
  EXPECT_EQ(events_.at(1), (Event{15, "Loading ONNX engine\u2026"}));
}

// Starts a second generation from the progress callback of the first, at its first stage. The
// second must be refused with an error rather than wait for the first to end.
TEST_F(TtsSynthesisTest, OnlyOneGenerationRunsAtATime) {
  std::atomic<bool> inner_ran{false};
  on_event_ = [&](const Event& event) {
    // Acting on one stage keeps the check to a single inner run. The refused run sends no event
    // itself, so the hook does not call itself again.
    if (event.percent != 5) return;
    const auto inner = run_tts_synthesis(context(), request("Second"));
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error(), "A TTS generation is already running.");
    inner_ran = true;
  };
  ASSERT_TRUE(run_tts_synthesis(context(), request("First")).has_value());
  // Shows that the hook got through its checks. If it had not been called, or had left at a failed
  // ASSERT, the outer run alone could still succeed.
  EXPECT_TRUE(inner_ran);
  on_event_ = nullptr;
  EXPECT_TRUE(run_tts_synthesis(context(), request("Third")).has_value()) << "the flag is free again";
}

TEST_F(TtsSynthesisTest, TheConversionStepReplacesTheSpeechAndReportsItsPitch) {
  std::optional<float> seen_source;
  // Stands in for the voice conversion. It checks that it gets the engine's samples and rate, and
  // returns 40000 samples at 40000 Hz, so the result must last one second and carry the new rate
  // instead of 44100.
  convert_ = [&](const TtsSynthesizeRequest& asked, std::vector<float> samples, std::uint32_t rate,
                 std::optional<float> source) -> std::expected<ConvertedSpeech, std::string> {
    EXPECT_EQ(rate, 44100u);
    EXPECT_FALSE(samples.empty());
    EXPECT_EQ(asked.rvc_voice_id, "tone");
    seen_source = source;
    return ConvertedSpeech{std::vector<float>(40000, 0.25f), 40000, 7, 220.0f, "Tone Voice"};
  };
  TtsSynthesizeRequest converted = request("Hello");
  converted.apply_rvc = true;
  converted.rvc_voice_id = "tone";
  const auto done = run_tts_synthesis(context(), converted);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->sample_rate, 40000u);
  EXPECT_FLOAT_EQ(done->duration_secs, 1.0f);
  EXPECT_EQ(done->pitch_shift, 7);
  EXPECT_EQ(done->target_f0_hz, 220.0f);
  // The source pitch is optional and estimated by the run, so the test compares it with what the
  // converter was given instead of a fixed number.
  EXPECT_EQ(done->source_f0_hz, seen_source);
  EXPECT_EQ(done->history_item.rvc_voice_name, "Tone Voice");
  EXPECT_TRUE(done->history_item.applied_rvc);

  // A converter's error must end the generation and reach the caller word for word.
  convert_ = [](const TtsSynthesizeRequest&, std::vector<float>, std::uint32_t,
                std::optional<float>) -> std::expected<ConvertedSpeech, std::string> {
    return std::unexpected(std::string("Choose an AI voice to convert into."));
  };
  const auto failed = run_tts_synthesis(context(), converted);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Choose an AI voice to convert into.");
}

}  // namespace kivo::app::tts_synthesis_test
