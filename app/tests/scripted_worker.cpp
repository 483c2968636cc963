// A stand-in for the inference worker that follows a script, for the client's tests.
//
//   scripted_worker <mode> [key=value ...]
//
// Modes: exit (ends at once with code 3), silent (reads, never answers), deaf (answers the ping,
// then closes its input and waits), flood (answers the ping, then writes acknowledgements nobody
// asked for without end), wrong-id (answers every
// request with the next id), wrong-kind (answers ping, then everything with 105), error-empty /
// error-oversize (answers ping, then 199 with an empty payload or one above 524,288 bytes), serve
// (a working worker: load 101, convert 102 / 106 / 103 echoing the window, reset and ping 105,
// model probe 104, shutdown ends with 0). Keys of serve, counting conversion requests (2, 3, 9)
// from 1: fail_at=N:CODE (199 with CODE), exit_at=N (ends with code 1 before answering),
// hang_at=N (never answers again), rate=HZ (the ready reply's rate, else the load's target),
// lasting=1 (a file window's reply, 103, lasts as long as the window at the ready reply's rate, as
// a voice renders it, instead of echoing it), scale=F (a file window's reply has round(n × F)
// samples, sample j repeating input sample floor(j / F) at 16-bit scale),
// load_fail=CODE (199 to the load), hang_probe=PATH (creates PATH on a model
// probe and never answers it), gpu=HOW (the
// ready reply's GPU, see alter_gpu).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/inference/inference_protocol/worker_frame.h"
#include "app/inference/inference_protocol/worker_messages.h"

namespace kivo::app::scripted_worker {

struct Script {
  std::string mode;
  std::map<std::string, std::string> keys;

