// Taking the chosen checkpoint and index out of a downloaded artifact. libzip reads the entries
// (stored and deflate, CRC-32 checked at the end of the data); kivo-base's central-directory
// reader gives the offsets libzip keeps to itself. Both must list the same entries in the same
// order, or the archive is refused. Outside input: every name, size, offset and ratio is checked
// before anything is decompressed, and only the chosen entries are, within their recorded size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "app/library/vocarium_import/import_jobs.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/zip_directory.h"

namespace kivo::app::vocarium {
namespace {

namespace fs = std::filesystem;

namespace extraction_detail {

// Limits on the archive file, its entry count, the summed uncompressed sizes and the expansion of
// a single entry. They are compared with recorded sizes before any data is decompressed.
constexpr std::uint64_t kMaxArchiveBytes = 2'147'483'648ULL;
constexpr std::uint64_t kMaxEntries = 1'024;
constexpr std::uint64_t kMaxTotalBytes = 3'221'225'472ULL;
constexpr std::uint64_t kMaxRatio = 200;
constexpr std::size_t kCopyBuffer = 8'192;

// zip_discard closes the archive without writing anything back.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// An entry handle must be closed before its archive; the handles here live in scopes inside the
// archive's lifetime.
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a lowered name. Recognises macOS side files: anything under a "__macosx" folder at any
// depth, and a last segment that is ".ds_store" or starts with "._". Such an entry is never
// chosen, but it still goes through the path, range, size and ratio checks.
bool skipped_name(std::string_view lower) {
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    const std::size_t slash = lower.find('/', start);
    const std::string_view segment = lower.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "__macosx") return true;
    last = segment;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return last.starts_with("._") || last == ".ds_store";
}

// An entry that may be extracted: its decoded name, the uncompressed size from the central
// directory and its position in the archive.
struct Candidate {
  std::string name;
  std::uint64_t size = 0;
  zip_uint64_t index = 0;
};

// Copies one entry to `destination` and succeeds only if exactly `expected` bytes came out and
// reached the disk. On failure a partly written file can remain; it is not removed here.
std::expected<void, std::string_view> extract_entry(zip_t* archive, zip_uint64_t index, std::string_view name,
                                                    std::uint64_t expected, const fs::path& destination) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &stat) != 0) return std::unexpected(kImportArchiveInvalid);
  EntryFile file(zip_fopen_index(archive, index, 0));
  if (!file) return std::unexpected(kImportArchiveInvalid);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
    return std::unexpected(kImportArchiveInvalid);
  }
  // The upper 16 bits hold the Unix file mode; zero means that none was recorded.
  const std::uint32_t mode = attributes >> 16;
  if (name.ends_with('/') || name.ends_with('\\') || (mode != 0 && (mode & 0xA000) == 0xA000) ||
      (stat.valid & ZIP_STAT_SIZE) == 0 || stat.size != expected) {
    return std::unexpected(kImportArchiveInvalid);
  }
  base::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.is_open()) return std::unexpected(kImportStorageUnavailable);
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t copied = 0;
  // The one extra byte does two jobs. For an entry of 8,192 bytes the first read takes them all
  // and a second read asks for 1 more: it gets 0 at the true end, where libzip compares the CRC,
  // or a byte that shows the data is longer than recorded. Stopping at `expected` would miss both.
  std::uint64_t allowance = expected + 1;
  while (allowance > 0) {
    const auto ask = static_cast<zip_uint64_t>(std::min<std::uint64_t>(allowance, buffer.size()));
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), ask);
    // A negative result covers broken compressed data as well as a CRC mismatch.
    if (got < 0) return std::unexpected(kImportArchiveInvalid);
    if (got == 0) break;
    std::size_t done = 0;
    // write may take fewer bytes than asked, or be interrupted by a signal, so the rest is offered
    // again.
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t wrote = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return std::unexpected(kImportArchiveInvalid);
      done += static_cast<std::size_t>(wrote);
    }
    copied += static_cast<std::uint64_t>(got);
    allowance -= static_cast<std::uint64_t>(got);
  }
  if (::fsync(out.get()) != 0) return std::unexpected(kImportStorageUnavailable);
  if (copied != expected) return std::unexpected(kImportArchiveInvalid);
  // Closing can report a late write error, so its result is checked instead of leaving it to the
  // destructor.
  if (out.close() != 0) return std::unexpected(kImportStorageUnavailable);
  return {};
}

}  // namespace extraction_detail
}  // namespace

