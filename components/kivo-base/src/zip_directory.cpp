/*
 * Reads a ZIP archive's directory through a file descriptor, including archives with other data in
 * front of them. Control runs from the end: the end record is found in the file's last bytes, it
 * locates the central directory, and each entry there leads to a local header and its data.
 * Offsets stored in the archive count from the archive's own start, so the shift from
 * zip_archive_offset is added before each read.
 */
#include "kivo-base/zip_directory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivo::base {
namespace {

constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kCentralFixedBytes = 46;
constexpr std::size_t kLocalFixedBytes = 30;

// Assembling bytes one by one gives little-endian values whatever the host's byte order or the
// pointer's alignment.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  // The casts come before the shifts because a byte promoted to int could overflow when shifted by
  // 24.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly `size` bytes at `offset`, or says why not.
std::expected<void, std::string> read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // pread takes its offset explicitly, so the descriptor's own file position is neither used nor
    // moved.
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (got == 0) return std::unexpected(std::string("unexpected end of archive"));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::optional<ZipEndRecord> find_zip_end_record(std::span<const std::uint8_t> tail, std::uint64_t tail_offset) {
  if (tail.size() < kEndRecordBytes) return std::nullopt;
  // Scans backwards, so the last signature wins. The decrement happens in the condition, before
  // the body: a 30-byte tail is tested at 8, 7 and so on down to 0, and the unsigned index is
  // never used after wrapping.
  for (std::size_t at = tail.size() - kEndRecordBytes + 1; at-- > 0;) {
    const std::uint8_t* p = tail.data() + at;
    if (u32(p) != kZipEndSignature) continue;
    ZipEndRecord record;
    record.position = tail_offset + at;
    record.disk = u16(p + 4);
    record.central_directory_disk = u16(p + 6);
    record.entries_on_disk = u16(p + 8);
    record.total_entries = u16(p + 10);
    record.central_directory_size = u32(p + 12);
    record.central_directory_offset = u32(p + 16);
    record.comment_length = u16(p + 20);
    return record;
  }
  return std::nullopt;
}

// The high byte of version_made_by names the host system, and only for Unix do the upper 16
// attribute bits hold a mode. For example, 0x81a40000 yields 0x81a4, a regular file with
// permissions 0644.
std::optional<std::uint32_t> ZipCentralEntry::unix_mode() const {
  constexpr std::uint16_t kUnix = 3;
  if ((version_made_by >> 8) != kUnix) return std::nullopt;
  return external_attributes >> 16;
}

// Relies on the directory ending right where the end record begins. With offset 800, size 200 and
// the end record at 1100, the archive starts at 1100 - 1000 = 100. The sum is made in 64 bits so
// two 32-bit values cannot overflow it.
std::optional<std::uint64_t> zip_archive_offset(const ZipEndRecord& end) {
  const std::uint64_t stated = static_cast<std::uint64_t>(end.central_directory_offset) + end.central_directory_size;
  if (stated > end.position) return std::nullopt;
  return end.position - stated;
}

std::expected<std::vector<ZipCentralEntry>, std::string> read_zip_central_directory(int fd, const ZipEndRecord& end) {
  const auto shift = zip_archive_offset(end);
  if (!shift) return std::unexpected(std::string("central directory reaches past the end record"));
  // The check above also bounds this allocation, since the directory size cannot exceed the end
  // record's position.
  std::vector<std::uint8_t> directory(end.central_directory_size);
  const std::uint64_t start = *shift + end.central_directory_offset;
  if (auto read = read_at(fd, start, directory.data(), directory.size()); !read) {
    return std::unexpected("central directory: " + read.error());
  }
  std::vector<ZipCentralEntry> entries;
  std::size_t at = 0;
  for (std::uint32_t index = 0; index < end.total_entries; ++index) {
    // at never passes directory.size(), because each record is checked before it is added, so this
    // subtraction cannot wrap.
    if (directory.size() - at < kCentralFixedBytes) {
      return std::unexpected(fmt::format("central directory entry {} is truncated", index));
    }
    const std::uint8_t* p = directory.data() + at;
    if (u32(p) != kCentralSignature) {
      return std::unexpected(fmt::format("central directory entry {} has no header signature", index));
    }
    ZipCentralEntry entry;
    entry.version_made_by = u16(p + 4);
    entry.flags = u16(p + 8);
    entry.method = u16(p + 10);
    entry.crc32 = u32(p + 16);
    entry.compressed_size = u32(p + 20);
    entry.uncompressed_size = u32(p + 24);
    const std::size_t name_length = u16(p + 28);
    const std::size_t extra_length = u16(p + 30);
    const std::size_t comment_length = u16(p + 32);
    entry.external_attributes = u32(p + 38);
    entry.local_header_offset = u32(p + 42);
    const std::size_t record = kCentralFixedBytes + name_length + extra_length + comment_length;
    // The second check covers the variable parts and must come before the name and extra field are
    // read.
    if (directory.size() - at < record) {
      return std::unexpected(fmt::format("central directory entry {} is truncated", index));
    }
    entry.name.assign(reinterpret_cast<const char*>(p + kCentralFixedBytes), name_length);
    // Like local_header_offset, this is relative to the archive's start, without the shift.
    entry.central_header_offset = static_cast<std::uint64_t>(end.central_directory_offset) + at;
    // The ZIP64 extra field holds, in this order, the values whose 32-bit fields are all ones.
    const std::uint8_t* extra = p + kCentralFixedBytes + name_length;
    for (std::size_t e = 0; e + 4 <= extra_length;) {
      const std::uint16_t id = u16(extra + e);
      const std::size_t size = u16(extra + e + 2);
      // An extra field that claims more bytes than remain ends the walk, but the entry is kept.
      if (e + 4 + size > extra_length) break;
      if (id == 0x0001) {
        const std::uint8_t* q = extra + e + 4;
        std::size_t left = size;
        const auto take = [&](std::uint64_t& value) {
          // A value that is not all ones has no slot in the field, so nothing is consumed for it.
          // If only compressed_size is all ones, the first 8 bytes belong to it. When fewer than 8
          // bytes are left, the value stays as it was.
          if (value != 0xFFFFFFFFu || left < 8) return;
          value = static_cast<std::uint64_t>(u32(q)) | (static_cast<std::uint64_t>(u32(q + 4)) << 32);
          q += 8;
          left -= 8;
        };
        take(entry.uncompressed_size);
        take(entry.compressed_size);
        take(entry.local_header_offset);
      }
      e += 4 + size;
    }
    entries.push_back(std::move(entry));
    at += record;
  }
  return entries;
}

// The name and extra lengths come from the local header, as its extra field may differ in length
// from the central one. A header at 100 with a 5-byte name and no extra field puts the data at
// 135.
std::expected<std::uint64_t, std::string> zip_entry_data_start(int fd, const ZipCentralEntry& entry,
                                                               std::uint64_t archive_offset) {
  std::uint8_t header[kLocalFixedBytes];
  const std::uint64_t position = archive_offset + entry.local_header_offset;
  if (auto read = read_at(fd, position, header, sizeof header); !read) {
    return std::unexpected("local header of " + entry.name + ": " + read.error());
  }
  if (u32(header) != kLocalSignature) return std::unexpected("local header of " + entry.name + " has no signature");
  return position + kLocalFixedBytes + u16(header + 26) + u16(header + 28);
}

}  // namespace kivo::base
