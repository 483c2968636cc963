#pragma once
// Whole-file reads of carriers and their manifests, bounded by a cap so a preset library root a
// user brings cannot make the program read an unbounded file. Failure texts start with the path as
// the system displays it: "<path>: <system text>" or
// "<path>: file is too large (<n> bytes; maximum <cap>)".

#include <cstdint>
#include <filesystem>
#include <string>

#include "kivo-base/error.h"

namespace kivo::dsp {

base::Result<std::string> read_carrier_file(const std::filesystem::path& path, std::uint64_t cap);

}  // namespace kivo::dsp