// Goes by the ending alone, in any letter case; "voice.tar.gz" is caught through ".gz".
bool is_nested_archive_name(std::string_view name) {
  const std::string lower = extraction_detail::ascii_lower(name);
  for (std::string_view suffix : {".zip", ".7z", ".rar", ".tar", ".tgz", ".gz", ".bz2", ".xz"}) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

// Checks all entries first, then picks the model and index the manifest allows, and only then
// writes. The output names are fixed, so a name from the archive never becomes a path on disk; the
// original names are returned beside the files.
std::expected<ExtractedArtifact, std::string_view> extract_import_artifact(const fs::path& archive_path,
                                                                           const fs::path& job_folder,
                                                                           const ImportManifest& manifest) {
  using namespace extraction_detail;
  const auto invalid = std::unexpected(kImportArchiveInvalid);
  struct stat info {};
  if (::stat(archive_path.c_str(), &info) != 0) return std::unexpected(kImportStorageUnavailable);
  const auto archive_size = static_cast<std::uint64_t>(info.st_size);
  if (archive_size == 0 || archive_size > kMaxArchiveBytes) return invalid;

  // A second handle on the same file, for reading the raw records that libzip does not expose.
  base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(kImportStorageUnavailable);
  int error = 0;
  Archive archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &error));
  if (!archive) return invalid;

  // The layout from the records themselves.
  const std::uint64_t tail_size = std::min<std::uint64_t>(archive_size, base::kZipEndSearchBytes);
  std::vector<std::uint8_t> tail(tail_size);
  std::size_t read_done = 0;
  // pread may return less than asked, so the loop runs until the tail is full. Reaching the end of
  // the file early means it is shorter than stat reported, and the archive is refused.
  while (read_done < tail.size()) {
    const ssize_t got = ::pread(fd.get(), tail.data() + read_done, tail.size() - read_done,
                                static_cast<off_t>(archive_size - tail_size + read_done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return invalid;
    read_done += static_cast<std::size_t>(got);
  }
  // The second argument is the tail's position in the file, needed to turn a place in the buffer
  // into a file offset.
  auto end = base::find_zip_end_record(tail, archive_size - tail_size);
  if (!end) return invalid;
  auto records = base::read_zip_central_directory(fd.get(), *end);
  auto shift = base::zip_archive_offset(*end);
  if (!records || !shift) return invalid;

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count <= 0 || static_cast<std::uint64_t>(count) > kMaxEntries) return invalid;
  // The loop below pairs both listings by position, so their lengths must agree before `records`
  // is indexed.
  if (records->size() != static_cast<std::size_t>(count)) return invalid;

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t lowest_central = archive_size;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  std::vector<Candidate> models;
  std::vector<Candidate> indexes;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const base::ZipCentralEntry& record = (*records)[static_cast<std::size_t>(i)];
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    // Raw bytes are compared, before any decoding, to prove that both readers mean the same entry.
    // A name containing a zero byte fails here, because libzip's text stops at it.
    if (raw == nullptr || record.name != raw) return invalid;
    const char* decoded = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
    if (decoded == nullptr) return invalid;
    const std::string name = decoded;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) return invalid;
    {
      // Opened and closed at once: this shows that libzip can handle the entry, without reading
      // its data.
      EntryFile opened(zip_fopen_index(archive.get(), index, 0));
      if (!opened) return invalid;
    }
    auto data_start = base::zip_entry_data_start(fd.get(), record, *shift);
    if (!data_start) return invalid;
    // Recorded offsets are relative to the start of the zip data; `shift` turns them into
    // positions in the file.
    const std::uint64_t header = *shift + record.local_header_offset;
    const std::uint64_t central = *shift + record.central_header_offset;
    // Tested before the addition, which could otherwise wrap to a small end that passes the range
    // checks.
    if (record.compressed_size > std::numeric_limits<std::uint64_t>::max() - *data_start) return invalid;
    const std::uint64_t data_end = *data_start + record.compressed_size;
    if (name.size() > 1'024 || !is_safe_archive_entry_path(name)) return invalid;
    if (record.encrypted() || stat.encryption_method != ZIP_EM_NONE) return invalid;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0) return invalid;
    const std::uint32_t mode = attributes >> 16;
    // 0xF000 masks the file type and 0xA000 is a symbolic link.
    if (mode != 0 && (mode & 0xF000) == 0xA000) return invalid;
    if (data_end > archive_size || header >= *data_start || central >= archive_size) return invalid;
    if (record.method != ZIP_CM_STORE && record.method != ZIP_CM_DEFLATE) return invalid;
    // Recorded before the folder and side-file exits below, so the overlap check covers every
    // entry.
    ranges.emplace_back(header, data_end);
    lowest_central = std::min(lowest_central, central);
    const std::string lower = ascii_lower(name);
    // Names that differ only in ASCII letter case count as duplicates: "Voice.pth" and "voice.pth"
    // together refuse the archive.
    if (!seen.insert(lower).second) return invalid;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    const bool skipped = skipped_name(lower);
    if (!skipped && is_nested_archive_name(name)) return invalid;
    const std::uint64_t size = record.uncompressed_size;
    // The sum stops at the largest value instead of wrapping, so huge recorded sizes still exceed
    // the limit. Skipped side files count as well.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + size;
    if (total > kMaxTotalBytes) return invalid;
    // Whole-number division: 1,000 compressed bytes may stand for up to 200,999, while 201,000
    // gives 201 and is refused. The zero test comes first and prevents a division by zero.
    if (size != 0 && (record.compressed_size == 0 || size / record.compressed_size > kMaxRatio)) return invalid;
    if (skipped) continue;
    // A file with neither ending, such as a readme, is passed over without refusing the archive.
    if (lower.ends_with(".pth")) {
      if (size < 1 || size > kMaxModelEntryBytes) return invalid;
      models.push_back(Candidate{name, size, index});
    } else if (lower.ends_with(".index")) {
      if (size < 1 || size > kMaxIndexEntryBytes) return invalid;
      indexes.push_back(Candidate{name, size, index});
    }
  }
  // Once sorted by start, comparing neighbours is enough to rule out any overlap. Ranges 0-100 and
  // 100-180 may touch; 0-100 and 90-180 are refused. All data must also end before the first
  // central record.
  std::ranges::sort(ranges);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0 && ranges[i].first < ranges[i - 1].second) return invalid;
    if (ranges[i].second > lowest_central) return invalid;
  }

  const Candidate* model = nullptr;
  const Candidate* chosen_index = nullptr;
  const std::string& evidence = manifest.compatibility.evidence_state;
  // With local inspection the archive itself decides: exactly one model and at most one index,
  // under any name.
  if (evidence == "local_inspection") {
    if (models.size() != 1 || indexes.size() > 1) return invalid;
    model = &models.front();
    if (!indexes.empty()) chosen_index = &indexes.front();
  } else if (evidence == "verified") {
    // With verified evidence, names and sizes must equal the manifest's, and an index must be
    // present exactly when the manifest lists one. Any other evidence state is refused.
    const auto& wanted = manifest.archive.model;
    if (!wanted || models.size() != 1 || models.front().name != wanted->path || models.front().size != wanted->size_bytes) {
      return invalid;
    }
    model = &models.front();
    if (!manifest.archive.index) {
      if (!indexes.empty()) return invalid;
    } else {
      if (indexes.size() != 1 || indexes.front().name != manifest.archive.index->path ||
          indexes.front().size != manifest.archive.index->size_bytes) {
        return invalid;
      }
      chosen_index = &indexes.front();
    }
  } else {
    return invalid;
  }

  ExtractedArtifact result;
  result.model = SelectedArchiveFile{job_folder / "selected-model.pth", model->name, model->size};
  if (auto done = extract_entry(archive.get(), model->index, model->name, model->size, result.model.file); !done) {
    return std::unexpected(done.error());
  }
  if (chosen_index != nullptr) {
    result.index = SelectedArchiveFile{job_folder / "selected-model.index", chosen_index->name, chosen_index->size};
    // If this fails, the model written just before stays in the job folder.
    if (auto done = extract_entry(archive.get(), chosen_index->index, chosen_index->name, chosen_index->size,
                                  result.index->file);
        !done) {
      return std::unexpected(done.error());
    }
  }
  return result;
}

}  // namespace kivo::app::vocarium
