// The model check's documents, the guide voice and its files, and the parent's run with a shell
// script standing in for the child: outcomes and reports, the deadline on a manual clock, a cancel,
// and what changed while the child ran. The pinned core models are the generated fixtures.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_model_preflight/model_preflight_run.h"
#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"
#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "config_test_support.h"
#include "model_preflight_test_support.h"

namespace kivo::app::model_preflight_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using F = ModelPreflightFailure;

// A request that passes validation, for the tests to change one thing at a time. The voice's size
// and digest are made up, with no file behind them, so it suits the document tests but not the
// file checks.
RuntimeModelPreflightRequest valid_request() {
  const auto& pins = pinned_model_identities();
  RuntimeModelPreflightRequest r;
  r.nonce = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.package_version = "1.24.4-cu12";
  r.manifest_sha256 = std::string(64, 'b');
  r.device_selection = {"00000000:00000100", 0, 1};
  r.assets = {pins.pitch, pins.embedder, {"voice-1", 1000, std::string(64, 'c')}};
  // Values go by position. Pitch is on here and goes with 5 inputs; 3 inputs are accepted only
  // with pitch off, so a test that changes one of the two must change the other to stay valid.
  r.rvc_contract = {48000, false, 768, true, "v2", "web", 5, 1};
  return r;
}

// The two closing braces in the searched text end the recipe and then the document, which pins
// recipe as the last key. The reader must also take the newline that ends the file.
TEST(ModelPreflightDocuments, ARequestIsWrittenOnOneLineAndReadBackEqual) {
  const auto request = valid_request();
  const std::string text = write_model_preflight_request(request);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"schemaVersion\":2,\"nonce\":")) << text;
  EXPECT_NE(text.find(",\"recipe\":{\"pitch\":\"cuda\",\"embedder\":\"cpu\",\"rvc\":\"cuda\"}}"), std::string::npos) << text;
  EXPECT_EQ(read_model_preflight_request(text + "\n"), request);
}

