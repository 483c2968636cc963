/*
 * Installs a runtime package from a ZIP archive: the archive is checked against its manifest,
 * unpacked into a staging directory and renamed into the version directory.
 * install_runtime_archive loads the manifest and compares version range, size and digest before it
 * creates anything, then hands over to extract_runtime_archive. That one checks the ZIP structure,
 * copies and hashes each entry, verifies the staged folder and promotes it as the last step, so a
 * failure before the rename leaves no version directory. Errors travel back as values, and
 * settle_runtime_install_failure turns one into the next stored state.
 */
#include "app/gpu_runtime/runtime_setup/runtime_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/inference/runtime_package/app_version_range.h"
#include "app/inference/runtime_package/installed_runtime_package.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"
#include "kivo-base/zip_directory.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using K = RuntimePackageErrorKind;

constexpr std::size_t kCopyBufferBytes = 65'536;
constexpr std::string_view kStagingLabel = "runtime install staging directory";
constexpr std::string_view kStagingPrefix = ".install-";

// What the manifest promises for one archive entry, and where it goes. The target path is built
// from the manifest, not from the name stored in the archive.
struct ExpectedEntry {
  fs::path target;
  std::uint64_t size = 0;
  std::string sha256;  // lower case
};

RuntimePackageError format_error(std::string message) { return package_error(K::ArchiveFormat, std::move(message)); }
RuntimePackageError unsafe_entry(std::string message) {
  return package_error(K::UnsafeArchiveEntry, std::move(message));
}
RuntimePackageError limits(std::string message) { return package_error(K::ArchiveLimits, std::move(message)); }

std::string file_name_text(const fs::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  return name.empty() ? std::string(fallback) : name;
}

// True when the stored name is a relative path that stays inside the archive's top.
bool stays_inside(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive prefix
  // Depth counts the named parts entered so far and may never drop below zero. "a/../b" goes 1, 0,
  // 1 and passes; "a/../../b" goes 1, 0, -1 and is refused, even though a later part would bring
  // it back up.
  int depth = 0;
  std::size_t at = 0;
  // The bound includes the end of the name, so a trailing separator yields one last empty part,
  // which leaves the depth alone.
  while (at <= name.size()) {
    const std::size_t next = name.find_first_of("/\\", at);
    const std::string_view part = name.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return true;
}

RuntimePackageResult<void> make_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(io_errno(errno));
  return {};
}

// Flushes the file to disk before closing it and reports both failures. release() gives up
// ownership first, so the destructor does not close the descriptor a second time; if fsync fails,
// the descriptor is still owned and the destructor closes it.
RuntimePackageResult<void> sync_and_close(base::UniqueFd& fd) {
  if (::fsync(fd.get()) != 0) return std::unexpected(io_errno(errno));
  if (::close(fd.release()) != 0) return std::unexpected(io_errno(errno));
  return {};
}

// A write may take only part of the data, so the loop moves on by what was accepted. An
// interrupted call is repeated, and a write of zero bytes is reported as EIO because errno is not
// set for it.
RuntimePackageResult<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return std::unexpected(io_errno(wrote < 0 ? errno : EIO));
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

RuntimePackageResult<base::UniqueFd> create_new_file(const fs::path& path) {
  // O_EXCL makes an existing name an error, so a file already in staging is never overwritten and
  // two entries cannot share a target.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.is_open()) return std::unexpected(io_errno(errno));
  return fd;
}

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

