/*
 * Checks the JSON text of the messages exchanged with the worker, in both directions. Writers are
 * compared with literal texts, which fixes key names, key order and null handling. Readers are run
 * on altered texts, and their exact error messages are compared. The literals at the top are
 * shared: the load request is assembled from the runtime, pipeline and adapter texts, and the
 * matching records are built beside them, so a changed field has to be updated in both places.
 */
#include "app/inference/inference_protocol/worker_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/worker_test_support.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app::worker_messages_test {
namespace {

// Returns a view of the characters without copying them, so the text must stay alive while the
// span is in use.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The record behind kAdapter. The ids are hexadecimal here and decimal in the JSON: 0x10de is 4318
// and 0x2484 is 9348. The driver version is left absent so that writing null is covered.
DxgiAdapter rtx() {
  return DxgiAdapter{0, "NVIDIA Corporation GA104 [GeForce RTX 3070]", 8192, "00000000:00000100", 0x10de, 0x2484,
                     std::nullopt, false, false};
}

constexpr std::string_view kRuntime =
    R"({"baseRuntimeDll":"/opt/ort/libonnxruntime.so","runtimePacksRoot":"/data/runtime-packs","useOptionalRuntime":false})";
// Key order and length both matter: the error columns expected further down are counted in this
// text, which is 365 characters long.
constexpr std::string_view kPipeline =
    R"({"pitchModel":"p.onnx","pitchType":"rmvpe","embedderModel":"e.onnx","rvcModel":"v.onnx","rvcVersion":"v2",)"
    R"("targetSr":48000,"gpuPreference":"cpu_only","executionBackend":"cpu","pitchExecutionBackend":null,)"
    R"("embedderExecutionBackend":null,"rvcExecutionBackend":"direct_ml","directmlDeviceId":0,"cudaDeviceId":0,)"
    R"("indexPath":null,"finalProjPath":null,"modelIsHalf":null})";
constexpr std::string_view kAdapter =
    R"({"deviceId":0,"name":"NVIDIA Corporation GA104 [GeForce RTX 3070]","vramMb":8192,)"
    R"("adapterLuid":"00000000:00000100","vendorId":4318,"pciDeviceId":9348,"driverVersion":null,)"
    R"("isSoftware":false,"isVirtual":false})";

std::string load_text() {
  return std::string(R"({"runtime":)") + std::string(kRuntime) + R"(,"pipeline":)" + std::string(kPipeline) +
         R"(,"warmup":{"blockSizeSamples":6144,"extraSamples":4096,"crossfadeSamples":4096},"expectedGpu":)" +
         std::string(kAdapter) + "}";
}

// Must describe the same request as load_text(). The voice override and the adapter are set here
// because the text contains them.
WorkerLoadRequest load_record() {
  WorkerLoadRequest load = worker_testing::cpu_load_request({"/opt/ort/libonnxruntime.so", "/data/runtime-packs", false},
                                                            "p.onnx", "e.onnx", "v.onnx");
  load.pipeline.rvc_execution_backend = ExecutionBackend::DirectMl;
  load.expected_gpu = rtx();
  return load;
}

TEST(WorkerMessagesTest, LoadRequestIsWrittenInKeyOrderAndReadBack) {
  auto text = write_worker_message(load_record());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, load_text());
  auto back = read_worker_message<WorkerLoadRequest>(bytes(*text));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Compares with a freshly built record, so a field lost in either direction is noticed even if
  // the text looked right.
  EXPECT_EQ(*back, load_record());
}

TEST(WorkerMessagesTest, RepliesAreWrittenInKeyOrder) {
  // The absent GPU is written as null and the key is kept, although the reader also accepts a
  // reply without that key.
  const WorkerReadyResponse ready{40000, ExecutionBackend::DirectMl, "bundled_loaded", true, std::nullopt};
  EXPECT_EQ(*write_worker_message(ready),
            R"({"targetSampleRate":40000,"activeBackend":"direct_ml","runtimeStatus":"bundled_loaded",)"
            R"("bundledDirectmlActive":true,"activeGpu":null})");
  EXPECT_EQ(*write_worker_message(WorkerErrorResponse{"WORKER_NOT_READY", "worker has no loaded pipeline"}),
            R"({"code":"WORKER_NOT_READY","detail":"worker has no loaded pipeline"})");
  EXPECT_EQ(*write_worker_message(WorkerProviderProbeRequest{{"a", "b", true}, ExecutionBackend::Cuda, 1}),
            R"({"runtime":{"baseRuntimeDll":"a","runtimePacksRoot":"b","useOptionalRuntime":true},)"
            R"("backend":"cuda","deviceId":1})");
  EXPECT_EQ(*write_worker_message(WorkerModelInfo{48000, false, 768, true, "v2", "okada", 5, 1}),
            R"({"sampleRate":48000,"isHalf":false,"embChannels":768,"requiresF0":true,"rvcVersion":"v2",)"
            R"("inputStyle":"okada","inputCount":5,"outputCount":1})");
}