// Each text is the good report with one edit, so a wrong verdict points at that edit.
TEST(ModelPreflightDocuments, ReportsAreReadStrictlyAtEveryLevel) {
  const auto request = valid_request();
  RuntimeModelPreflightReport report{2, request.nonce, request.package_version, request.manifest_sha256,
                                     request.device_selection, request.assets, request.rvc_contract, request.recipe,
                                     "model_ready", 48000, 2, 960, std::nullopt};
  const std::string good = write_model_preflight_report(report);
  // The report without its closing brace, so that a case can add a key or cut the last one and
  // close the object again. This relies on failureCode being written last.
  const std::string body = good.substr(0, good.size() - 1);
  // Changes the first match. The quote before sampleRate in the cases keeps it from matching
  // inside targetSampleRate. A text that is not found makes replace throw out_of_range, so a
  // renamed key shows up as a failed test and not as an unchanged text.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // A left-out failureCode and a null rate are both readable, while unknown keys, repeated keys
  // and values in other capitals are not.
  const Case cases[] = {
      {"as written", good, true},
      {"failureCode left out", body.substr(0, body.rfind(",\"failureCode\"")) + "}", true},
      {"targetSampleRate null", replaced("\"targetSampleRate\":48000", "\"targetSampleRate\":null"), true},
      {"an extra key detail", body + ",\"detail\":\"x\"}", false},
      {"status in other capitals", replaced("\"model_ready\"", "\"Model_Ready\""), false},
      {"an unknown recipe provider", replaced("\"embedder\":\"cpu\"", "\"embedder\":\"CPU\""), false},
      {"an extra key in an identity", replaced("\"id\":\"voice-1\"", "\"id\":\"voice-1\",\"x\":1"), false},
      {"a negative count", replaced("\"outputSamples\":960", "\"outputSamples\":-1"), false},
      {"a fractional rate", replaced("\"sampleRate\":48000", "\"sampleRate\":48000.5"), false},
      {"an unknown failure code", body.substr(0, body.rfind("null")) + "\"LATE\"}", false},
      {"a repeated key", body + ",\"status\":\"rejected\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_model_preflight_report(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << (read ? "" : read.error());
  }
}

// Limits are tested in pairs, the last good value and the first bad one: 128 and 129 bytes for the
// voice id, 1,073,741,824 and 1,073,741,825 bytes for the model.
TEST(ModelPreflightDocuments, RequestValidationFollowsTheRules) {
  struct Case {
    const char* name;
    std::function<void(RuntimeModelPreflightRequest&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"embedder on cuda", [](auto& r) { r.recipe.embedder = "cuda"; }, false},
      {"pitch on cpu", [](auto& r) { r.recipe.pitch = "cpu"; }, false},
      {"schema 1", [](auto& r) { r.schema_version = 1; }, false},
      {"voice id of 128 bytes", [](auto& r) { r.assets.rvc.id = std::string(128, 'a'); }, true},
      {"voice id of 129 bytes", [](auto& r) { r.assets.rvc.id = std::string(129, 'a'); }, false},
      {"voice id with a space", [](auto& r) { r.assets.rvc.id = "a b"; }, false},
      {"voice id with a dot", [](auto& r) { r.assets.rvc.id = "a.b"; }, false},
      {"voice id with a non-ASCII letter", [](auto& r) { r.assets.rvc.id = "\xc3\xa9t\xc3\xa9"; }, false},
      {"voice model of 0 bytes", [](auto& r) { r.assets.rvc.size_bytes = 0; }, false},
      {"voice model of 1 GiB", [](auto& r) { r.assets.rvc.size_bytes = 1'073'741'824; }, true},
      {"voice model of 1 GiB and a byte", [](auto& r) { r.assets.rvc.size_bytes = 1'073'741'825; }, false},
      {"pitch with 3 inputs", [](auto& r) { r.rvc_contract.input_count = 3; }, false},
      {"no pitch with 3 inputs",
       [](auto& r) {
         // Both fields change together: 3 inputs fail while pitch is on, as the case before this
         // one shows.
         r.rvc_contract.requires_f0 = false;
         r.rvc_contract.input_count = 3;
       },
       true},
      {"upper-case voice digest", [](auto& r) { r.assets.rvc.sha256 = std::string(64, 'C'); }, true},
      {"upper-case pitch digest",
       [](auto& r) {
         // The same change of case is accepted in the voice's digest and refused here, so the
         // pitch digest has to match its pinned text letter for letter.
         for (auto& ch : r.assets.pitch.sha256) ch = static_cast<char>(std::toupper(ch));
       },
       false},
      {"44100 Hz", [](auto& r) { r.rvc_contract.sample_rate = 44100; }, false},
      {"512 channels", [](auto& r) { r.rvc_contract.emb_channels = 512; }, false},
      {"3 outputs", [](auto& r) { r.rvc_contract.output_count = 3; }, false},
      {"nonce not a UUID", [](auto& r) { r.nonce = "n"; }, false},
      {"63-digit manifest", [](auto& r) { r.manifest_sha256.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that changes do not add up.
    auto request = valid_request();
    c.change(request);
    EXPECT_EQ(RuntimeModelPreflightRequest::validate(request), c.valid);
  }
}

// The order of the result matters, as the ids are compared as a list. The active voice moves to
// the front if it is eligible; the others keep the library's order.
TEST(ModelPreflightCandidates, TheActiveEligibleVoiceComesFirstAndEachIdOnce) {
  const RuntimeRvcModelContract contract{48000, false, 768, true, "v2", "web", 5, 1};
  // Every entry starts out eligible. The changed ones below each differ in one field, so that
  // field alone decides whether the voice is listed.
  const auto voice = [&](std::string id) { return testing::guide_voice_entry(std::move(id), contract); };
  VoiceEntry absolute = voice("abs");
  absolute.model_path = "/abs/model.onnx";
  VoiceEntry other_file = voice("other");
  other_file.model_path = "other/voice.onnx";
  VoiceEntry no_outputs = voice("no-outputs");
  no_outputs.output_count.reset();
  VoiceEntry backslash = voice("back");
  // The one changed path that stays eligible: a backslash is taken as a separator, so this counts
  // as model.onnx in the voice's own folder.
  backslash.model_path = "back\\model.onnx";
  VoiceEntry nested = voice("nested");
  // Ends in the voice's id and model.onnx like a good path, but has a folder in front, which is
  // enough to drop it.
  nested.model_path = "x/nested/model.onnx";

  struct Case {
    const char* name;
    VoiceLibrary library;
    std::vector<std::string> want;
  };
  // With voices a and b and b active, the result is b, a. If the active id is ineligible or not in
  // the library, the list is the eligible voices in library order, here a, c.
  const Case cases[] = {
      {"active first", {{voice("a"), voice("b")}, "b"}, {"b", "a"}},
      {"active not eligible", {{voice("a"), no_outputs, voice("c")}, "no-outputs"}, {"a", "c"}},
      {"active unknown", {{voice("a"), voice("c")}, "gone"}, {"a", "c"}},
      {"duplicates", {{voice("a"), voice("a"), voice("b")}, std::nullopt}, {"a", "b"}},
      {"ineligible paths and facts", {{absolute, other_file, no_outputs, nested, backslash}, std::nullopt}, {"back"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& candidate : model_preflight_candidates(c.library)) ids.push_back(candidate.voice_id);
    EXPECT_EQ(ids, c.want);
  }
}

// Fixture for the checks on files. The request is fixed in SetUp, while verify() and prepare()
// look at the disk when called, so a test changes a file in between and calls one of them again.
class ModelAssetsTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    profile_ = testing::make_model_check_profile(folder_ / "data", false);
    data_ = profile_.data;
  }
  std::expected<VerifiedModelAssetPaths, ModelAssetOutcome> verify() const {
    return verify_model_preflight_assets(data_, profile_.request.assets, profile_.request.rvc_contract);
  }
  std::expected<RuntimeModelPreflightAssets, ModelAssetOutcome> prepare() const {
    const auto& pins = pinned_model_identities();
    return prepare_model_preflight_request(data_, profile_.candidate, pins.pitch, pins.embedder);
  }
  // Changes the byte at offset 100 and leaves the size as it was, so a size check cannot find it.
  // The file must have at least 101 bytes; in a shorter one the read fails and nothing is written.
  static void flip_byte(const fs::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(100);
    char c = 0;
    file.read(&c, 1);
    // A file stream has one position for reading and writing, and the read moved it to 101. The
    // seek goes back to the same byte and is also required between a read and a write.
    file.seekp(100);
    c = static_cast<char>(c ^ 0x5A);
    file.write(&c, 1);
  }

  testing::ModelCheckProfile profile_;
  fs::path data_;
};

// The digest is compared with the fixture the voice was copied from, and the verified paths with
// canonical ones, so links and dots in the temporary folder's path do not matter.
TEST_F(ModelAssetsTest, PreparedAssetsNameTheGuideVoicesFileAndVerify) {
  auto assets = prepare();
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->rvc.id, "tone-voice");
  EXPECT_EQ(assets->rvc.size_bytes, fs::file_size(data_ / "voices" / "tone-voice" / "model.onnx"));
  EXPECT_EQ(assets->rvc.sha256, base::sha256_hex(base::sha256(testing::read_whole_file(
                                    testing::core_fixture("voice_tone_440.onnx")))));
  auto paths = verify();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->rvc, fs::canonical(data_ / "voices" / "tone-voice" / "model.onnx"));
  EXPECT_EQ(paths->pitch, fs::canonical(data_ / "models" / "rmvpe.onnx"));
}

// Something at the path that is not acceptable gives rejected; nothing there gives unavailable.
// The large file is made by truncate, which sets the length to 1,073,741,825 without writing a
// gibibyte.
TEST_F(ModelAssetsTest, AGuideVoiceModelMustBeARealFileOfOneByteToOneGibibyte) {
  const fs::path model = data_ / "voices" / "tone-voice" / "model.onnx";
  const std::string original = testing::read_whole_file(model);
  struct Case {
    const char* name;
    std::function<void()> make;
    // Read with * below, so every case must give a value.
    std::optional<ModelAssetOutcome> want;
  };
  const Case cases[] = {
      {"empty", [&] { std::ofstream(model, std::ios::trunc); }, ModelAssetOutcome::rejected},
      {"1 GiB and a byte (sparse)", [&] { ASSERT_EQ(::truncate(model.c_str(), 1'073'741'825), 0); },
       ModelAssetOutcome::rejected},
      {"a link to a real model",
       [&] {
         // The link leads to the original bytes, so it is refused for being a link and not for its
         // content.
         testing::write_test_file(folder_ / "elsewhere.onnx", original);
         fs::remove(model);
         fs::create_symlink(folder_ / "elsewhere.onnx", model);
       },
       ModelAssetOutcome::rejected},
      {"missing", [&] { fs::remove(model); }, ModelAssetOutcome::unavailable},
      {"no voices folder", [&] { fs::remove_all(data_ / "voices"); }, ModelAssetOutcome::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto assets = prepare();
    ASSERT_FALSE(assets);
    EXPECT_EQ(assets.error(), *c.want);
    // The folder goes first, because a case may have left a link there and writing to the path
    // would follow it to elsewhere.onnx. Writing the file afterwards makes the folders again.
    fs::remove_all(data_ / "voices");
    testing::write_test_file(model, original);
  }
}

// The same split as for preparing: what is gone is unavailable, what is there but differs from the
// request is rejected.
TEST_F(ModelAssetsTest, VerificationFindsEveryChangeSinceTheRequest) {
  const fs::path pitch = data_ / "models" / "rmvpe.onnx";
  const std::string pitch_bytes = testing::read_whole_file(pitch);
  const fs::path voices_json = data_ / "voices.json";
  const std::string library_text = testing::read_whole_file(voices_json);
  struct Case {
    const char* name;
    std::function<void()> make;
    ModelAssetOutcome want;
  };
  const Case cases[] = {
      {"a changed pitch model", [&] { flip_byte(pitch); }, ModelAssetOutcome::rejected},
      {"a deleted pitch model", [&] { fs::remove(pitch); }, ModelAssetOutcome::unavailable},
      {"no models folder", [&] { fs::remove_all(data_ / "models"); }, ModelAssetOutcome::unavailable},
      {"models a plain file",
       [&] {
         fs::remove_all(data_ / "models");
         // The unnamed stream is closed at the end of the statement, so the file is on disk before
         // verify() looks.
         std::ofstream(data_ / "models") << "x";
       },
       ModelAssetOutcome::rejected},
      {"the voice removed from voices.json",
       [&] {
         // The model file itself stays in its folder; a voice missing from the library is enough
         // for unavailable.
         VoiceLibrary empty;
         ASSERT_TRUE(save_voice_library(empty, voices_json));
       },
       ModelAssetOutcome::unavailable},
      {"the voice's sample rate changed",
       [&] {
         VoiceLibrary library = load_voice_library(voices_json);
         // The model's bytes do not change here, so it is the rate in the library, compared with
         // the request's contract, that gives the rejection.
         library.voices[0].sample_rate = 40000;
         ASSERT_TRUE(save_voice_library(library, voices_json));
       },
       ModelAssetOutcome::rejected},
      {"a changed voice model", [&] { flip_byte(data_ / "voices" / "tone-voice" / "model.onnx"); },
       ModelAssetOutcome::rejected},
  };
  const std::string voice_bytes = testing::read_whole_file(data_ / "voices" / "tone-voice" / "model.onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto paths = verify();
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error(), c.want);
    // Puts back every file a case may have touched, whichever case ran. remove_all takes a folder,
    // a plain file or nothing at this path, all three of which the cases leave behind.
    fs::remove_all(data_ / "models");
    testing::write_test_file(pitch, pitch_bytes);
    fs::copy_file(testing::core_fixture("contentvec_unit12.onnx"), data_ / "models" / "contentvec.onnx");
    testing::write_test_file(voices_json, library_text);
    testing::write_test_file(data_ / "voices" / "tone-voice" / "model.onnx", voice_bytes);
    // Shows that the restore worked, so that the next case fails because of its own change and not
    // a leftover.
    ASSERT_TRUE(verify());
  }
}

// The content is a run of the letter m and not JSON, so the digest depends on the size alone.
// 1,048,576 bytes is the last size accepted and one more is refused.
TEST_F(ModelAssetsTest, ManifestDigestsNeedOneByteToOneMebibyte) {
  const fs::path dir = folder_ / "package";
  fs::create_directories(dir);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    SCOPED_TRACE(size);
    testing::write_test_file(dir / "runtime-manifest.json", std::string(size, 'm'));
    const auto digest = installed_runtime_manifest_digest(dir);
    EXPECT_EQ(digest.has_value(), size >= 1 && size <= 1'048'576);
  }
}

// The two refusals come from different checks, told apart by their full text. The second state
// stays provider_ready and lacks just the version, so that it gets past the first check.
TEST_F(ModelAssetsTest, PreconditionsNeedProviderReadyWithAVersion) {
  EXPECT_TRUE(check_model_preflight_preconditions(profile_.root / "nvidia-cuda", profile_.state));
  RuntimeSelectionState installed = profile_.package.state;
  auto refused = check_model_preflight_preconditions(profile_.root / "nvidia-cuda", installed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid manifest: model preflight requires provider_ready state");
  RuntimeSelectionState no_version = profile_.state;
  no_version.selected_package_version.reset();
  refused = check_model_preflight_preconditions(profile_.root / "nvidia-cuda", no_version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid manifest: provider-ready runtime state requires a package version");
}

TEST(ModelPreflightFailures, OnlyPackageAndChildVerdictsCarryAMachineCode) {
  struct Case {
    F failure;
    std::optional<std::string_view> code;
  };
  // Two kinds, ReportPackageRejected and PackageRejected, share one code, so the code does not
  // tell which of them happened. The table is kept by hand: a new kind is not tested until it has
  // a row here.
  const Case cases[] = {
      {F::ReportPackageRejected, "OPTIONAL_RUNTIME_PACKAGE_REJECTED"},
      {F::AssetsUnavailable, std::nullopt},
      {F::AssetsRejected, std::nullopt},
      {F::SecureLoadFailed, "OPTIONAL_RUNTIME_MODEL_SECURE_LOAD_FAILED"},
      {F::OrtInitializationFailed, "OPTIONAL_RUNTIME_MODEL_ORT_INIT_FAILED"},
      {F::ContractRejected, "OPTIONAL_RUNTIME_MODEL_CONTRACT_REJECTED"},
      {F::PipelineCreationFailed, "OPTIONAL_RUNTIME_MODEL_PIPELINE_REJECTED"},
      {F::WarmupFailed, "OPTIONAL_RUNTIME_MODEL_WARMUP_REJECTED"},
      {F::NotProduced, std::nullopt},
      {F::PathInvalid, std::nullopt},
      {F::StateUnreadable, std::nullopt},
      {F::WrongState, std::nullopt},
      {F::DeviceEvidenceMissing, std::nullopt},
      {F::RunDirectoryNotCreated, std::nullopt},
      {F::Cancelled, std::nullopt},
      {F::SetupFailure, std::nullopt},
      {F::TimedOut, std::nullopt},
      {F::Crashed, "OPTIONAL_RUNTIME_MODEL_PREFLIGHT_CRASHED"},
      {F::InvalidReport, "OPTIONAL_RUNTIME_MODEL_PREFLIGHT_INVALID_REPORT"},
      {F::StateChanged, std::nullopt},
      {F::PackageRejected, "OPTIONAL_RUNTIME_PACKAGE_REJECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    EXPECT_EQ(model_preflight_failure_code(c.failure), c.code);
  }
}

// Adds a parent's run to the files fixture. clock_ and stop_ last for the whole test and are
// shared by its runs: time moved forward stays so, and a requested stop cannot be taken back.
class ModelRunTest : public ModelAssetsTest {
 protected:
  // The report the parent accepts: it repeats the request's fields unchanged and adds two passes,
  // 960 samples and the contract's rate.
  RuntimeModelPreflightReport passing() const {
    const auto& r = profile_.request;
    return {2, r.nonce, r.package_version, r.manifest_sha256, r.device_selection, r.assets, r.rvc_contract, r.recipe,
            "model_ready", r.rvc_contract.sample_rate, 2, 960, std::nullopt};
  }
  // A child that copies `report` (when given) to result.json, runs `extra` and exits with `status`.
  fs::path child(const std::optional<std::string>& report, int status, const std::string& extra = "") {
    // The report travels in a file of its own, so its quotes need no escaping in the script.
    if (report) std::ofstream(folder_ / "report.txt", std::ios::binary) << *report;
    const fs::path script = folder_ / "child.sh";
    // The child gets the option as $1 and the path of request.json as $2, so the folder of $2 is
    // the run folder, where the parent looks for result.json. The stream closes at the end of the
    // statement, before the script is started.
    std::ofstream(script) << "#!/bin/sh\nRUN=$(dirname \"$2\")\n"
                          << (report ? "cp \"" + (folder_ / "report.txt").string() + "\" \"$RUN/result.json\"\n" : "")
                          << extra << "\nexit " << status << "\n";
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // One whole run as a caller would make it: create the folder, run, remove the folder. The check
  // that it is gone applies to failed, cancelled and timed-out runs too.
  std::expected<RuntimeModelPreflightReport, F> run(const fs::path& program) {
    auto folder = create_preflight_run_directory(profile_.root, model_preflight_kind());
    EXPECT_TRUE(folder) << folder.error();
    run_dir_ = *folder;
    auto result = run_model_preflight(profile_.root, profile_.state, profile_.request, *folder, stop_.get_token(),
                                      clock_, program);
    remove_model_preflight_folder(profile_.root, *folder);
    EXPECT_FALSE(fs::exists(*folder));
    return result;
  }
  // A state file that cannot be loaded gives a default state, which then fails the caller's
  // comparison.
  RuntimeSelectionState saved() const {
    return RuntimeSelectionState::load(profile_.root / "runtime-state.json").value_or(RuntimeSelectionState{});
  }

  base::ManualClock clock_;
  std::stop_source stop_;
  fs::path run_dir_;
};

TEST_F(ModelRunTest, APassingReportRecordsModelReady) {
  auto result = run(child(write_model_preflight_report(passing()) + "\n", 0));
  ASSERT_TRUE(result) << static_cast<int>(result.error());
  EXPECT_EQ(*result, passing());
  auto state = saved();
  EXPECT_EQ(state.state, RuntimePackageState::model_ready);
  EXPECT_EQ(state.device_selection, profile_.state.device_selection);
}

// The verdict comes from the exit status and the report together. Without a report, status 2 is
// Crashed and status 0 is InvalidReport; a rejection counts only if it repeats the request's nonce
// and names a code.
TEST_F(ModelRunTest, ExitStatusesAndReportsGiveTheirKindsAndLeaveTheState) {
  const auto text = [](const RuntimeModelPreflightReport& r) { return write_model_preflight_report(r) + "\n"; };
  // A well-formed rejection: besides the status and code, the rate is cleared and both counts are
  // zero, so that nothing in it claims a finished pass.
  auto warmup = passing();
  warmup.status = "rejected";
  warmup.failure_code = "WARMUP_FAILED";
  warmup.target_sample_rate.reset();
  warmup.passes_completed = 0;
  warmup.output_samples = 0;
  auto warmup_other_nonce = warmup;
  warmup_other_nonce.nonce = base::uuid_v4();
  auto one_pass = passing();
  one_pass.passes_completed = 1;
  auto no_samples = passing();
  no_samples.output_samples = 0;
  auto no_rate = passing();
  no_rate.target_sample_rate.reset();
  auto other_assets = passing();
  // One byte off in the size is enough: the report must repeat the request's assets exactly.
  other_assets.assets.rvc.size_bytes += 1;
  auto rejected_without_code = warmup;
  rejected_without_code.failure_code.reset();
  std::string padded = text(passing());
  // Adds spaces before the final newline until the text has 32768 bytes; a text of 1000 bytes
  // would get 31768. Spaces after the object are valid JSON, so length is the one thing that
  // differs from the passing report.
  padded.insert(padded.size() - 1, 32768 - padded.size(), ' ');
  std::string too_long = padded;
  // One more space makes 32769 bytes, the first length refused.
  too_long.insert(too_long.size() - 1, " ");

  struct Case {
    const char* name;
    std::optional<std::string> report;
    int status;
    std::optional<F> want;  // none: success
  };
  const Case cases[] = {
      {"exit 2 without a report", std::nullopt, 2, F::Crashed},
      {"exit 0 without a report", std::nullopt, 0, F::InvalidReport},
      {"exit 2 with a warm-up failure", text(warmup), 2, F::WarmupFailed},
      {"the same with another nonce", text(warmup_other_nonce), 2, F::InvalidReport},
      {"exit 2 with a report without a code", text(rejected_without_code), 2, F::Crashed},
      {"one pass", text(one_pass), 0, F::InvalidReport},
      {"no output samples", text(no_samples), 0, F::InvalidReport},
      {"no target rate", text(no_rate), 0, F::InvalidReport},
      {"other assets", text(other_assets), 0, F::InvalidReport},
      {"a report of 32768 bytes", padded, 0, std::nullopt},
      {"a report of 32769 bytes", too_long, 0, F::InvalidReport},
  };
  ASSERT_EQ(padded.size(), 32768u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted case of 32768 bytes saves model_ready, so the state is written back before each
    // run. Without this the case after it would start from the wrong state.
    ASSERT_TRUE(RuntimeSelectionState::save(profile_.root / "runtime-state.json", profile_.state));
    auto result = run(child(c.report, c.status));
    if (!c.want) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.want);
    // A failed run must leave the saved state as it was, not just avoid model_ready.
    EXPECT_EQ(saved(), profile_.state);
  }
}

// The script makes the change itself and then exits 0 with a passing report. The change therefore
// falls after the start and before the parent's last checks, with no timing to get right.
TEST_F(ModelRunTest, ChangesDuringTheRunAreFound) {
  RuntimeSelectionState other = profile_.state;
  // The state stays provider_ready and differs in the device alone, so comparing just the state's
  // name would miss it.
  other.device_selection->cuda_device_id = 1;
  std::ofstream(folder_ / "other-state.json", std::ios::binary) << RuntimeSelectionState::to_json(other);
  const std::string report = write_model_preflight_report(passing()) + "\n";
  const fs::path model = data_ / "voices" / "tone-voice" / "model.onnx";
  const std::string model_bytes = testing::read_whole_file(model);

  auto changed_state = run(child(report, 0, "cp \"" + (folder_ / "other-state.json").string() + "\" \"" +
                                                (profile_.root / "runtime-state.json").string() + "\""));
  ASSERT_FALSE(changed_state);
  EXPECT_EQ(changed_state.error(), F::StateChanged);
  // The state written during the run is kept; the parent does not save model_ready over it.
  EXPECT_EQ(saved(), other);

  ASSERT_TRUE(RuntimeSelectionState::save(profile_.root / "runtime-state.json", profile_.state));
  // One byte is appended, so both size and digest differ from the request.
  auto changed_model = run(child(report, 0, "printf 'x' >> \"" + model.string() + "\""));
  ASSERT_FALSE(changed_model);
  EXPECT_EQ(changed_model.error(), F::AssetsRejected);
  EXPECT_EQ(saved(), profile_.state);
  // Put back so that the next run fails on the manifest and not on the voice model.
  testing::write_test_file(model, model_bytes);

  // A space at the end leaves the manifest's JSON meaning the same, but changes its digest, and
  // that alone gives PackageRejected.
  auto changed_manifest = run(child(report, 0, "printf ' ' >> \"" +
                                                   (profile_.package.version_dir / "runtime-manifest.json").string() + "\""));
  ASSERT_FALSE(changed_manifest);
  EXPECT_EQ(changed_manifest.error(), F::PackageRejected);
  EXPECT_EQ(saved(), profile_.state);
}

// The child does nothing but sleep for 900 seconds, far longer than the test should take, so the
// run ends because the parent ends it.
TEST_F(ModelRunTest, AChildStillRunningAfter600SecondsOrOnCancelIsEnded) {
  const fs::path pid_file = folder_ / "child.pid";
  // The pid is written to a .part file and then renamed, so a pid file that exists is complete.
  // exec puts sleep in the shell's own process, so the pid written is the one that has to
  // disappear.
  const fs::path program = child(std::nullopt, 0,
                                 "echo $$ > \"" + pid_file.string() + ".part\"; mv \"" + pid_file.string() + ".part\" \"" +
                                     pid_file.string() + "\"; exec sleep 900");
  // The timeout goes first, because stop_ stays requested after the cancel round and would end a
  // later run as Cancelled.
  for (const bool cancel : {false, true}) {
    fs::remove(pid_file);
    std::atomic<bool> done{false};
    // Waits for the pid file, so the child is known to be running before the stop is requested or
    // the clock moves.
    std::jthread trigger([&] {
      while (!fs::exists(pid_file)) std::this_thread::sleep_for(5ms);
      if (cancel) stop_.request_stop();
      while (!cancel && !done) {
        // The clock goes to 599 seconds, stays there for 30 ms of real time, and then reaches 600.
        // The steps repeat until the run has returned, so the test does not depend on when the
        // parent reads its starting time.
        clock_.advance(599s);
        std::this_thread::sleep_for(30ms);
        clock_.advance(1s);
        std::this_thread::sleep_for(5ms);
      }
    });
    auto result = run(program);
    // Must come before the join: in the timeout round the thread leaves its loop only when it sees
    // this.
    done = true;
    trigger.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cancel ? F::Cancelled : F::TimedOut);
    // Neither ending says anything about the package or the child, so neither has a machine code.
    EXPECT_EQ(model_preflight_failure_code(result.error()), std::nullopt);
    const std::string pid = testing::read_whole_file(pid_file);
    struct stat info{};
    // echo ended the pid with a newline, which is cut off: "4711\n" becomes /proc/4711. An ended
    // child that has not been waited for still has its entry there, so this also shows that the
    // parent collected it.
    EXPECT_NE(::stat(("/proc/" + pid.substr(0, pid.size() - 1)).c_str(), &info), 0) << "child still present";
    EXPECT_EQ(saved(), profile_.state);
  }
}

}  // namespace
}  // namespace kivo::app::model_preflight_test