std::string libzip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is copied before zip_error_fini, because the returned pointer belongs to the error
  // object.
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which suits a read-only open.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Streams one entry into its target: the count may never pass the signed size, and the digest
// must match at the end. libzip checks the compressed data and the CRC-32 as it reads.
RuntimePackageResult<void> copy_runtime_archive_entry(zip_file_t* entry, int target, const ExpectedEntry& expected) {
  base::Sha256Stream digest;
  std::uint64_t count = 0;
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    // A read failure, including a bad checksum found by libzip, carries K::Io, so
    // settle_runtime_install_failure counts it as transient.
    if (got < 0) return std::unexpected(package_error(K::Io, zip_message(zip_file_get_error(entry))));
    if (got == 0) break;
    const auto piece = static_cast<std::uint64_t>(got);
    if (count > std::numeric_limits<std::uint64_t>::max() - piece) return std::unexpected(limits("entry size overflowed"));
    // Checked before the piece is written, so the target never grows past the signed size. With a
    // signed size of 100000, a first piece of 65536 passes and a second of 34465 is refused, since
    // the sum is 100001.
    if (count + piece > expected.size) return std::unexpected(limits("entry expanded beyond its signed size"));
    count += piece;
    digest.update({buffer.data(), static_cast<std::size_t>(got)});
    if (auto wrote = write_all(target, buffer.data(), static_cast<std::size_t>(got)); !wrote) return wrote;
  }
  // The loop stops only growth beyond the size; an entry that ends early is caught here, before
  // its digest is compared.
  if (count != expected.size) return std::unexpected(limits("entry ended before its signed size"));
  if (base::sha256_hex(digest.finish()) != expected.sha256) {
    return std::unexpected(package_error(K::FileHashMismatch, file_name_text(expected.target, "runtime file")));
  }
  return {};
}

// Steps 3 to 8 of the layout checks, on the archive's own records.
RuntimePackageResult<std::vector<base::ZipCentralEntry>> check_archive_layout(int fd, std::uint64_t size,
                                                                              std::size_t expected_count) {
  // Only the end of the file is read, or the whole file if it is shorter than the search window.
  // The position of the tail is passed on so that the record found can be compared with offsets in
  // the file.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, base::kZipEndSearchBytes);
  std::vector<std::uint8_t> tail(tail_size);
  std::size_t done = 0;
  while (done < tail.size()) {
    const ssize_t got = ::pread(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(size - tail_size + done));
    if (got < 0 && errno == EINTR) continue;
    // A read of zero means the file ended before the size measured earlier, which is reported as
    // EIO.
    if (got <= 0) return std::unexpected(io_errno(got < 0 ? errno : EIO));
    done += static_cast<std::size_t>(got);
  }
  const auto end = base::find_zip_end_record(tail, size - tail_size);
  if (!end) return std::unexpected(format_error("missing ZIP end record"));
  // The end record is 22 bytes long without a comment, so it must be the last thing in the file:
  // in an archive of 1000 bytes it has to start at 978.
  if (end->position + 22 != size) return std::unexpected(format_error("ZIP comments or trailing data are not allowed"));
  if (end->disk != 0 || end->central_directory_disk != 0 || end->comment_length != 0) {
    return std::unexpected(format_error("split archives and ZIP comments are not allowed"));
  }
  if (end->entries_on_disk != end->total_entries || end->total_entries != expected_count) {
    return std::unexpected(size_mismatch(K::ArchiveEntryCountMismatch, {}, expected_count, end->total_entries));
  }
  // The central directory must end exactly where the end record begins: offset 900 and size 78 fit
  // a record at 978, and a gap or overlap of one byte is refused. The offset is widened to 64 bits
  // so the sum cannot wrap.
  if (expected_count > kRuntimeArchiveMaxEntries || end->central_directory_size > kRuntimeArchiveMaxCentralDirectory ||
      static_cast<std::uint64_t>(end->central_directory_offset) + end->central_directory_size != end->position) {
    return std::unexpected(format_error("ZIP64, split, or non-canonical central directories are not allowed"));
  }
  auto entries = base::read_zip_central_directory(fd, *end);
  if (!entries) return std::unexpected(format_error(entries.error()));
  const auto shift = base::zip_archive_offset(*end);
  if (!shift || *shift != 0) return std::unexpected(unsafe_entry("archive contains prepended data"));
  // Entries whose data ranges meet could make one stored byte count for two files.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const base::ZipCentralEntry& entry : *entries) {
    // An entry without data occupies no bytes, and the inclusive end computed below would fall
    // before its start.
    if (entry.compressed_size == 0) continue;
    const auto start = base::zip_entry_data_start(fd, entry, 0);
    if (!start) return std::unexpected(format_error(start.error()));
    // Ranges include their last byte. Data at 100 with 50 bytes covers 100 to 149, so another
    // entry starting at 149 overlaps and one starting at 150 does not. Each entry is compared with
    // all earlier ones, which the entry limit above keeps bounded.
    const std::uint64_t last = *start + entry.compressed_size - 1;
    for (const auto& [from, to] : ranges) {
      if (*start <= to && from <= last) return std::unexpected(unsafe_entry("archive entries overlap"));
    }
    ranges.emplace_back(*start, last);
  }
  return std::move(*entries);
}

}  // namespace