// Reduces any read to a string, either "ok" or the error text, so that one table can hold cases
// for different record types.
template <class R>
std::string outcome(std::string_view text) {
  auto read = read_worker_message<R>(bytes(text));
  return read ? "ok" : read.error();
}

TEST(WorkerMessagesTest, ReadersAreStrictButForAdapters) {
  const std::string pipeline(kPipeline);
  // Swaps the first occurrence of a piece of the valid pipeline text. The piece must occur in it:
  // a failed search makes std::string::replace throw.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = pipeline;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string result;
    const char* want;
  };
  // A missing optional value is accepted, as with activeGpu and driverVersion, while other missing
  // fields are errors. Unknown keys are refused except in adapters. Arrays are read by position
  // and need all 16 elements. The error columns count from 1: the second targetSr ends at 123 + 10
  // = 133, and the trailing x stands at 365 + 2 = 367.
  const std::vector<Case> cases = {
      {"ready without activeGpu",
       outcome<WorkerReadyResponse>(
           R"({"targetSampleRate":1,"activeBackend":"cpu","runtimeStatus":"x","bundledDirectmlActive":false})"),
       "ok"},
      {"ready without runtimeStatus",
       outcome<WorkerReadyResponse>(R"({"targetSampleRate":1,"activeBackend":"cpu","bundledDirectmlActive":false})"),
       "missing field `runtimeStatus`"},
      {"ready with an extra key",
       outcome<WorkerReadyResponse>(
           R"({"targetSampleRate":1,"activeBackend":"cpu","runtimeStatus":"x","bundledDirectmlActive":false,"x":1})"),
       "unknown field `x`, expected one of `targetSampleRate`, `activeBackend`, `runtimeStatus`, "
       "`bundledDirectmlActive`, `activeGpu`"},
      {"pipeline cpu_only with a null override", outcome<WirePipelineConfig>(pipeline), "ok"},
      {"pipeline with pitchType harvest", outcome<WirePipelineConfig>(replaced(R"("rmvpe")", R"("harvest")")),
       "unknown variant `harvest`, expected `rmvpe` or `crepe`"},
      {"pipeline with an extra key", outcome<WirePipelineConfig>(replaced(R"("targetSr")", R"("extra":1,"targetSr")")),
       "unknown field `extra`, expected one of `pitchModel`, `pitchType`, `embedderModel`, `rvcModel`, `rvcVersion`, "
       "`targetSr`, `gpuPreference`, `executionBackend`, `pitchExecutionBackend`, `embedderExecutionBackend`, "
       "`rvcExecutionBackend`, `directmlDeviceId`, `cudaDeviceId`, `indexPath`, `finalProjPath`, `modelIsHalf`"},
      {"pipeline with a key twice",
       outcome<WirePipelineConfig>(replaced(R"("targetSr":48000)", R"("targetSr":48000,"targetSr":1)")),
       "duplicate field `targetSr` at line 1 column 133"},
      {"pipeline with an enum as a map",
       outcome<WirePipelineConfig>(replaced(R"("executionBackend":"cpu")", R"("executionBackend":{"cuda":null})")),
       "ok"},
      {"pipeline with a float device id",
       outcome<WirePipelineConfig>(replaced(R"("directmlDeviceId":0)", R"("directmlDeviceId":0.0)")),
       "invalid type: floating point `0.0`, expected i32"},
      {"pipeline as a short array",
       outcome<WirePipelineConfig>(
           R"(["p","rmvpe","e","v","v2",1,"preferred","auto",null,null,null,0,0,null,null])"),
       "invalid length 15, expected struct WirePipelineConfig with 16 elements"},
      {"pipeline as a full array",
       outcome<WirePipelineConfig>(
           R"(["p","rmvpe","e","v","v2",1,"preferred","auto",null,null,null,0,0,null,null,true])"),
       "ok"},
      {"pipeline followed by text", outcome<WirePipelineConfig>(pipeline + " x"),
       "trailing characters at line 1 column 367"},
      {"warmup with an unknown key",
       outcome<WorkerWarmupConfig>(R"({"blockSizeSamples":1,"extraSamples":1,"crossfadeSamples":1,"x":0})"),
       "unknown field `x`, expected one of `blockSizeSamples`, `extraSamples`, `crossfadeSamples`"},
      {"adapter with an extra key", outcome<DxgiAdapter>(std::string(kAdapter).insert(1, R"("pciBus":3,)")), "ok"},
      {"adapter without driverVersion",
       outcome<DxgiAdapter>(
           R"({"deviceId":0,"name":"n","vramMb":0,"adapterLuid":"l","vendorId":0,"pciDeviceId":0,"isSoftware":false,"isVirtual":false})"),
       "ok"},
      {"adapter without name",
       outcome<DxgiAdapter>(
           R"({"deviceId":0,"vramMb":0,"adapterLuid":"l","vendorId":0,"pciDeviceId":0,"isSoftware":false,"isVirtual":false})"),
       "missing field `name`"},
      {"provider probe with a negative device",
       outcome<WorkerProviderProbeRequest>(std::string(R"({"runtime":)") + std::string(kRuntime) +
                                           R"(,"backend":"cuda","deviceId":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {"probe without version",
       outcome<WorkerProbeRequest>(std::string(R"({"runtime":)") + std::string(kRuntime) + R"(,"modelPath":"m"})"),
       "missing field `version`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reads already happened while the table was being built; here their outcomes are compared
    // word for word.
    EXPECT_EQ(c.result, c.want);
  }
}

TEST(WorkerMessagesTest, ControlPayloadLimitIsInclusive) {
  // {"code":"C","detail":"..."} is 24 bytes around the detail.
  const WorkerErrorResponse largest{"C", std::string(524'288 - 24, 'x')};
  auto text = write_worker_message(largest);
  ASSERT_TRUE(text.has_value());
  ASSERT_EQ(text->size(), 524'288u);
  EXPECT_EQ(outcome<WorkerErrorResponse>(*text), "ok");

  // One more character of detail gives 524,289 bytes, and the writer must refuse to encode it.
  const WorkerErrorResponse over{"C", std::string(524'288 - 23, 'x')};
  EXPECT_EQ(write_worker_message(over).error(), "worker control payload is too large");
  // A trailing space would be valid JSON whitespace, so the refusal shows that the reader measures
  // the raw bytes before it parses them.
  EXPECT_EQ(outcome<WorkerErrorResponse>(*text + " "), "worker control payload is too large");
}

TEST(WorkerMessagesTest, BackendWordsAndLabels) {
  // The word is the spelling used in the messages, such as direct_ml in kPipeline; the label is a
  // separate spelling and must not be sent in its place.
  const std::vector<std::tuple<ExecutionBackend, std::string_view, std::string_view>> cases = {
      {ExecutionBackend::Auto, "auto", "Auto"},
      {ExecutionBackend::Cpu, "cpu", "CPU"},
      {ExecutionBackend::DirectMl, "direct_ml", "DirectML"},
      {ExecutionBackend::Cuda, "cuda", "CUDA"},
      {ExecutionBackend::CoreMl, "core_ml", "CoreML"},
  };
  for (const auto& [backend, word, label] : cases) {
    EXPECT_EQ(execution_backend_word(backend), word);
    EXPECT_EQ(execution_backend_label(backend), label);
  }
}

TEST(DxgiAdapterTest, AbsentDriverVersionIsWrittenAsNullAndReadBackAbsent) {
  // The compact layout is needed because kAdapter has no whitespace between its tokens.
  base::json::TextWriter out(base::json::Layout::kCompact);
  rtx().serialize(out);
  EXPECT_EQ(out.text(), kAdapter);
  auto back = read_worker_message<DxgiAdapter>(bytes(out.text()));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Null in the text must come back as an absent version and not as an empty string, or the
  // records would differ.
  EXPECT_EQ(*back, rtx());
}

TEST(DxgiAdapterTest, IdentityIgnoresMemoryAndDriverVersion) {
  DxgiAdapter other = rtx();
  // Memory and driver version are changed together, and the adapter must still count as the same
  // one.
  other.vram_mb = 1;
  other.driver_version = "550.54";
  EXPECT_TRUE(same_adapter(rtx(), other));
  // A single added space is enough to break the match: names are compared exactly, without
  // trimming.
  other.name += " ";
  EXPECT_FALSE(same_adapter(rtx(), other));
  // The high part comes first, then the low part, each padded to eight uppercase hexadecimal
  // digits, so 0x1234 becomes 00001234.
  EXPECT_EQ(adapter_luid_text(0, 0x1234), "00000000:00001234");
  EXPECT_EQ(adapter_luid_text(0xABCDEF01, 0xFFFFFFFF), "ABCDEF01:FFFFFFFF");
}

}  // namespace
}  // namespace kivo::app::worker_messages_test
