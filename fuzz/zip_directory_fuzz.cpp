// The ZIP layout reader that archive extraction checks an archive's shape with, on arbitrary
// bytes read from a file as the extractors do: the end record in the last 65,557 bytes, the
// central directory it points at and where each entry's data starts.
//
// Contracts checked:
//  - a found end record lies inside the tail it was found in, with its 22 bytes;
//  - a refused directory or local header has a message;
//  - the directory holds no more entries than it has bytes for (46 per record);
//  - an entry's data starts behind its local header's 30 fixed bytes (the reader does not bound it
//    by the file: its callers compare the data's end with the archive's size).

#include <algorithm>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_target.h"
#include "kivo-base/zip_directory.h"

namespace {

using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t tail_size = std::min<std::size_t>(size, kivo::base::kZipEndSearchBytes);
  const std::span<const std::uint8_t> tail(data + (size - tail_size), tail_size);
  const auto end = kivo::base::find_zip_end_record(tail, size - tail_size);
  if (!end) return 0;
  check(end->position >= size - tail_size && end->position + 22 <= size, "the end record lies in the tail");
  const int fd = ::open(kivo::fuzz::input_file(data, size, ".zip").c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "the input file opens");
  const auto entries = kivo::base::read_zip_central_directory(fd, *end);
  if (!entries) {
    check(!entries.error().empty(), "a refused directory has a message");
  } else {
    check(entries->size() * 46 <= size, "each entry has its record's bytes");
    const std::uint64_t shift = kivo::base::zip_archive_offset(*end).value_or(0);
    for (const auto& entry : *entries) {
      const auto start = kivo::base::zip_entry_data_start(fd, entry, shift);
      if (!start) {
        check(!start.error().empty(), "a refused local header has a message");
        continue;
      }
      check(*start >= shift + entry.local_header_offset + 30, "an entry's data starts behind its local header");
      entry.unix_mode();
    }
  }
  ::close(fd);
  return 0;
}