// Expects `staging` to exist without the two subdirectories, since mkdir fails on an existing one.
// On failure it leaves the partly filled staging directory behind; install_runtime_archive cleans
// up.
RuntimePackageResult<InstalledRuntimeArchive> extract_runtime_archive(const fs::path& staging, const fs::path& archive,
                                                                      const RuntimeManifest& manifest,
                                                                      std::string_view manifest_bytes,
                                                                      const fs::path& version_dir) {
  const fs::path runtime_dir = staging / kRuntimeLibraryDirName;
  const fs::path licenses_dir = staging / kRuntimeLicensesDirName;
  if (auto made = make_directory(runtime_dir); !made) return std::unexpected(made.error());
  if (auto made = make_directory(licenses_dir); !made) return std::unexpected(made.error());

  // Keyed by the full name an entry must have in the archive, directory and '/' included, so the
  // later lookup is an exact, case-sensitive match. Digests are lowered here because the computed
  // hex text is compared character by character.
  std::map<std::string, ExpectedEntry> expected;
  for (const RuntimeManifestFile& file : manifest.files) {
    expected[std::string(kRuntimeLibraryDirName) + "/" + file.name] = {runtime_dir / file.name, file.size_bytes,
                                                                       ascii_lowercase(file.sha256)};
  }
  for (const RuntimeManifestLicense& license : manifest.licenses) {
    expected[std::string(kRuntimeLicensesDirName) + "/" + license.file_name] = {
        licenses_dir / license.file_name, license.size_bytes, ascii_lowercase(license.sha256)};
  }

  base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.is_open()) return std::unexpected(io_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_errno(errno));
  // Runs before libzip opens the archive, so structural faults are reported by these stricter
  // checks first. It also ties the number of records to the number of declared files.
  auto layout = check_archive_layout(fd.get(), static_cast<std::uint64_t>(info.st_size), expected.size());
  if (!layout) return std::unexpected(layout.error());

  // Not ZIP_CHECKCONS: its refusal of a repeated name would come before the entry loop below,
  // which names that fault itself; the layout checks above cover the rest of the structure.
  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &open_error));
  if (!zip) {
    return std::unexpected(format_error(libzip_text(open_error)));
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != expected.size()) {
    // libzip returns -1 when there is no count; it is raised to 0 so the error does not show a
    // huge unsigned number.
    return std::unexpected(
        size_mismatch(K::ArchiveEntryCountMismatch, {}, expected.size(), static_cast<std::uint64_t>(std::max<zip_int64_t>(count, 0))));
  }

  std::set<std::string> seen;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    // One index serves both our own record and libzip's entry, which relies on both lists
    // following the order of the central directory.
    const base::ZipCentralEntry& record = (*layout)[index];
    // The reader opens only entries it can check: no password is given, and only stored and
    // deflated data are read (a libzip built with more methods would read those too).
    if (record.method != ZIP_CM_STORE && record.method != ZIP_CM_DEFLATE) {
      return std::unexpected(format_error(libzip_text(ZIP_ER_COMPNOTSUPP)));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), index, 0));
    if (!entry) return std::unexpected(format_error(zip_message(zip_get_error(zip.get()))));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
      return std::unexpected(format_error(zip_message(zip_get_error(zip.get()))));
    }
    const std::string& name = record.name;
    // The mask keeps the file type bits of the Unix mode, and 0120000 is a symbolic link: 0120777
    // masks to 0120000, while a regular 0100644 gives 0100000. A record without a Unix mode is not
    // taken for a link.
    const bool link = record.unix_mode() && (*record.unix_mode() & 0170000) == 0120000;
    const bool not_file = name.ends_with('/') || name.ends_with('\\') || link;
    const bool method_ok = record.method == ZIP_CM_STORE || record.method == ZIP_CM_DEFLATE;
    // Encryption is read from both the archive record and libzip, and either one is enough to
    // refuse the entry. Directory entries are refused too, so an archive must contain files only.
    if (!stays_inside(name) || record.encrypted() || stat.encryption_method != ZIP_EM_NONE || link || not_file ||
        !method_ok) {
      return std::unexpected(unsafe_entry("entry type, path, encryption, or compression is not allowed"));
    }
    // The entry count equals the number of expected names, so with no repeats here and no unknown
    // name below, a finished loop has met every declared file exactly once. Dropping any of the
    // three checks would let a missing file go unnoticed by the loop.
    if (!seen.insert(name).second) return std::unexpected(unsafe_entry("archive contains duplicate entry names"));
    const auto wanted = expected.find(name);
    if (wanted == expected.end()) return std::unexpected(unsafe_entry("archive contains an undeclared entry"));
    // Compares the size the archive claims before a target is created; the copy then counts the
    // bytes that really come out.
    if (record.uncompressed_size != wanted->second.size) {
      return std::unexpected(size_mismatch(K::FileSizeMismatch, name, wanted->second.size, record.uncompressed_size));
    }
    auto target = create_new_file(wanted->second.target);
    if (!target) return std::unexpected(target.error());
    if (auto copied = copy_runtime_archive_entry(entry.get(), target->get(), wanted->second); !copied) {
      return std::unexpected(copied.error());
    }
    if (auto closed = sync_and_close(*target); !closed) return std::unexpected(closed.error());
  }

  {
    // Stores the manifest bytes exactly as they were given, not a new rendering of the parsed
    // manifest.
    auto written = create_new_file(staging / kRuntimeManifestFileName);
    if (!written) return std::unexpected(written.error());
    if (auto wrote = write_all(written->get(), manifest_bytes.data(), manifest_bytes.size()); !wrote) {
      return std::unexpected(wrote.error());
    }
    if (auto closed = sync_and_close(*written); !closed) return std::unexpected(closed.error());
  }
  // Both checks look at the staged files on disk and must stay ahead of the promotion, since a
  // package that fails them must not appear under its version name.
  if (auto verified = verify_runtime_package_contents(runtime_dir, manifest.files); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto verified = validate_runtime_package_directory(staging, manifest.licenses); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto promoted = promote_runtime_staging(staging, version_dir); !promoted) return std::unexpected(promoted.error());
  // The paths point into the version directory, because the staging path no longer exists after
  // the rename.
  return InstalledRuntimeArchive{manifest, version_dir, version_dir / kRuntimeLibraryDirName};
}

