/*
 * Reads a whole file up to a size cap and puts the path before any failure text, taking the
 * system's message for an I/O error and the error's own text otherwise.
 */
#include "sources/assets/carrier_file.h"

#include <variant>

#include <fmt/format.h>

#include "kivo-base/files.h"

namespace kivo::dsp {

base::Result<std::string> read_carrier_file(const std::filesystem::path& path, std::uint64_t cap) {
  auto bytes = base::read_file_capped(path, cap);
  if (bytes) return std::move(*bytes);
  if (const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind)) {
    return base::fail(fmt::format("{}: {}", path.string(), io->error.message()));
  }
  return base::fail(fmt::format("{}: {}", path.string(), bytes.error().text()));
}

}  // namespace kivo::dsp
