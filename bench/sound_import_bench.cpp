// Importing a 64 MiB WAV into the soundboard library against a bare copy of the same file with its
// SHA-256 (64 KiB reads, written to a new file and synced), in the same run. Counter x_bare_copy =
// import time over bare time: the import copies and hashes in one pass, so what it adds on top is
// the audio check, the library transaction and its save.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "kivo-base/sha256.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDataBytes = 64u * 1024 * 1024;

void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// 16-bit stereo 48 kHz PCM with a counting pattern, so no two runs of bytes compress alike.
void write_wav(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put_le(out, 36 + kDataBytes, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 2, 2);
  put_le(out, 48000, 4);
  put_le(out, 48000 * 4, 4);
  put_le(out, 4, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, kDataBytes, 4);
  std::vector<char> block(1 << 20);
  for (std::uint32_t written = 0; written < kDataBytes; written += static_cast<std::uint32_t>(block.size())) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((written + i) * 2654435761u >> 24);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

std::string bare_copy_and_hash(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  kivo::base::Sha256Stream hash;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) break;
  }
  ::fsync(out);
  ::close(out);
  ::close(in);
  return kivo::base::sha256_hex(hash.finish());
}

void BM_ImportLargeWav(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("kivo-sound-import-bench-" + kivo::base::uuid_v4());
  kivo::platform::PathEnvironment environment;
  environment.home = home.string();
  environment.xdg_data_home = (home / "data").string();
  environment.executable = home / "bin" / "kivo-daze";
  const kivo::platform::Paths paths(environment);
  const auto locations = kivo::app::soundboard_library_paths(paths).value();
  fs::create_directories(home / "share" / "kivo-daze" / "sounds");
  std::ofstream(home / "share" / "kivo-daze" / "sounds" / "library.json") << R"({"sounds": [], "boards": ["default"]})";
  const fs::path source = home / "large.wav";
  write_wav(source);

  Clock::duration imported{}, bare{};
  for (auto _ : state) {
    fs::remove_all(locations.user_dir);  // new content every time, never "reused"
    auto start = Clock::now();
    auto reply = kivo::app::add_sound_file_to_library(paths, source);
    if (!reply) state.SkipWithError(reply.error().text().c_str());
    benchmark::DoNotOptimize(reply);
    imported += Clock::now() - start;

    const fs::path copy = home / "bare-copy";
    fs::remove(copy);
    start = Clock::now();
    benchmark::DoNotOptimize(bare_copy_and_hash(source, copy));
    bare += Clock::now() - start;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["x_bare_copy"] = seconds(imported) / seconds(bare);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataBytes);
  fs::remove_all(home);
}
BENCHMARK(BM_ImportLargeWav)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