// Gives the staged package its final name in one step, so readers see either no version directory
// or a complete one. The rename needs both paths on one file system, which holds here because
// staging is created beside the version directory.
RuntimePackageResult<void> promote_runtime_staging(const fs::path& staging, const fs::path& version_dir) {
  // RENAME_NOREPLACE makes an existing target an error. A plain rename would silently replace an
  // empty directory of that name.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, version_dir.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(package_error(K::PromotionFailed, std::strerror(errno)));
  }
  // The new name lives in the parent directory, so the parent is synced to make the rename survive
  // a power loss.
  base::UniqueFd parent(::open(version_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.is_open() || ::fsync(parent.get()) != 0) {
    return std::unexpected(package_error(K::PromotionFailed, std::strerror(errno)));
  }
  return {};
}

// Removes a directory tree, so it first demands a name of ".install-" followed by a UUID, a direct
// place under the package root, a real directory and an accepted layout. If a check fails it
// returns silently and leaves the directory, and the caller still reports the original install
// error.
void remove_failed_install_staging(const fs::path& package_root, const fs::path& staging) {
  const std::string name = staging.filename().string();
  if (!name.starts_with(kStagingPrefix) || !is_runtime_uuid_text(std::string_view(name).substr(kStagingPrefix.size()))) {
    return;
  }
  // Compares path text, so the root must be spelled as it was when staging was built: "packs/" and
  // "packs" differ, and nothing would be removed. The installer passes the same resolved root to
  // both.
  if (staging.parent_path() != package_root) return;
  auto canonical = ensure_real_directory(staging, kStagingLabel);
  if (!canonical || !ensure_path_within(package_root, *canonical, kStagingLabel)) return;
  if (!check_runtime_package_layout(*canonical)) return;
  StagingDirRemoval removal(*canonical);
}