  std::optional<std::string> key(const std::string& name) const {
    auto it = keys.find(name);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

bool reply(FrameWriter& out, std::uint16_t kind, std::uint64_t id, const Bytes& payload) {
  return write_worker_frame(out, kind, id, payload).has_value();
}

Bytes error_payload(const std::string& code, const std::string& detail) {
  return to_bytes(*write_worker_message(WorkerErrorResponse{code, detail}));
}

// The ready reply's GPU as the script says: "other" reports one where none was expected; "luid",
// "virtual", "driver" and "vram" change that field of the expected one.
void alter_gpu(const std::string& how, std::optional<DxgiAdapter>& gpu) {
  if (how == "other") {
    gpu = DxgiAdapter{};
    gpu->name = "Scripted GPU";
    return;
  }
  if (!gpu) return;
  if (how == "luid") gpu->adapter_luid = "00000000:00000001";
  if (how == "virtual") gpu->is_virtual = true;
  if (how == "driver") gpu->driver_version = "99.0";
  if (how == "vram") gpu->vram_mb += 1024;
}

[[noreturn]] void never_answer(FrameReader& in) {
  while (read_worker_frame(in)) {
  }
  std::_Exit(0);
}

int serve(const Script& script, FrameReader& in, FrameWriter& out) {
  int conversions = 0;
  std::optional<std::int32_t> fail_at;
  std::string fail_code;
  if (auto f = script.key("fail_at")) {
    fail_at = std::stoi(f->substr(0, f->find(':')));
    fail_code = f->substr(f->find(':') + 1);
  }
  const int exit_at = script.key("exit_at") ? std::stoi(*script.key("exit_at")) : 0;
  const int hang_at = script.key("hang_at") ? std::stoi(*script.key("hang_at")) : 0;
  const bool lasting = script.key("lasting").has_value();
  const double scale = script.key("scale") ? std::stod(*script.key("scale")) : 0.0;
  std::uint64_t ready_rate = 0;
  while (true) {
    auto frame = read_worker_frame(in);
    if (!frame) return 2;
    const std::uint64_t id = frame->request_id;
    switch (frame->kind) {
      case kWorkerPing:
      case kWorkerReset:
        if (!reply(out, kWorkerAcknowledge, id, {})) return 2;
        break;
      case kWorkerShutdown:
        reply(out, kWorkerAcknowledge, id, {});
        return 0;
      case kWorkerLoad: {
        if (auto code = script.key("load_fail")) {
          if (!reply(out, kWorkerError, id, error_payload(*code, "scripted load failure"))) return 2;
          break;
        }
        auto load = read_worker_message<WorkerLoadRequest>(frame->payload);
        if (!load) return 2;
        WorkerReadyResponse ready;
        ready.target_sample_rate = script.key("rate") ? static_cast<std::uint32_t>(std::stoul(*script.key("rate")))
                                                      : (load->pipeline.target_sr != 0 ? load->pipeline.target_sr : 40000);
        ready.active_backend = load->pipeline.execution_backend;
        ready.runtime_status = "base_cpu_loaded";
        ready.active_gpu = load->expected_gpu;
        if (auto gpu = script.key("gpu")) alter_gpu(*gpu, ready.active_gpu);
        ready_rate = ready.target_sample_rate;
        if (!reply(out, kWorkerReady, id, to_bytes(*write_worker_message(ready)))) return 2;
        break;
      }
      case kWorkerConvert:
      case kWorkerConvertF32:
      case kWorkerConvertFileWindow: {
        ++conversions;
        if (conversions == exit_at) std::_Exit(1);
        if (conversions == hang_at) never_answer(in);
        if (fail_at && conversions == *fail_at) {
          if (!reply(out, kWorkerError, id, error_payload(fail_code, "scripted failure"))) return 2;
          break;
        }
        auto request = parse_worker_audio_request(frame->payload);
        if (!request) {
          if (!reply(out, kWorkerError, id, error_payload("WORKER_CONVERT_INVALID", request.error()))) return 2;
          break;
        }
        std::vector<std::int16_t> pcm;
        if (scale > 0.0 && frame->kind == kWorkerConvertFileWindow) {
          const std::size_t n = request->samples.size();
          pcm.resize(static_cast<std::size_t>(std::llround(static_cast<double>(n) * scale)));
          for (std::size_t j = 0; j < pcm.size(); ++j) {
            const std::size_t at = std::min(n - 1, static_cast<std::size_t>(static_cast<double>(j) / scale));
            pcm[j] = static_cast<std::int16_t>(request->samples[at] * 32767.0f);
          }
        } else if (lasting && frame->kind == kWorkerConvertFileWindow) {
          // 16 kHz in, ready_rate out, rounded up to a whole sample.
          pcm.resize((request->samples.size() * ready_rate + 15'999) / 16'000);
        } else {
          for (float s : request->samples) pcm.push_back(static_cast<std::int16_t>(s * 32767.0f));
        }
        std::expected<Bytes, std::string> payload;
        if (frame->kind == kWorkerConvertF32) {
          payload = encode_f32_reply(request->samples);
        } else if (frame->kind == kWorkerConvert) {
          payload = encode_pcm16_reply(pcm);
        } else {
          payload = encode_timed_pcm16_reply({1, 2, 3, 4, 5}, pcm);
        }
        const std::uint16_t kind = frame->kind == kWorkerConvertF32 ? kWorkerConvertedF32
                                   : frame->kind == kWorkerConvert  ? kWorkerConvertedAudio
                                                                    : kWorkerTimedAudio;
        if (!payload) {
          if (!reply(out, kWorkerError, id, error_payload("WORKER_RESPONSE_INVALID", payload.error()))) return 2;
          break;
        }
        if (!reply(out, kind, id, *payload)) return 2;
        break;
      }
      case kWorkerModelProbe: {
        if (auto mark = script.key("hang_probe")) {
          std::FILE* seen = std::fopen(mark->c_str(), "w");
          if (seen != nullptr) std::fclose(seen);
          never_answer(in);
        }
        WorkerModelInfo info{40000, false, 768, true, "v2", "okada", 5, 1};
        if (!reply(out, kWorkerModelInfo, id, to_bytes(*write_worker_message(info)))) return 2;
        break;
      }
      default:
        if (!reply(out, kWorkerError, id, error_payload("WORKER_REQUEST_UNSUPPORTED", "unsupported"))) return 2;
    }
  }
}

int run(int argc, char** argv) {
  Script script;
  script.mode = argc > 1 ? argv[1] : "serve";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq != std::string::npos) script.keys[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  if (script.mode == "exit") return 3;
  FrameReader in(STDIN_FILENO);
  FrameWriter out(STDOUT_FILENO);
  if (script.mode == "silent") never_answer(in);
  if (script.mode == "deaf") {
    // Answers the ping, then stops reading: its input pipe has no reader left.
    auto ping = read_worker_frame(in);
    if (!ping || !reply(out, kWorkerAcknowledge, ping->request_id, {})) return 2;
    ::close(STDIN_FILENO);
    while (true) ::pause();
  }
  if (script.mode == "serve") return serve(script, in, out);
  if (script.mode == "flood") {
    auto ping = read_worker_frame(in);
    if (!ping || !reply(out, kWorkerAcknowledge, ping->request_id, {})) return 2;
    for (std::uint64_t id = 1'000'000;; ++id) {
      if (!reply(out, kWorkerAcknowledge, id, {})) return 2;
    }
  }
  bool first = true;
  while (auto frame = read_worker_frame(in)) {
    const std::uint64_t id = frame->request_id;
    if (script.mode == "wrong-id") {
      if (!reply(out, kWorkerAcknowledge, id + 1, {})) return 2;
    } else if (first) {
      if (!reply(out, kWorkerAcknowledge, id, {})) return 2;
    } else if (script.mode == "wrong-kind") {
      if (!reply(out, kWorkerAcknowledge, id, {})) return 2;
    } else if (script.mode == "error-empty") {
      if (!reply(out, kWorkerError, id, {})) return 2;
    } else if (script.mode == "error-oversize") {
      if (!reply(out, kWorkerError, id, Bytes(kMaxWorkerControlPayloadBytes + 1, ' '))) return 2;
    }
    first = false;
  }
  return 0;
}

}  // namespace kivo::app::scripted_worker

int main(int argc, char** argv) { return kivo::app::scripted_worker::run(argc, argv); }
