#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace kivo::fuzz {

void check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "contract broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

namespace {

// This process's folder of input files, removed with everything in it when the process ends
// normally.
struct InputFolder {
  std::filesystem::path path;
  InputFolder() {
    // A memory file system where there is one: some readers' callers sync what they write.
    std::error_code error;
    const auto base = std::filesystem::is_directory("/dev/shm", error) ? std::filesystem::path("/dev/shm")
                                                                       : std::filesystem::temp_directory_path();
    path = base / ("kivo-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path, error);
    check(!error, "the input folder is made");
  }
  ~InputFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::filesystem::path& input_folder() {
  static const InputFolder folder;
  return folder.path;
}

std::filesystem::path input_file(const std::uint8_t* data, std::size_t size, std::string_view suffix) {
  const auto path = input_folder() / ("input" + std::string(suffix));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  check(out.good(), "the input file is written");
  return path;
}

}  // namespace kivo::fuzz