RuntimePackageResult<InstalledRuntimeArchive> install_runtime_archive(const fs::path& package_root,
                                                                      const fs::path& archive,
                                                                      std::string_view manifest_bytes,
                                                                      std::string_view app_version,
                                                                      std::span<const TrustedRuntimeKey> keys) {
  // Comes first because the version range, size, digest and version name used below are all taken
  // from the manifest.
  auto manifest = load_trusted_runtime_manifest(manifest_bytes, keys);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto range = check_app_version_range(manifest->app_version_range, app_version); !range) {
    return std::unexpected(range.error());
  }
  struct stat info {};
  // lstat looks at the path itself, so a link is seen and refused here instead of being followed
  // to its target.
  if (::lstat(archive.c_str(), &info) != 0) return std::unexpected(io_errno(errno));
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    return std::unexpected(package_error(K::UndeclaredFile, file_name_text(archive, "runtime archive")));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kRuntimeMaxPackageBytes || manifest->package_size_bytes > kRuntimeMaxPackageBytes) {
    return std::unexpected(limits("archive exceeds 4 GiB"));
  }
  // The size comparison costs no reading, so a truncated download is refused before the whole
  // archive is hashed.
  if (size != manifest->package_size_bytes) {
    return std::unexpected(size_mismatch(K::ArchiveSizeMismatch, {}, manifest->package_size_bytes, size));
  }
  auto digest = hash_runtime_file(archive);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != ascii_lowercase(manifest->package_sha256)) return std::unexpected(package_error(K::ArchiveHashMismatch));
  auto root = ensure_real_directory(package_root, "runtime package root");
  if (!root) return std::unexpected(root.error());
  const fs::path version_dir = *root / manifest->package_version;
  // lstat also finds a dangling link, which counts as an existing version. Only ENOENT lets the
  // install go on; other errors are returned. A directory that appears after this check is still
  // caught by the no-replace rename.
  if (::lstat(version_dir.c_str(), &info) == 0) {
    return std::unexpected(package_error(K::VersionExists, manifest->package_version));
  } else if (errno != ENOENT) {
    return std::unexpected(io_errno(errno));
  }
  // A fresh UUID per attempt keeps installs from sharing a staging directory, and leftovers of an
  // earlier attempt do not block a new one.
  const fs::path staging = *root / (std::string(kStagingPrefix) + base::uuid_v4());
  if (auto inside = ensure_path_within(*root, staging, kStagingLabel); !inside) return std::unexpected(inside.error());
  if (auto made = make_directory(staging); !made) return std::unexpected(made.error());
  auto installed = extract_runtime_archive(staging, archive, *manifest, manifest_bytes, version_dir);
  if (!installed) remove_failed_install_staging(*root, staging);
  return installed;
}

// Transient failures move the state back to absent, so the install can be tried again; all others
// quarantine it. For example, K::Io leads to absent, while K::ArchiveHashMismatch quarantines with
// kRuntimeInstallRejected. Only the state file is written here; package files are left alone.
InstallRecoveryFailure settle_runtime_install_failure(const fs::path& state_path, const RuntimeSelectionState& verifying,
                                                      const RuntimePackageError& error) {
  const bool transient =
      error.kind == K::PromotionFailed || error.kind == K::StateWrite || error.kind == K::Io;
  const InstallRecoveryFailure outcome = transient ? InstallRecoveryFailure{true, RuntimeInstallRecoveryCode::TransientIo}
                                                   : InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::ArtifactRejected};
  auto next = transient ? RuntimeSelectionState::transition(verifying, RuntimePackageState::absent)
                        : RuntimeSelectionState::quarantine(verifying, kRuntimeInstallRejected);
  // If the state rules refuse the move, nothing is saved and the outcome still describes the
  // install error. A failed save, in contrast, replaces the outcome with StateCommitFailed,
  // because the stored state then does not reflect what was decided.
  if (!next) return outcome;
  if (!RuntimeSelectionState::save(state_path, *next)) return {true, RuntimeInstallRecoveryCode::StateCommitFailed};
  return outcome;
}

}  // namespace kivo::app
