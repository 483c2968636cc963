// End to end with real files and processes: a profile holding a package signed with the build
// tree's key (the real ONNX Runtime and loadable stand-ins for the other libraries) and an active
// state with device evidence; the worker, started as the test link of the program, loads the
// package's library, and refuses once a library was changed in place.
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/inference_protocol/worker_frame.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "app/inference/inference_runtime/active_runtime.h"
#include "config_test_support.h"
#include "kivo_test_paths.h"
#include "platform/child_process.h"
#include "runtime_package_test_support.h"

namespace kivo::app::runtime_package_worker_test {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  // Reads to the end of the stream instead of asking for a size first, which matters for /proc
  // files because they report a size of 0. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

testing::RuntimeKeyPair build_tree_key() {
  testing::RuntimeKeyPair pair;
  pair.trusted = trusted_runtime_manifest_keys()[0];
  std::string hex;
  // Extraction stops at white space, so a line end after the hex digits is not taken into the key.
  std::ifstream(KIVO_RUNTIME_TEST_SECRET_KEY) >> hex;
  std::size_t length = 0;
  // With no characters to ignore and no end pointer, the call fails on any non-hex character and
  // on input longer than the buffer. The 64 byte secret key takes 128 hex digits.
  EXPECT_EQ(sodium_hex2bin(pair.secret.data(), pair.secret.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
  return pair;
}

// The package's fifteen libraries: the real ONNX Runtime and fourteen loadable stand-ins.
std::vector<std::pair<std::string, std::string>> package_files() {
  std::vector<std::pair<std::string, std::string>> files{{"libonnxruntime.so", read_all(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY)}};
  // Read once and used for fourteen names, so those entries share one size and one hash and differ
  // by name alone.
  const std::string stand_in = read_all(KIVO_RUNTIME_STAND_IN_MODULE);
  for (const char* name :
       {"libonnxruntime_providers_shared.so", "libonnxruntime_providers_cuda.so", "libcudart.so.12", "libcublas.so.12",
        "libcublasLt.so.12", "libcufft.so.11", "libcurand.so.10", "libnvrtc.so.12", "libcudnn.so.9",
        "libcudnn_graph.so.9", "libcudnn_ops.so.9", "libcudnn_cnn.so.9", "libcudnn_adv.so.9", "libcudnn_heuristic.so.9"}) {
    files.emplace_back(name, stand_in);
  }
  return files;
}

struct Worker {
  explicit Worker(platform::ChildProcess child) : process(std::move(child)), in(process.stdout_fd()), out(process.stdin_fd()) {}
  // Must stay the first member: members are initialised in declaration order, and both frame
  // streams take their descriptors from the process after it was moved in. The child's stdout is
  // our input and its stdin our output.
  platform::ChildProcess process;
  FrameReader in;
  FrameWriter out;
};

class RuntimePackageWorkerTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    packs_ = folder_ / "data" / "runtime-packs";
    auto manifest = testing::runtime_manifest_for(package_files(), "MIT licence text");
    // The single licence from runtime_manifest_for is replaced by four. The first keeps the id
    // onnxruntime-mit, which the file entries refer to.
    manifest.licenses = {};
    for (const char* id : {"onnxruntime-mit", "onnxruntime-third-party", "nvidia-cuda-eula", "nvidia-cudnn-eula"}) {
      const std::string text = std::string("licence ") + id;
      // Size and hash describe the text that is written again further down, so both places must
      // build it the same way. For onnxruntime-mit that is 8 + 15 = 23 bytes.
      manifest.licenses.push_back({id, std::string(id) + ".txt", text.size(), base::sha256_hex(base::sha256(text))});
    }
    version_dir_ = testing::write_runtime_package(packs_ / "nvidia-cuda", manifest, package_files(), "", key_);
    // write_runtime_package has just created this file, empty, and the manifest does not list it.
    // Removing it leaves the licence folder with exactly the four listed files.
    fs::remove(version_dir_ / "licenses" / "LICENSE.txt");
    for (const auto& license : manifest.licenses) {
      testing::write_test_file(version_dir_ / "licenses" / license.file_name, "licence " + license.id);
    }
    RuntimeSelectionState state;
    state.state = RuntimePackageState::active;
    state.selected_package_version = manifest.package_version;
    state.last_known_good_package_version = manifest.package_version;
    state.device_selection = RuntimeDeviceSelection{"00000000:0000ABCD", 0, 0};
    // A fatal failure here makes GoogleTest skip the test body, so no worker is started without a
    // saved state.
    ASSERT_TRUE(RuntimeSelectionState::save(packs_ / "runtime-state.json", state));
  }

  WorkerRuntimeConfig runtime() const { return {KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, packs_.string(), true}; }

  // Starts the worker and sends it a CPU provider probe that asks for the optional runtime.
  std::unique_ptr<Worker> probe() {
    auto child = platform::ChildProcess::spawn(KIVO_WORKER_TEST_KEY_EXECUTABLE, {"--kivo-inference-worker"});
    EXPECT_TRUE(child.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and the caller has to check for null.
    if (!child) return nullptr;
    auto worker = std::make_unique<Worker>(std::move(*child));
    auto payload = write_worker_message(WorkerProviderProbeRequest{runtime(), ExecutionBackend::Cpu, 0});
    EXPECT_TRUE(payload.has_value());
    // A named copy, because the span below only points at the bytes and they must live until the
    // frame is written. If encoding failed, an empty payload is sent and the failure is already
    // recorded.
    const std::string text = payload.value_or("");
    EXPECT_TRUE(write_worker_frame(worker->out, kWorkerProviderProbe, 1,
                                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                    .has_value());
    return worker;
  }

  // An orderly shutdown: acknowledged, then exit code 0.
  static int finish(Worker& worker) {
    // The probe's reply must have been read before this call, or it would be taken for the reply
    // to the shutdown.
    EXPECT_TRUE(write_worker_frame(worker.out, kWorkerShutdown, 2, {}).has_value());
    auto reply = read_worker_frame(worker.in);
    EXPECT_TRUE(reply.has_value() && reply->kind == kWorkerAcknowledge);
    worker.process.close_stdin();
    // A wait without a result becomes -1, which cannot pass the callers' comparison with 0.
    return worker.process.wait().value_or(-1);
  }

  // Initialised with the fixture object, before SetUp runs and signs the manifest with it.
  testing::RuntimeKeyPair key_ = build_tree_key();
  fs::path packs_;
  fs::path version_dir_;
};

// Runs two workers one after the other on the same package, the second after one byte was changed,
// then repeats the check inside the test process to see the reason behind the refusal.
TEST_F(RuntimePackageWorkerTest, WorkerLoadsTheVerifiedPackageAndRefusesAChangedOne) {
  {
    auto worker = probe();
    ASSERT_TRUE(worker);
    auto reply = read_worker_frame(worker->in);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    ASSERT_EQ(reply->kind, kWorkerAcknowledge) << std::string(reply->payload.begin(), reply->payload.end());
    // Has to be read while the worker is alive, so before finish; the entry is gone once the
    // process has ended.
    const std::string maps = read_all("/proc/" + std::to_string(worker->process.pid()) + "/maps");
    // The maps file shows resolved paths, so a temporary folder reached through a link would not
    // be found without canonical.
    const std::string library = fs::canonical(version_dir_ / "linux-x64" / "libonnxruntime.so").string();
    EXPECT_NE(maps.find(library), std::string::npos) << "not mapped: " << library;
    EXPECT_EQ(finish(*worker), 0);
  }

  // One stand-in changed in place, same size.
  const fs::path changed = version_dir_ / "linux-x64" / "libcudnn_ops.so.9";
  std::string bytes = read_all(changed);
  // XOR with a non-zero value always changes the byte, for example 0x00 to 0x5A, and the length
  // stays the same. A size check alone would therefore not notice it.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
  testing::write_test_file(changed, bytes);
  {
    auto worker = probe();
    ASSERT_TRUE(worker);
    auto reply = read_worker_frame(worker->in);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    ASSERT_EQ(reply->kind, kWorkerError);
    auto error = read_worker_message<WorkerErrorResponse>(reply->payload);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->detail, "runtime selection changed before worker startup");
    // The refusal does not end the worker: it still answers the shutdown and exits with 0.
    EXPECT_EQ(finish(*worker), 0);
  }

  // The worker's message does not say which file failed. The direct call does, and it succeeds as
  // a call: the rejection is reported as a fallback choice, not as an error.
  auto choice = verify_active_runtime(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, packs_, true, trusted_runtime_manifest_keys());
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->source, RuntimeSource::BaseDirectMl);
  EXPECT_EQ(choice->fallback_reason, RuntimeFallbackReason::PackageRejected);
  EXPECT_EQ(choice->fallback_note, "runtime file hash mismatch for libcudnn_ops.so.9");
  // The quarantined state is checked as returned in the choice; the state file on disk is not read
  // again here.
  ASSERT_TRUE(choice->state_to_persist);
  EXPECT_EQ(choice->state_to_persist->state, RuntimePackageState::quarantined);
  EXPECT_EQ(choice->state_to_persist->failure_code, "OPTIONAL_RUNTIME_INTEGRITY_FAILED");
}

}  // namespace
}  // namespace kivo::app::runtime_package_worker_test
