/*
 * Turns voice files into flat lists of float32 values. Both path-taking readers load the whole
 * file into memory through a capped read, then either copy its bytes directly as floats or open
 * them as a zip whose entries are decoded one by one as npy arrays. Failures come back as values:
 * an I/O failure keeps its error code until it is turned into text, while other failures are
 * carried as finished messages.
 */
#include "kivo-tts/npy.h"

#include <zip.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "kivo-base/files.h"

namespace kivo::tts {

namespace {

static_assert(std::endian::native == std::endian::little, "voice files are read as native little-endian floats");

constexpr unsigned char kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// Whole files only: the largest voice file is a few MiB, a kitten archive a few tens.
constexpr std::uint64_t kVoiceFileCap = std::uint64_t{1} << 31;

std::expected<std::string, VoiceFileError> read_whole(const std::filesystem::path& path) {
  auto bytes = base::read_file_capped(path, kVoiceFileCap);
  if (bytes) return std::move(*bytes);
  if (const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind)) {
    return std::unexpected(VoiceFileError{io->error});
  }
  return std::unexpected(VoiceFileError{bytes.error().text()});
}

// Copies with memcpy because a byte buffer need not be aligned for float. A remainder of size / 4
// would be dropped, so callers check the length first. The empty case skips memcpy, since an empty
// span may hold a null pointer.
std::vector<float> floats_of(const unsigned char* data, std::size_t size) {
  std::vector<float> values(size / 4);
  if (!values.empty()) std::memcpy(values.data(), data, values.size() * 4);
  return values;
}

struct ZipArchiveCloser {
  // Discarding closes the archive without writing anything back, and also releases the source that
  // the archive took over when it opened.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_message(zip_error_t* error) {
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Drops each trailing ".npy" and then the directories, so "voices/a.npy.npy" becomes "a".
std::string stem_of(std::string_view name) {
  while (name.ends_with(".npy")) name.remove_suffix(4);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

}  // namespace

std::string voice_file_error_text(const VoiceFileError& error) {
  if (const auto* io = std::get_if<std::error_code>(&error.reason)) {
    return fmt::format("failed to read voice file: {}", io->message());
  }
  return std::get<std::string>(error.reason);
}

// Returns the values in stored order, without their shape. The header is searched for a
// little-endian float32 marker rather than parsed as a dictionary.
std::expected<std::vector<float>, std::string> parse_npy_f32(std::span<const unsigned char> bytes) {
  // Ten bytes cover the magic (6), the version (2) and the shorter length field (2), so the reads
  // up to bytes[9] stay in range.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected("missing NUMPY magic");
  }
  std::size_t header_start = 0;
  std::size_t header_length = 0;
  // Major version 1 stores the header length in two little-endian bytes, later ones in four. Bytes
  // 0x76 0x00 give 118, so the payload of a version 1 file would start at 10 + 118 = 128.
  if (bytes[6] == 1) {
    header_length = std::size_t{bytes[8]} | (std::size_t{bytes[9]} << 8);
    header_start = 10;
  } else {
    if (bytes.size() < 12) return std::unexpected("truncated npy header");
    header_length = std::size_t{bytes[8]} | (std::size_t{bytes[9]} << 8) | (std::size_t{bytes[10]} << 16) |
                    (std::size_t{bytes[11]} << 24);
    header_start = 12;
  }
  // Written as a subtraction because header_start + header_length could wrap. The size checks
  // above keep the left side from going below zero.
  if (bytes.size() - header_start < header_length) return std::unexpected("truncated npy header");
  const std::string_view header(reinterpret_cast<const char*>(bytes.data()) + header_start, header_length);
  if (!base::is_valid_utf8(header)) return std::unexpected("npy header is not utf-8");
  if (header.find("<f4") == std::string_view::npos && header.find("|f4") == std::string_view::npos &&
      header.find("float32") == std::string_view::npos) {
    return std::unexpected(fmt::format("unsupported npy dtype: {}", header));
  }
  const auto payload = bytes.subspan(header_start + header_length);
  if (payload.size() % 4 != 0) return std::unexpected("npy payload is not float32 aligned");
  return floats_of(payload.data(), payload.size());
}

// One unreadable or non-float32 entry fails the whole archive. Entries with no values are left
// out, and when two names reduce to the same stem the later one wins.
std::expected<NpzVoiceMap, VoiceFileError> read_npz_voices(const std::filesystem::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  zip_error_t error;
  zip_error_init(&error);
  // The source does not own the bytes; the archive is discarded before they go.
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (source == nullptr) return std::unexpected(VoiceFileError{zip_error_message(&error)});
  std::unique_ptr<zip_t, ZipArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // A failed open leaves the source with the caller. After a successful open the archive owns
    // it, and freeing it here would release it twice.
    zip_source_free(source);
    return std::unexpected(VoiceFileError{zip_error_message(&error)});
  }
  zip_error_fini(&error);
  NpzVoiceMap voices;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
      return std::unexpected(VoiceFileError{std::string(zip_strerror(archive.get()))});
    }
    // Scoped to one loop pass, so each entry is closed before the archive it came from is
    // discarded.
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) return std::unexpected(VoiceFileError{std::string(zip_strerror(archive.get()))});
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    for (;;) {
      // A read may return less than a full chunk; zero marks the end of the entry and a negative
      // count an error.
      const zip_int64_t got = zip_fread(entry.get(), chunk, sizeof chunk);
      if (got < 0) return std::unexpected(VoiceFileError{std::string(zip_file_strerror(entry.get()))});
      if (got == 0) break;
      data.insert(data.end(), chunk, chunk + got);
    }
    auto floats = parse_npy_f32(data);
    if (!floats) return std::unexpected(VoiceFileError{floats.error()});
    if (!floats->empty()) voices[stem_of(stat.name != nullptr ? stat.name : "")] = std::move(*floats);
  }
  return voices;
}

// The file has no header: its bytes are the floats themselves, so the length check is the one test
// of its format.
std::expected<std::vector<float>, VoiceFileError> read_voice_bin(const std::filesystem::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() % 4 != 0) {
    return std::unexpected(VoiceFileError{fmt::format("voice bin length {} is not a multiple of 4", bytes->size())});
  }
  return floats_of(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
}

}  // namespace kivo::tts
