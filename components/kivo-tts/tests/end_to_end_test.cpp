/*
 * Runs each engine family from a model folder to a WAV file and back. Fixture models are copied to
 * where a download would put them, their specs are adjusted to the fixture sizes, and the engine
 * is loaded and asked to speak. The expected sample count is worked out separately for each family
 * from the ids its text produces. The speech is then written through libsndfile, read back and
 * compared sample for sample.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kivo-tts/catalogue.h"
#include "kivo-tts/engine.h"
#include "kivo-tts/supertonic.h"
#include "tts_test_support.h"

namespace kivo::tts::end_to_end_test {

using testing::ScratchFolder;

// Mixes punctuation, an apostrophe and digits, so the text steps have more than plain words to
// handle.
constexpr const char* kSentence = "Hello, world! It's 12:30.";

std::uint64_t size_of(const std::filesystem::path& path) { return std::filesystem::file_size(path); }

// Writes mono float samples as a WAV file and reads them back through libsndfile.
struct WavReadBack {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;
};

// Float WAV stores the samples without rounding, which lets the caller compare them for equality.
// A failed open is reported and gives an empty result, since gtest's ASSERT macros can't be used
// in a function that returns a value.
WavReadBack round_trip(const std::filesystem::path& path, const Speech& speech) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(speech.sample_rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(out, nullptr) << sf_strerror(nullptr);
  if (out == nullptr) return {};
  EXPECT_EQ(sf_writef_float(out, speech.samples.data(), static_cast<sf_count_t>(speech.samples.size())),
            static_cast<sf_count_t>(speech.samples.size()));
  // Closing completes the file on disk, so it must happen before the file is opened again.
  sf_close(out);
  // libsndfile expects the format field to be zero when it opens a file for reading, apart from
  // raw files.
  SF_INFO read_info{};
  SNDFILE* in = sf_open(path.c_str(), SFM_READ, &read_info);
  EXPECT_NE(in, nullptr) << sf_strerror(nullptr);
  if (in == nullptr) return {};
  // Sized by frames alone, which is enough because the file was written with one channel.
  WavReadBack back{read_info.samplerate, read_info.channels, std::vector<float>(static_cast<std::size_t>(read_info.frames))};
  sf_readf_float(in, back.samples.data(), read_info.frames);
  sf_close(in);
  return back;
}

std::string joined_tokens(std::string_view text) {
  const auto tokens = phoneme_tokens(text);
  return std::accumulate(tokens.begin(), tokens.end(), std::string());
}

// The fixture Supertonic bundle speaks 0.02 s per text id in frames of 512 samples.
std::size_t supertonic_length(const SupertonicModel& model, std::string_view text) {
  const auto chunks = supertonic_chunks(text, 300);
  std::size_t total = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const auto prepared = prepare_supertonic_text(model.unicode_indexer, chunks[k], "en");
    const float d = static_cast<float>(prepared->text_ids.size()) * 0.02f;
    // Adding 511 before dividing by 512 rounds up, so a partly filled frame counts as a whole one.
    const auto frames = std::max<std::size_t>((static_cast<std::size_t>(d * 44100.0f) + 511) / 512, 1);
    total += (k > 0 ? 13230 : 0) +
             std::min(frames * 512, static_cast<std::size_t>(std::round(std::max(d, 0.05f) * 44100.0f)));
  }
  return total;
}

// Gives each test its own scratch folder and copies fixtures into it, so files written by one test
// don't reach another.
class DownloadedModels : public ::testing::Test {
 protected:
  // The folder a download leaves: models/<id> holding the catalogue's file names and subfolders.
  std::filesystem::path lay_out(const char* fixture, const std::string& id) const {
    return scratch_.copy(fixture, "tts/models/" + id);
  }
  ScratchFolder scratch_;
};

TEST_F(DownloadedModels, EveryFamilySpeaksIntoWavFilesOfTheFixturesLengths) {
  const auto catalogue = tts_model_catalogue("");
  TtsModelSpec kokoro = *find_tts_model(catalogue, "kokoro-fp32");
  TtsModelSpec supertonic = *find_tts_model(catalogue, "supertonic-3");
  const auto kokoro_folder = lay_out("kokoro", kokoro.id);
  const auto supertonic_folder = lay_out("supertonic", supertonic.id);
  // The catalogue lists the sizes of the real downloads. Replacing them with the fixtures' own
  // sizes lets the installed check below pass. Kokoro's voice sizes are left alone, so its fixture
  // voices must have the size the catalogue gives.
  kokoro.artifacts[0].sizeBytes = size_of(kokoro_folder / "model.onnx");
  for (TtsArtifact& artifact : supertonic.artifacts) artifact.sizeBytes = size_of(supertonic_folder / artifact.filename);
  for (TtsVoiceSpec& voice : supertonic.voices) voice.sizeBytes = size_of(supertonic_folder / *voice.file);

  TtsModelSpec kitten{.id = "kitten-nano", .name = "Kitten", .engine = TtsEngineKind::Kitten, .sampleRateHz = 24000};
  const auto kitten_folder = lay_out("kitten", kitten.id);
  kitten.artifacts = {{.filename = "model.onnx", .url = "", .sizeBytes = size_of(kitten_folder / "model.onnx"),
                       .sha256 = "", .kind = "onnx"}};
  TtsModelSpec piper{.id = "piper-amy", .name = "Amy", .engine = TtsEngineKind::Piper, .sampleRateHz = 22050};
  const auto piper_folder = lay_out("piper", piper.id);
  piper.artifacts = {
      {.filename = "voice.onnx", .url = "", .sizeBytes = size_of(piper_folder / "voice.onnx"), .sha256 = "", .kind = "onnx"},
      {.filename = "voice.onnx.json", .url = "", .sizeBytes = size_of(piper_folder / "voice.onnx.json"), .sha256 = "",
       .kind = "config"}};

  const std::string paragraphs =
      "The first paragraph introduces the voice. It speaks a few short sentences, and then it stops.\n\n"
      "The second paragraph goes on for longer, so that the whole text passes three hundred characters and "
      "the synthesis has to cut it into chunks. Each chunk is spoken on its own, and the chunks are joined "
      "with a short silence between them.";
  // Guards the fixture text: if it shrank to 300 characters or fewer, the last case might no
  // longer cover chunks joined by silence.
  ASSERT_GT(paragraphs.size(), 300u);

  struct Case {
    const TtsModelSpec* model_entry;
    std::filesystem::path folder;
    const char* voice;
    std::string text;
  } cases[] = {
      {&kokoro, kokoro_folder, "af_heart", kSentence},
      {&kitten, kitten_folder, "expr-voice-2-f", kSentence},
      {&piper, piper_folder, "", kSentence},
      {&supertonic, supertonic_folder, "F1", kSentence},
      {&supertonic, supertonic_folder, "M3", paragraphs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_entry->id + ": " + c.text.substr(0, 20));
    // Confirms the layout first, so a missing or wrongly sized file shows up here and not as a
    // load error.
    ASSERT_TRUE(is_tts_model_installed(*c.model_entry, c.folder));
    const auto engine = TtsEngine::load(*c.model_entry, c.folder);
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    const auto speech = synthesize_speech(*engine, c.text, c.voice, 1.0f, "en");
    ASSERT_TRUE(speech.has_value()) << speech.error().message;
    EXPECT_EQ(speech->sample_rate,
              c.model_entry->engine == TtsEngineKind::Supertonic ? 44100u : c.model_entry->sampleRateHz);

    std::size_t want = 0;
    switch (c.model_entry->engine) {
      case TtsEngineKind::Kokoro: {
        // The sequence is two ids longer than the symbols. The fixture returns one sample per id,
        // 257 more, and 600 per id: 10 ids give 10 + 257 + 6000 = 6267.
        const std::size_t tokens = kokoro_symbol_ids(joined_tokens(c.text)).size() + 2;
        want = tokens + 257 + 600 * tokens;
        break;
      }
      case TtsEngineKind::Kitten: {
        // Three extra ids here, and 5000 samples fewer than the same sum: 10 ids give 6267 - 5000
        // = 1267.
        const std::size_t tokens = kitten_symbol_ids(joined_tokens(c.text)).size() + 3;
        want = tokens + 257 + 600 * tokens - 5000;
        break;
      }
      case TtsEngineKind::Piper: {
        // ids, their count, three scales, then 256 samples per id.
        const std::size_t ids = (speech->samples.size() - 4) / 257;
        // The sample after the ids holds their count, which confirms the number derived from the
        // length.
        EXPECT_EQ(speech->samples[ids], static_cast<float>(ids));
        want = ids + 4 + 256 * ids;
        break;
      }
      case TtsEngineKind::Supertonic:
        want = supertonic_length(*engine->supertonic, c.text);
        break;
    }
    EXPECT_EQ(speech->samples.size(), want);

    // The text length is part of the name, so the two Supertonic cases write different files.
    const auto wav = scratch_ / ("tts/outputs/" + c.model_entry->id + std::to_string(c.text.size()) + ".wav");
    // sf_open doesn't create missing folders.
    std::filesystem::create_directories(wav.parent_path());
    const WavReadBack back = round_trip(wav, *speech);
    EXPECT_EQ(back.sample_rate, static_cast<int>(speech->sample_rate));
    EXPECT_EQ(back.channels, 1);
    EXPECT_EQ(back.samples, speech->samples);
  }
}

}  // namespace kivo::tts::end_to_end_test
