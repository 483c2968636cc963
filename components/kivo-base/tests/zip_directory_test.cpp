/*
 * Builds small ZIP archives byte by byte and checks how the directory reader finds the end record,
 * lists the entries and locates their data. Most tests take the same path: make_archive produces
 * the bytes, end_of finds the end record in their tail, and memory_file puts them behind a
 * descriptor for the functions that read from one. Offsets inside an archive count from its own
 * first byte, so data placed before it must be added back by whoever reads.
 */
#include "kivo-base/zip_directory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/unique_fd.h"

namespace kivo::base::zip_directory_test {
namespace {

// ZIP numbers are little-endian, so the low byte goes first. Bits above the sixteenth are dropped.
void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The defaults let a test name just the fields it cares about, as in {"a", "1"}. Modes are octal
// and include the file type: 0100644 is a regular file, 0120777 a symbolic link.
struct Stored {
  std::string name;
  std::string data{};
  std::string local_extra{};  // only in the local header, as some writers do
  std::uint32_t unix_mode{0100644};
};

// A stored (uncompressed) archive written by hand, with `prefix` before it and `comment` after.
std::string make_archive(const std::vector<Stored>& entries, const std::string& prefix = "",
                         const std::string& comment = "") {
  std::string out = prefix;
  std::string central;
  for (const Stored& e : entries) {
    // Taken before the local header is appended, because the central record must point at that
    // header's first byte. The prefix is left out, so the first entry has offset 0 even behind a
    // prefix.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size() - prefix.size());
    // The local header has 30 fixed bytes before the name. Its CRC is written as zero whatever the
    // data, so these archives suit tests of structure, not of checksums.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<unsigned>(e.name.size()));
    put16(out, static_cast<unsigned>(e.local_extra.size()));
    out += e.name + e.local_extra + e.data;
    put32(central, 0x02014b50);
    // The high byte 3 marks a Unix host, which is what gives the upper half of the external
    // attributes below its meaning as a file mode.
    put16(central, (3u << 8) | 20u);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, 0);
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<unsigned>(e.name.size()));
    // The central extra length is zero even when the local header has an extra field, so a data
    // position worked out from the central record alone would be wrong.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size() - prefix.size());
  out += central;
  // Without a comment this record is 22 bytes long, the number the tests subtract from the
  // archive's size.
  put32(out, kZipEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, static_cast<unsigned>(comment.size()));
  out += comment;
  return out;
}

UniqueFd memory_file(const std::string& bytes) {
  UniqueFd fd(::memfd_create("zip-test", MFD_CLOEXEC));
  // Writing leaves the file offset at the end, so the functions under test cannot rely on the
  // descriptor's current position.
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::optional<ZipEndRecord> end_of(const std::string& archive) {
  // The minimum keeps the subtraction below from wrapping for archives shorter than the search
  // window, such as the four-byte case. Passing the tail's own offset makes the reported position
  // count from the start of the archive.
  const std::size_t tail = std::min<std::size_t>(archive.size(), kZipEndSearchBytes);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(archive.data()) + (archive.size() - tail);
  return find_zip_end_record({bytes, tail}, archive.size() - tail);
}

TEST(ZipDirectoryTest, ReadsTheEntriesAndWhereEachEntrysDataStarts) {
  // The first entry takes 30 + 14 + 5 = 49 bytes. The second one's data therefore starts at 49 +
  // 30 + 20 + 8 = 107, where the 8 is its local extra field.
  const std::vector<Stored> entries = {{"linux-x64/a.so", "alpha", "", 0100755},
                                       {"licenses/LICENSE.txt", "mit text", "XXXXXXXX", 0100644},
                                       {"linux-x64/link", "a.so", "", 0120777}};
  const std::string archive = make_archive(entries);
  const auto end = end_of(archive);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->position, archive.size() - 22);
  EXPECT_EQ(end->total_entries, 3);
  EXPECT_EQ(zip_archive_offset(*end), 0u);
  auto fd = memory_file(archive);
  const auto read = read_zip_central_directory(fd.get(), *end);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipCentralEntry& entry = (*read)[i];
    EXPECT_EQ(entry.name, entries[i].name);
    EXPECT_EQ(entry.uncompressed_size, entries[i].data.size());
    EXPECT_EQ(entry.unix_mode(), entries[i].unix_mode);
    const auto start = zip_entry_data_start(fd.get(), entry, 0);
    ASSERT_TRUE(start) << start.error();
    // The local header's own extra field counts, not the central one's.
    EXPECT_EQ(archive.substr(*start, entry.compressed_size), entries[i].data);
  }
}

