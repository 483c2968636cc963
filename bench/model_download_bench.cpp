// The downloader's cost over a plain read: 64 MiB from a local server streamed to disk and hashed
// chunk by chunk, against a GET of the same body into memory; and a model fingerprint of a
// 256 MiB file (read in 64 KiB pieces and hashed) against SHA-256 of the same bytes in memory.
// The counters carry the ratios.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/inference/inference_runtime/model_fingerprints.h"
#include "app/inference/model_downloader/model_downloader.h"
#include "kivo-base/http_client.h"
#include "kivo-base/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Shifting by 20 multiplies by 1,048,576, so this is 67,108,864 bytes. The server's body, the
// expected hash and the response limit all take their size from here and have to agree.
constexpr std::size_t kDownloadBytes = 64u << 20;
constexpr std::size_t kFingerprintBytes = 256u << 20;

// Answers every connection with the same reply, until the process ends.
class BodyServer {
 public:
  BodyServer() {
    // Built once, head and body in one string, so serving a request costs only the sends.
    reply_ = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(kDownloadBytes) + "\r\n\r\n" +
             std::string(kDownloadBytes, 'm');
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // into the same struct for url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] {
      for (;;) {
        // Blocks until a client connects. The destructor's shutdown of the listening socket makes
        // it fail, which ends the thread.
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char buffer[4096];
        (void)::recv(client, buffer, sizeof buffer, 0);
        std::size_t sent = 0;
        // One send may take only part of 64 MiB, so the loop resumes from the count already sent.
        while (sent < reply_.size()) {
          // MSG_NOSIGNAL turns a client that hung up into an error return; a SIGPIPE would end the
          // whole benchmark.
          const auto n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(client);
      }
    });
  }
  ~BodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.onnx"; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  // Declared last, so it is destroyed first: the jthread joins while the reply it sends from still
  // exists.
  std::jthread thread_;
};

// The server starts on the first call. The benchmark makes that call while filling in its request,
// so building the body falls outside the timed stretches.
BodyServer& server() {
  static BodyServer instance;
  return instance;
}

void BM_DownloadStreamWriteHash(benchmark::State& state) {
  const fs::path temporary = fs::temp_directory_path() / "kivo-download-bench.downloading";
  kivo::app::DownloadServices services;
  // Gives no figure for any path, so the disk is not asked for its free space.
  services.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  const auto client = kivo::app::download_http_client(services);
  const kivo::app::DownloadRequest request{.url = server().url(),
                                           .temporary_path = temporary,
                                           .display_name = "bench",
                                           .expected_size = kDownloadBytes,
                                           .expected_sha256 = kivo::base::sha256_hex(
                                               kivo::base::sha256(std::string(kDownloadBytes, 'm')))};
  // The benchmark's own time covers both transfers of a round, so each kind is summed apart here.
  double download_s = 0;
  double plain_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto done = kivo::app::download_file_with_progress(services, *client, request);
    download_s += std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) state.SkipWithError(done.error().c_str());
    start = Clock::now();
    auto plain = kivo::base::HttpClient().send({.url = server().url(), .max_response_bytes = kDownloadBytes});
    plain_s += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(plain);
  }
  fs::remove(temporary);
  // A ratio of totals, not a mean of ratios: 0.6 s of downloads over 0.2 s of plain GETs gives 3.
  state.counters["download_over_plain_get"] = download_s / plain_s;
}
BENCHMARK(BM_DownloadStreamWriteHash)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FingerprintFile(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / "kivo-fingerprint-bench.onnx";
  const std::string bytes(kFingerprintBytes, 'f');
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first round reads it.
  std::ofstream(file, std::ios::binary) << bytes;
  double fingerprint_s = 0;
  double memory_s = 0;
  // Rounds stamp the file 1, 2 and 3 s ahead of the current time, so the stamps differ even when
  // rounds are short. The stamping comes before the clock starts and is not timed.
  int round = 0;
  for (auto _ : state) {
    // A new modification time each round, so the memo never answers.
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(++round));
    auto start = Clock::now();
    auto print = kivo::app::fingerprint_model_files("rvc", file);
    fingerprint_s += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(print);
    start = Clock::now();
    auto digest = kivo::base::sha256(bytes);
    memory_s += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(digest);
  }
  fs::remove(file);
  state.counters["fingerprint_over_memory"] = fingerprint_s / memory_s;
}
// Three rounds hash 768 MiB each way.
BENCHMARK(BM_FingerprintFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
