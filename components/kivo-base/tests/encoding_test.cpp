/*
 * Checks the text encodings of the base library against fixed vectors: SHA-256 digests, UUIDs,
 * both base64 alphabets and RFC 3339 times. Where a format has a writer and a reader, both are
 * exercised, and the refusal lists mark how strict the readers are. Failures come back as values
 * with a fixed text, so the tests look at has_value() before they use a result. The tests share no
 * state apart from the constant kDay.
 */
#include <array>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kivo-base/base64.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/sha256.h"
#include "kivo-base/uuid.h"

namespace kivo::base::encoding_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// FIPS 180-4 examples (NIST CSRC "SHA256.pdf", "SHA2_Additional.pdf").
TEST(Sha256Test, MatchesStandardVectors) {
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  };
  // The lengths matter as well as the bytes. The 56-byte input leaves no room in its 64-byte block
  // for the padding byte and the 8-byte length (56 + 1 + 8 = 65), so a second block is needed; a
  // million bytes fill exactly 15625 blocks, so the padding gets a block of its own.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(sha256(c.input)), c.hex);
  }
  // The raw digest starts with the byte that the hex text writes first: "ba" is 0xba.
  EXPECT_EQ(sha256("abc")[0], 0xba);
}

TEST(Sha256Test, FileDigestStreamsTheWholeFile) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "kivo-sha256-million-a";
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before it is hashed.
  std::ofstream(path, std::ios::binary) << std::string(1'000'000, 'a');
  const auto digest = sha256_file(path);
  // Removal comes before the assertions, so a failing one leaves no file behind, and the same path
  // then serves as the missing file below.
  std::filesystem::remove(path);
  ASSERT_TRUE(digest.has_value()) << digest.error().text();
  EXPECT_EQ(sha256_hex(*digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  const auto missing = sha256_file(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "could not read file for SHA-256: No such file or directory");
}

TEST(Sha256Test, StreamedPiecesGiveTheWholeDigestAndFinishStartsAfresh) {
  const std::string bytes = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Stream hasher;
  // Pieces of 7 bytes cut the 56 bytes into 8 updates, none of which lines up with a 64-byte
  // block.
  for (std::size_t at = 0; at < bytes.size(); at += 7) hasher.update(std::string_view(bytes).substr(at, 7));
  EXPECT_EQ(hasher.finish(), sha256(bytes));
  // The first finish reset the hasher, so a second one without any update gives the digest of
  // empty input.
  EXPECT_EQ(sha256_hex(hasher.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UuidTest, IsCanonicalVersion4AndUnique) {
  constexpr int kCount = 4096;
  std::set<std::string> seen;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23; the digits must be
      // lower case.
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      const char c = id[k];
      ASSERT_TRUE(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) << id;
    }
    ASSERT_EQ(id[14], '4') << id;
    // The variant is held in the top two bits of this digit, binary 10, which leaves 8, 9, a and
    // b.
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

TEST(UuidTest, ReadsTheFourTextFormsAndNothingElse) {
  // Bytes stand in the order of the text, two digits to a byte: "0f8f" gives 0x0f, 0x8f. No field
  // is byte-swapped.
  const std::array<std::uint8_t, 16> want{0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                                          0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  struct Case {
    const char* name;
    std::string_view text;
    bool reads;
  };
  // Hex digits may be of either case, but the urn prefix must be lower case. Braces and the prefix
  // go only with the hyphenated form and not with each other, and nothing is trimmed.
  const Case cases[] = {
      {"digits", "0f8fad5bd9cb469fa16570867728950e", true},
      {"hyphenated", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"braces", "{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"empty", "", false},
      {"31 digits", "0f8fad5bd9cb469fa16570867728950", false},
      {"hyphen misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"not hex", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"braces around digits", "{0f8fad5bd9cb469fa16570867728950e}", false},
      {"one brace", "{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"urn upper case", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"urn around braces", "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"blank", " 0f8fad5b-d9cb-469f-a165-70867728950e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = parse_uuid_text(c.text);
    EXPECT_EQ(bytes.has_value(), c.reads);
    // The yes-or-no check has to agree with the parser on each text, so callers may use either
    // one.
    EXPECT_EQ(is_uuid_text(c.text), c.reads);
    if (bytes) {
      EXPECT_EQ(*bytes, want);
    }
  }
  EXPECT_TRUE(is_uuid_text(uuid_v4()));
}

// RFC 4648 section 10, plus bytes that use the two alphabets' differing characters.
TEST(Base64Test, RoundTripsStandardVectors) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  // The last row needs the explicit length 3, or its zero byte would end the string. FB FF 00
  // splits into the six-bit values 62, 63, 60 and 0: the first two are "+/" in one alphabet and
  // "-_" in the other, the rest "8A" in both.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A", "-_8A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
  }
}

TEST(Base64Test, DecodingRefusesMalformedText) {
  // Padding must be complete and at the end, and line breaks are not skipped. "Zh==" has the right
  // shape, but h is 33, binary 100001, and its low four bits lie beyond the one decoded byte; they
  // must be zero, as in "Zg==".
  const char* bad_standard[] = {"Zg", "Zg=", "Zg===", "Zm9v YmFy", "Zm9v\n", "Zh==", "-_8A", "Zm9v=", "=Zm9"};
  for (const char* text : bad_standard) {
    SCOPED_TRACE(text);
    const auto got = base64_decode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "invalid base64 text");
  }
  // The URL form refuses padding outright. A lone "Z" carries six bits, too few for a byte.
  const char* bad_url[] = {"Zg==", "+/8A", "Zh", "Z", "Zm9v YmFy"};
  for (const char* text : bad_url) {
    SCOPED_TRACE(text);
    const auto got = base64url_decode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "invalid base64url text");
  }
}

constexpr auto kDay = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};

TEST(Rfc3339Test, FormatsUtcWithTheAskedFraction) {
  struct Case {
    const char* want;
    system_clock::time_point time;
    Rfc3339Fraction fraction;
    Rfc3339Zone zone;
  };
  const auto t = kDay + 12h + 34min + 56s + 789ms;
  // Shorter fractions are cut, not rounded: 999999 microseconds print as .999 and do not carry
  // into the next second. Before 1970 the split still goes downwards, so -1 ms is 23:59:59.999 of
  // the day before. kFewestExact picks none, 3, 6 or 9 digits: 789 ms takes 3, 1 us takes 6, 1 ns
  // takes 9.
  const Case cases[] = {
      {"2026-12-15T12:34:56Z", t, Rfc3339Fraction::kNone, Rfc3339Zone::kZ},
      {"2026-12-15T12:34:56.789Z", t, Rfc3339Fraction::kMillis, Rfc3339Zone::kZ},
      {"2026-12-15T12:34:56.789000Z", t, Rfc3339Fraction::kMicros, Rfc3339Zone::kZ},
      {"2026-12-15T12:34:56.789000000Z", t, Rfc3339Fraction::kNanos, Rfc3339Zone::kZ},
      {"2026-12-15T12:34:56.789+00:00", t, Rfc3339Fraction::kFewestExact, Rfc3339Zone::kPlusZero},
      {"2026-12-15T00:00:00+00:00", kDay, Rfc3339Fraction::kFewestExact, Rfc3339Zone::kPlusZero},
      {"2026-12-15T00:00:00.000001+00:00", kDay + 1us, Rfc3339Fraction::kFewestExact, Rfc3339Zone::kPlusZero},
      {"2026-12-15T00:00:00.000000001+00:00", kDay + 1ns, Rfc3339Fraction::kFewestExact, Rfc3339Zone::kPlusZero},
      {"2026-12-15T00:00:00.999Z", kDay + 999'999us, Rfc3339Fraction::kMillis, Rfc3339Zone::kZ},
      {"1969-12-31T23:59:59.999Z", system_clock::time_point{} - 1ms, Rfc3339Fraction::kMillis, Rfc3339Zone::kZ},
      {"2024-02-29T23:59:59Z", std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s,
       Rfc3339Fraction::kNone, Rfc3339Zone::kZ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_rfc3339(c.time, c.fraction, c.zone), c.want);
  }
}

TEST(Rfc3339Test, ParsesToUtc) {
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  const auto t = kDay + 12h + 34min + 56s;
  // The offset is subtracted to reach UTC: 07:04:56-05:30 becomes 12:34:56, and 00:04:56+11:30
  // falls back to the day before. Digits after the ninth are dropped, and second 60 counts on into
  // the next midnight.
  const Case cases[] = {
      {"2026-12-15T12:34:56Z", t},
      {"2026-12-15t12:34:56z", t},
      {"2026-12-15 12:34:56Z", t},
      {"2026-12-15T12:34:56+00:00", t},
      {"2026-12-15T13:34:56+01:00", t},
      {"2026-12-15T07:04:56-05:30", t},
      {"2026-12-16T00:04:56+11:30", t},
      {"2026-12-15T12:34:56.5Z", t + 500ms},
      {"2026-12-15T12:34:56.789+00:00", t + 789ms},
      {"2026-12-15T12:34:56.1234567899Z", t + 123'456'789ns},
      {"2026-12-15T23:59:60Z", kDay + 24h},
      {"2024-02-29T00:00:00Z", std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}},
      {"1969-12-31T23:59:59.999Z", system_clock::time_point{} - 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_rfc3339(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Rfc3339Test, RefusesMalformedText) {
  // Beyond the shape, the calendar is checked (2026 has no 29 February) and so is the range: a
  // 64-bit count of nanoseconds from 1970 reaches roughly from 1677 to 2262, so the years 1 and
  // 9999 do not fit.
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T12:34:56",
      "2026-12-15T12:34Z",
      "2026-12-15X12:34:56Z",
      "2026-12-15T12:34:56.Z",
      "2026-12-15T12:34:56+0100",
      "2026-12-15T12:34:56+01",
      "2026-12-15T12:34:56+24:00",
      "2026-12-15T12:34:56+01:60",
      "2026-12-15T12:34:56Z ",
      " 2026-12-15T12:34:56Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T12:60:00Z",
      "2026-12-15T12:34:61Z",
      "26-12-15T12:34:56Z",
      "2026-1-15T12:34:56Z",
      "9999-12-31T23:59:59Z",
      "0001-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto got = parse_rfc3339(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "invalid RFC 3339 timestamp");
  }
}

}  // namespace
}  // namespace kivo::base::encoding_test