TEST(ZipDirectoryTest, EndRecordSearch) {
  const std::string plain = make_archive({{"a", "1"}});
  struct Case {
    const char* name;
    std::string archive;
    bool found;
    std::uint64_t position;
    std::uint16_t comment;
  };
  // A comment that itself holds an end signature: the signature nearest the end wins, as a reader
  // scanning backwards would pick it.
  std::string fake_end;
  put32(fake_end, kZipEndSignature);
  // Signature plus 18 zero bytes makes a complete 22-byte record with a comment length of zero,
  // ending exactly where the archive ends.
  fake_end += std::string(18, '\0');
  const std::string commented = make_archive({{"a", "1"}}, "", fake_end);
  const Case cases[] = {
      {"plain", plain, true, plain.size() - 22, 0},
      {"comment holding a signature", commented, true, commented.size() - 22, 0},
      {"too short", std::string("PK\5\6"), false, 0, 0},
      {"no record", std::string(100, 'x'), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto end = end_of(c.archive);
    ASSERT_EQ(end.has_value(), c.found);
    if (end) {
      EXPECT_EQ(end->position, c.position);
      EXPECT_EQ(end->comment_length, c.comment);
    }
  }
}

TEST(ZipDirectoryTest, PrependedDataShiftsEveryOffset) {
  const std::string archive = make_archive({{"a", "payload"}}, "PREFIX-BYTES");
  const auto end = end_of(archive);
  ASSERT_TRUE(end);
  // The end record's position, less the directory's size and its stated offset, leaves 12, the
  // length of the prefix.
  EXPECT_EQ(zip_archive_offset(*end), 12u);
  auto fd = memory_file(archive);
  const auto read = read_zip_central_directory(fd.get(), *end);
  ASSERT_TRUE(read) << read.error();
  // The entry's own offset is still 0, so the shift is passed in: the data starts at 12 + 0 + 30 +
  // 1 = 43.
  const auto start = zip_entry_data_start(fd.get(), read->at(0), 12);
  ASSERT_TRUE(start);
  EXPECT_EQ(archive.substr(*start, 7), "payload");
}

TEST(ZipDirectoryTest, BrokenDirectoriesAreRefusedWithTheirReason) {
  std::string archive = make_archive({{"a", "1"}, {"b", "2"}});
  auto end = end_of(archive);
  ASSERT_TRUE(end);
  {
    SCOPED_TRACE("a count larger than the records");
    ZipEndRecord more = *end;
    // The directory holds two records of 47 bytes, so the third, index 2, would begin where the
    // directory ends.
    more.total_entries = 3;
    auto fd = memory_file(archive);
    const auto read = read_zip_central_directory(fd.get(), more);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "central directory entry 2 is truncated");
  }
  {
    SCOPED_TRACE("a wrong signature");
    std::string broken = archive;
    broken[end->central_directory_offset] = 'X';
    auto fd = memory_file(broken);
    const auto read = read_zip_central_directory(fd.get(), *end);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "central directory entry 0 has no header signature");
  }
  {
    SCOPED_TRACE("a directory stated to end past the end record");
    ZipEndRecord past = *end;
    // The end record sits at 158 and the directory is stated to start at 64 with 94 bytes. With 95
    // it would have to start at 63, before its stated offset.
    past.central_directory_size += 1;
    EXPECT_FALSE(zip_archive_offset(past));
    auto fd = memory_file(archive);
    EXPECT_FALSE(read_zip_central_directory(fd.get(), past));
  }
}

TEST(ZipDirectoryTest, CentralRecordOffsetsAndZip64Values) {
  const std::string plain = make_archive({{"a", "1"}, {"bb", "22"}});
  const auto end = end_of(plain);
  ASSERT_TRUE(end);
  auto fd = memory_file(plain);
  const auto read = read_zip_central_directory(fd.get(), *end);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)[0].central_header_offset, end->central_directory_offset);
  EXPECT_EQ((*read)[1].central_header_offset, end->central_directory_offset + 46 + 1);

  // One stored entry whose central record keeps its sizes and offset in a ZIP64 extra field.
  std::string zip64;
  put32(zip64, 0x04034b50);
  for (unsigned v : {20u, 0u, 0u, 0u, 0u}) put16(zip64, v);
  put32(zip64, 0);
  put32(zip64, 3);
  put32(zip64, 3);
  put16(zip64, 1);
  put16(zip64, 0);
  zip64 += "a";
  zip64 += "xyz";
  const std::uint32_t central_offset = static_cast<std::uint32_t>(zip64.size());
  std::string central;
  put32(central, 0x02014b50);
  for (unsigned v : {(3u << 8) | 45u, 45u, 0u, 0u, 0u, 0u}) put16(central, v);
  put32(central, 0);
  // All ones in a 32-bit field means that the real value is in the ZIP64 extra field. Both sizes
  // and the offset are deferred this way.
  put32(central, 0xFFFFFFFFu);
  put32(central, 0xFFFFFFFFu);
  put16(central, 1);
  // The extra area is 32 bytes: a 4-byte header with 24 bytes of values, then a second field that
  // is just a 4-byte header.
  put16(central, 32);
  for (unsigned v : {0u, 0u, 0u}) put16(central, v);
  put32(central, 0100644u << 16);
  put32(central, 0xFFFFFFFFu);
  central += "a";
  put16(central, 0x0001);
  put16(central, 24);
  // Three 64-bit values, low half first, in the fixed order uncompressed size, compressed size,
  // local header offset: 3, 3 and 0.
  for (std::uint32_t v : {3u, 0u, 3u, 0u, 0u, 0u}) put32(central, v);
  put16(central, 0x5455);  // a further extra field is stepped over
  put16(central, 0);
  zip64 += central;
  put32(zip64, kZipEndSignature);
  for (unsigned v : {0u, 0u, 1u, 1u}) put16(zip64, v);
  put32(zip64, static_cast<std::uint32_t>(central.size()));
  put32(zip64, central_offset);
  put16(zip64, 0);
  const auto end64 = end_of(zip64);
  ASSERT_TRUE(end64);
  auto fd64 = memory_file(zip64);
  const auto read64 = read_zip_central_directory(fd64.get(), *end64);
  ASSERT_TRUE(read64) << read64.error();
  ASSERT_EQ(read64->size(), 1u);
  EXPECT_EQ((*read64)[0].uncompressed_size, 3u);
  EXPECT_EQ((*read64)[0].compressed_size, 3u);
  EXPECT_EQ((*read64)[0].local_header_offset, 0u);
  EXPECT_EQ((*read64)[0].central_header_offset, central_offset);
  const auto start = zip_entry_data_start(fd64.get(), (*read64)[0], 0);
  ASSERT_TRUE(start) << start.error();
  // The data starts at 0 + 30 + 1 = 31, after the local header and the one-letter name.
  EXPECT_EQ(zip64.substr(*start, 3), "xyz");
}

}  // namespace
}  // namespace kivo::base::zip_directory_test
