#pragma once
// What a ZIP archive says about its own layout, read straight from its records: the end record,
// the central directory and where each entry's data starts behind its local header. A
// decompressing reader (libzip) does not expose these, and checks of an archive's shape need them.
//
//   auto tail = read the last min(size, kZipEndSearchBytes) bytes;
//   auto end = find_zip_end_record(tail, size - tail.size());      // the record nearest the end
//   auto entries = read_zip_central_directory(fd, *end);
//   auto start = zip_entry_data_start(fd, entries->at(0), 0);      // first byte of its data
//
// ZIP64 end records are not read; an entry's ZIP64 extra field (0x0001) replaces each of its
// sizes and its local header offset that the 32-bit field marks as 0xFFFFFFFF. Reads use pread on the
// caller's descriptor, so its file position is untouched. Blocking file I/O; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::base {

// The end record (22 bytes) plus the largest comment it may carry.
inline constexpr std::uint64_t kZipEndSearchBytes = 65'557;
inline constexpr std::uint32_t kZipEndSignature = 0x06054b50;

struct ZipEndRecord {
  std::uint64_t position = 0;  // archive offset of the record's signature
  std::uint16_t disk = 0;
  std::uint16_t central_directory_disk = 0;
  std::uint16_t entries_on_disk = 0;
  std::uint16_t total_entries = 0;
  std::uint32_t central_directory_size = 0;
  std::uint32_t central_directory_offset = 0;
  std::uint16_t comment_length = 0;
};

// The end record whose signature lies nearest the end of `tail`, the archive's bytes from
// `tail_offset` on; none when no signature with a full record behind it is there.
std::optional<ZipEndRecord> find_zip_end_record(std::span<const std::uint8_t> tail, std::uint64_t tail_offset);

struct ZipCentralEntry {
  std::string name;  // the raw bytes of the stored name
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  // Where this entry's central directory record starts, counted like local_header_offset (from
  // the archive's start, before any archive offset shift).
  std::uint64_t central_header_offset = 0;

  bool encrypted() const { return (flags & 1u) != 0; }
  // The Unix mode from the external attributes when the entry was made on a Unix system.
  std::optional<std::uint32_t> unix_mode() const;
};

// Every entry of the central directory the end record points at, in order. The error text says
// which record is short or carries a wrong signature.
std::expected<std::vector<ZipCentralEntry>, std::string> read_zip_central_directory(int fd, const ZipEndRecord& end);

// How many bytes stand before the archive's first record: the end record's position less the
// central directory's size and stated offset (0 for an archive that starts at its file's start).
std::optional<std::uint64_t> zip_archive_offset(const ZipEndRecord& end);

// The file offset of the entry's first data byte: its local header's position (shifted by the
// archive offset), the 30 fixed bytes, the name and the extra field the local header declares.
std::expected<std::uint64_t, std::string> zip_entry_data_start(int fd, const ZipCentralEntry& entry,
                                                               std::uint64_t archive_offset);

}  // namespace kivo::base
