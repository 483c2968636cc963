// Overhead of the inference core's session wrapper over a bare ONNX Runtime C API run, on the same
// generated ContentVec-shaped model and the same second of 16 kHz audio.
//
// Each iteration runs the bare C API path and the wrapper once (tensor in, run, output read, all
// released) and times both; the counters report overhead_ratio = wrapper time / bare time and the
// real-time factor of each (seconds of audio per second of processing). Ratios, not absolute
// times, are what compare across machines.

#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo-core/session.h"
#include "kivo_test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSamples = 16000;
constexpr double kAudioSeconds = 1.0;
const std::string kModel = std::string(KIVO_CORE_FIXTURE_DIR) + "/contentvec_unit12.onnx";

void check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return;
  std::fprintf(stderr, "ONNX Runtime: %s\n", api->GetErrorMessage(status));
  std::abort();
}

// The bare path: the same library (dlopen returns the loaded one), the process's environment, a
// session opened with the same CPU-only options as the wrapper's.
struct BareRun {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;

  BareRun() {
    void* library = dlopen(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "cannot load ONNX Runtime: %s\n", dlerror());
      std::abort();
    }
    auto get_api_base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(library, "OrtGetApiBase"));
    api = get_api_base()->GetApi(ORT_API_VERSION);
    check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env));
    OrtSessionOptions* options = nullptr;
    check(api, api->CreateSessionOptions(&options));
    check(api, api->SetSessionGraphOptimizationLevel(options, static_cast<GraphOptimizationLevel>(3)));
    check(api, api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"));
    check(api, api->AddSessionConfigEntry(options, "session.inter_op.allow_spinning", "0"));
    check(api, api->CreateSession(env, kModel.c_str(), options, &session));
    api->ReleaseSessionOptions(options);
    check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  }
  BareRun(const BareRun&) = delete;
  BareRun& operator=(const BareRun&) = delete;
  ~BareRun() {
    api->ReleaseMemoryInfo(memory);
    api->ReleaseSession(session);
    api->ReleaseEnv(env);
  }

  float run(std::vector<float>& audio) {
    const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(audio.size())};
    OrtValue* input = nullptr;
    check(api, api->CreateTensorWithDataAsOrtValue(memory, audio.data(), audio.size() * sizeof(float), shape.data(),
                                                   shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
    const char* input_names[] = {"audio"};
    const char* output_names[] = {"unit12"};
    OrtValue* output = nullptr;
    check(api, api->Run(session, nullptr, input_names, &input, 1, output_names, 1, &output));
    float* data = nullptr;
    check(api, api->GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
    const float first = data[0];
    api->ReleaseValue(output);
    api->ReleaseValue(input);
    return first;
  }
};

float wrapper_run(kivo::core::Session& session, const std::vector<float>& audio) {
  auto input = kivo::core::Value::borrow_f32(audio, {1, static_cast<std::int64_t>(audio.size())});
  const std::array<kivo::core::NamedValue, 1> inputs = {kivo::core::NamedValue{"audio", &*input}};
  auto outputs = session.run(inputs);
  return outputs->find("unit12")->read_f32()->values[0];
}

void BM_SessionRunOverhead(benchmark::State& state) {
  auto session = kivo::core::create_session(kModel, kivo::core::ExecutionBackend::Cpu,
                                            kivo::core::GpuPreference::CpuOnly, 0);
  if (!session) {
    state.SkipWithError(session.error().display().c_str());
    return;
  }
  BareRun bare;
  std::vector<float> audio(kSamples);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 160) / 160.0f - 0.5f;

  Clock::duration bare_time{};
  Clock::duration wrapper_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(bare.run(audio));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(wrapper_run(*session, audio));
    const auto t2 = Clock::now();
    bare_time += t1 - t0;
    wrapper_time += t2 - t1;
  }
  const double bare_s = std::chrono::duration<double>(bare_time).count();
  const double wrapper_s = std::chrono::duration<double>(wrapper_time).count();
  const auto runs = static_cast<double>(state.iterations());
  state.counters["overhead_ratio"] = wrapper_s / bare_s;
  state.counters["bare_realtime_factor"] = kAudioSeconds * runs / bare_s;
  state.counters["wrapper_realtime_factor"] = kAudioSeconds * runs / wrapper_s;
}
BENCHMARK(BM_SessionRunOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace
