/*
 * Checks the readers that turn NPY bytes, NPZ archives and raw voice files into float vectors.
 * Small NPY files are built in memory by npy and floats and handed to parse, while archives come
 * from fixtures and raw files are written to a scratch folder. Failures are compared by text,
 * since callers show those texts: parse yields a plain string, and the file readers yield an error
 * that voice_file_error_text words.
 */
#include "kivo-tts/npy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tts_test_support.h"

namespace kivo::tts::npy_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchFolder;

// An NPY file: magic, version, header length of 2 (version 1) or 4 bytes, header, payload.
std::string npy(int major, const std::string& header, const std::string& payload) {
  std::string bytes("\x93NUMPY", 6);
  bytes.push_back(static_cast<char>(major));
  bytes.push_back(0);
  const std::size_t length = header.size();
  // The header length is little-endian. The 57-character float32 header used below gives the bytes
  // 39 00 in hex, and a version other than 1 appends two more bytes, so its header starts at
  // offset 12 instead of 10.
  bytes.push_back(static_cast<char>(length & 0xFF));
  bytes.push_back(static_cast<char>((length >> 8) & 0xFF));
  if (major != 1) {
    bytes.push_back(static_cast<char>((length >> 16) & 0xFF));
    bytes.push_back(static_cast<char>((length >> 24) & 0xFF));
  }
  return bytes + header + payload;
}

std::string floats(std::initializer_list<float> values) {
  std::string bytes(values.size() * 4, '\0');
  // Copies the floats in the host's byte order, so the payload is little-endian only on a
  // little-endian machine.
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

std::expected<std::vector<float>, std::string> parse(const std::string& bytes) {
  return parse_npy_f32(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

TEST(ParseNpy, ReadsFloat32PayloadsAndNamesEachFault) {
  const std::string f4 = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }";
  const std::string f8 = "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }";
  // An empty error marks a case that must parse. The version 2 case declares shape (2,) but
  // carries one float and yields one value, so the count follows the payload and not the shape.
  // The cut at 30 bytes leaves 20 of the 57 header bytes, and the 11-byte version 2 file stops one
  // byte short of its 12-byte preamble.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> want;
    std::string error;
  } cases[] = {
      {"version 1", npy(1, f4, floats({1.5f, -2.0f})), {1.5f, -2.0f}, ""},
      {"version 2 with a 4-byte length", npy(2, f4, floats({3.0f})), {3.0f}, ""},
      {"byte-order-free dtype", npy(1, "{'descr': '|f4'}", floats({4.0f})), {4.0f}, ""},
      {"big-endian named float32", npy(1, "{'descr': '>f4', 'x': 'float32'}", floats({5.0f})), {5.0f}, ""},
      {"empty payload", npy(1, f4, ""), {}, ""},
      {"shorter than 10 bytes", "\x93NUMPY\x01", {}, "missing NUMPY magic"},
      {"other magic", "\x93NUMPX\x01\x00\x00\x00", {}, "missing NUMPY magic"},
      {"version 2 of 11 bytes", std::string("\x93NUMPY\x02\x00\x00\x00\x00", 11), {}, "truncated npy header"},
      {"header past the end", npy(1, f4, "").substr(0, 30), {}, "truncated npy header"},
      {"header not UTF-8", npy(1, "{'descr': '<f4\xff'}", ""), {}, "npy header is not utf-8"},
      {"float64", npy(1, f8, floats({1.0f, 2.0f})), {}, "unsupported npy dtype: " + f8},
      {"big-endian", npy(1, "{'descr': '>f4'}", floats({1.0f})), {}, "unsupported npy dtype: {'descr': '>f4'}"},
      {"payload of 6 bytes", npy(1, f4, "abcdef"), {}, "npy payload is not float32 aligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.bytes);
    if (c.error.empty()) {
      // Must be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The same reader has to cope with three ways of packing an archive, and each fixture holds two
// voices of 256 floats.
TEST(ReadNpzVoices, ReadsStoredDeflatedAndZip64Archives) {
  for (const char* name : {"kitten/voices.npz", "npz/deflated.npz", "npz/zip64.npz"}) {
    SCOPED_TRACE(name);
    const auto voices = read_npz_voices(testing::fixture(name));
    ASSERT_TRUE(voices.has_value()) << voice_file_error_text(voices.error());
    ASSERT_EQ(voices->size(), 2u);
    for (const auto& [stem, values] : *voices) {
      EXPECT_EQ(values.size(), 256u) << stem;
    }
  }
  const auto zip64 = read_npz_voices(testing::fixture("npz/zip64.npz"));
  ASSERT_TRUE(zip64.has_value());
  // The first value of one voice and the last value of the other are checked, so a shifted or cut
  // payload in the Zip64 archive would show.
  EXPECT_EQ(zip64->at("first")[0], 0.5f);
  EXPECT_EQ(zip64->at("second")[255], 0.25f);
}

TEST(ReadNpzVoices, KeysEntriesByStemAndLaterEntriesWin) {
  const auto voices = read_npz_voices(testing::fixture("npz/names.npz"));
  ASSERT_TRUE(voices.has_value()) << voice_file_error_text(voices.error());
  // Copying into an ordered map allows one comparison of the whole content, whatever order the
  // reader's own container has. The key bf.NPY keeps its ending, because only the lower-case
  // suffix is stripped.
  std::map<std::string, std::vector<float>> sorted(voices->begin(), voices->end());
  // x/a.npy replaces a.npy; the empty sub/b.npy leaves b.npy; empty.npy adds nothing.
  EXPECT_EQ(sorted, (std::map<std::string, std::vector<float>>{
                        {"a", {5.0f}}, {"af", {2.0f}}, {"af_heart", {1.0f}}, {"b", {6.0f}}, {"bf.NPY", {3.0f}}}));
}

TEST(ReadNpzVoices, RefusesWholeArchivesOnAnyFault) {
  ScratchFolder folder;
  const auto not_zip = folder.write("plain.npz", "not an archive at all");
  // One bad entry fails the whole archive instead of leaving a partial set of voices. Only a part
  // of each text is compared.
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string error_part;
  } cases[] = {
      {"float64 entry", testing::fixture("npz/f8.npz"), "unsupported npy dtype: "},
      {"damaged entry", testing::fixture("npz/bad_crc.npz"), "CRC"},
      {"not an archive", not_zip, "Not a zip archive"},
      {"missing file", folder / "absent.npz", "failed to read voice file: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto voices = read_npz_voices(c.path);
    ASSERT_FALSE(voices.has_value());
    EXPECT_THAT(voice_file_error_text(voices.error()), HasSubstr(c.error_part));
  }
}

TEST(ReadVoiceBin, ReadsLittleEndianFloatsOfWholeLength) {
  ScratchFolder folder;
  const auto two = read_voice_bin(folder.write("two.bin", floats({0.5f, 7.0f})));
  ASSERT_TRUE(two.has_value());
  EXPECT_THAT(*two, ElementsAre(0.5f, 7.0f));
  // Zero bytes are a whole number of floats, so an empty file is a success with no values, unlike
  // an absent one.
  const auto empty = read_voice_bin(folder.write("empty.bin", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // 1001 bytes are 250 floats and one byte over, and the odd byte must fail the read instead of
  // being cut off.
  const auto odd = read_voice_bin(folder.write("odd.bin", std::string(1001, 'x')));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(voice_file_error_text(odd.error()), "voice bin length 1001 is not a multiple of 4");
  const auto missing = read_voice_bin(folder / "absent.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(voice_file_error_text(missing.error()), "failed to read voice file: No such file or directory");
}

}  // namespace kivo::tts::npy_test
