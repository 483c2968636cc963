#pragma once
// What every fuzz target shares: the entry point libFuzzer calls (and the replay driver, in the
// ordinary builds) and the check that stops the process when a contract breaks.
//
// A broken check prints what broke and aborts: libFuzzer keeps the input as a crash artifact, and
// the replay test under CTest fails naming the input file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kivo::fuzz {

// Aborts with "contract broken: <what>" on standard error unless `holds`.
void check(bool holds, std::string_view what);

// A folder of this process's own, removed with its contents when the process ends normally.
const std::filesystem::path& input_folder();

// The input written to "input<suffix>" in input_folder(), replaced on every call, for readers
// that take a path.
std::filesystem::path input_file(const std::uint8_t* data, std::size_t size, std::string_view suffix = "");

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kivo::fuzz
