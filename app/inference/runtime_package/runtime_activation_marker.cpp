/*
 * Runs both ends of an activation attempt. begin_runtime_activation_attempt loads the selection
 * state, writes a marker record made from it and hands both to a guard.
 * complete_runtime_activation_attempt takes the guard back, rereads marker and state from disk,
 * and saves the active state only if both still match what the guard holds. The state is saved
 * before the marker goes, so a process that dies in between leaves an active state and a leftover
 * marker. Records pass the same validation when written and when read.
 */
#include "app/inference/runtime_package/runtime_activation_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/inference/runtime_package/installed_runtime_package.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/semver.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"

namespace kivo::base::json {

// The reading side of the marker. Its key names must match those that marker_text writes, or a
// marker just written could not be read back by the completion.
template <>
struct RecordTraits<kivo::app::RuntimeActivationAttemptRecord> {
  using R = kivo::app::RuntimeActivationAttemptRecord;
  static constexpr std::string_view kName = "RuntimeActivationAttemptRecord";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("schemaVersion", &R::schema_version), field("nonce", &R::nonce),
                                     field("packageVersion", &R::package_version), field("appVersion", &R::app_version),
                                     field("processId", &R::process_id)};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// The limit counts the final newline. A text of 4,095 bytes becomes 4,096 with it, which the
// reader still accepts; a text of 4,096 bytes is refused before anything is created.
constexpr std::uint64_t kMarkerMaxBytes = 4'096;
// Shared by the validation and the reader, so a caller learns that a marker is unusable but not
// which check failed.
constexpr std::string_view kInvalid = "optional runtime activation marker is invalid";

// Looks at the last path component only. It keeps these functions from creating, reading or
// deleting a file of another name if a caller passes the wrong path.
bool is_marker_path(const fs::path& path) { return path.filename() == kRuntimeActivationMarkerName; }

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// Takes 1 to 128 bytes of ASCII letters, digits, dot, hyphen and underscore.
// `1.24.4-cu12-cudnn9.1` passes; `1.24.4+cu12` does not, because of the plus sign.
bool is_marker_version(std::string_view version) {
  if (version.empty() || version.size() > 128) return false;
  for (const char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string marker_text(const RuntimeActivationAttemptRecord& record) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(record.schema_version);
  out.key("nonce");
  out.string(record.nonce);
  out.key("packageVersion");
  out.string(record.package_version);
  out.key("appVersion");
  out.string(record.app_version);
  out.key("processId");
  out.unsigned_integer(record.process_id);
  out.end_object();
  return out.take();
}

// write may take only part of the data. If 60 of 100 bytes are taken, the view is cut to the
// remaining 40 and the loop goes on; an interrupted call is repeated with nothing cut.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

// A default-constructed record fails: its process id is zero and its texts are empty. The app
// version must be a semantic version of at most 64 bytes, while the package version only has to
// meet the looser character rule above.
std::expected<void, std::string> RuntimeActivationAttemptRecord::validate(const RuntimeActivationAttemptRecord& record) {
  const bool valid = record.schema_version == 1 && is_runtime_uuid_text(record.nonce) &&
                     is_marker_version(record.package_version) && !record.app_version.empty() &&
                     record.app_version.size() <= 64 && base::parse_semantic_version(record.app_version).has_value() &&
                     record.process_id != 0;
  if (!valid) return failure(kInvalid);
  return {};
}

// The record, the path and the size are all checked before the disk is touched, so those refusals
// leave no file behind.
std::expected<void, std::string> write_runtime_activation_marker(const fs::path& path,
                                                                 const RuntimeActivationAttemptRecord& record) {
  if (auto valid = RuntimeActivationAttemptRecord::validate(record); !valid) return valid;
  if (!is_marker_path(path)) return failure("optional runtime activation marker path is invalid");
  std::string text = marker_text(record);
  if (text.size() >= kMarkerMaxBytes) return failure("optional runtime activation marker is too large");
  text.push_back('\n');
  // O_CREAT with O_EXCL fails if anything already has this name, even a dangling link. That makes
  // the creation the one step that decides between two processes starting at the same moment.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.is_open()) return failure("optional runtime activation marker could not be created");
  // fsync pushes the contents to disk before success is reported, since the marker is meant to
  // outlast a crash that may follow soon after.
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
    // The exclusive open succeeded, so this file was created by this call, and removing it does
    // not take away an earlier attempt's marker.
    fd.close();
    ::unlink(path.c_str());
    return failure("optional runtime activation marker could not be saved");
  }
  // Closing can still report a late write error, so it is treated as a failed save too.
  if (fd.close() != 0) {
    ::unlink(path.c_str());
    return failure("optional runtime activation marker could not be saved");
  }
  return {};
}

std::expected<RuntimeActivationAttemptRecord, std::string> read_runtime_activation_marker(const fs::path& path) {
  if (!is_marker_path(path)) return failure("optional runtime activation marker path is invalid");
  auto canonical = ensure_real_file(path, "runtime activation marker");
  if (!canonical) return failure(kInvalid);
  struct stat info {};
  // Refuses an empty or oversized file before reading it. The cap is applied again in the read,
  // because the file can grow in between.
  if (::lstat(canonical->c_str(), &info) != 0 || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kMarkerMaxBytes) {
    return failure(kInvalid);
  }
  auto bytes = base::read_file_capped(*canonical, kMarkerMaxBytes);
  if (!bytes) return failure(kInvalid);
  // With duplicate keys refused, a marker cannot carry two nonces and leave it open which one
  // counts.
  auto value = base::json::parse(*bytes, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!value) return failure(kInvalid);
  auto record = base::json::read_record<RuntimeActivationAttemptRecord>(*value);
  if (!record || !RuntimeActivationAttemptRecord::validate(*record)) return failure(kInvalid);
  return *record;
}

std::expected<void, std::string> remove_runtime_activation_marker(const fs::path& path) {
  if (!is_marker_path(path)) return failure("optional runtime activation marker path is invalid");
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Makes removal repeatable: a marker that is already gone needs no special handling by the
    // caller.
    if (errno == ENOENT) return {};
    return failure("optional runtime activation marker could not be inspected");
  }
  if (S_ISDIR(info.st_mode)) return failure("optional runtime activation marker is not a file");
  // For a link, unlink removes the link and leaves its target alone.
  if (::unlink(path.c_str()) != 0) return failure("optional runtime activation marker could not be removed");
  return {};
}

RuntimeActivationAttemptGuard::RuntimeActivationAttemptGuard(fs::path marker, RuntimeActivationAttemptRecord record,
                                                             RuntimeSelectionState state)
    : marker_(std::move(marker)), record_(std::move(record)), state_(std::move(state)) {}

// The moved-from guard is marked as removed, so its destructor leaves the file alone. Without
// that, passing the guard on to the completion would delete the marker in the middle of the
// attempt.
RuntimeActivationAttemptGuard::RuntimeActivationAttemptGuard(RuntimeActivationAttemptGuard&& other) noexcept
    : marker_(std::move(other.marker_)),
      record_(std::move(other.record_)),
      state_(std::move(other.state_)),
      removed_(std::exchange(other.removed_, true)) {}

RuntimeActivationAttemptGuard::~RuntimeActivationAttemptGuard() {
  // A destructor has no way to return the failure, so the result is dropped.
  if (!removed_) (void)remove_runtime_activation_marker(marker_);
}

std::expected<std::optional<RuntimeActivationAttemptGuard>, std::string> begin_runtime_activation_attempt(
    const fs::path& packs_dir) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to the
  // root check instead of passing for "no packages".
  if (!fs::exists(fs::symlink_status(packs_dir, error))) return std::optional<RuntimeActivationAttemptGuard>();
  auto root = optional_runtime_root(packs_dir);
  if (!root) return std::unexpected(root.error());
  auto state = RuntimeSelectionState::load(*root / kRuntimeStateFileName);
  if (!state) return failure("optional runtime state is invalid");
  if (state->state != RuntimePackageState::pending_activation) return std::optional<RuntimeActivationAttemptGuard>();
  // A pending state without a version is an error and not "nothing to protect", since there is no
  // package the marker could name.
  if (!state->selected_package_version) return failure("pending optional runtime has no package identity");
  const fs::path marker = *root / kRuntimeActivationMarkerName;
  struct stat info {};
  // Gives the clear message in the usual case. It does not replace the exclusive creation, which
  // also covers a marker that appears after this line.
  if (::lstat(marker.c_str(), &info) == 0) return failure("optional runtime activation is already in progress");
  // The fresh UUID sets this attempt apart from another one with the same package version and a
  // reused process id.
  RuntimeActivationAttemptRecord record{1, base::uuid_v4(), *state->selected_package_version,
                                        std::string(kRuntimeAppVersion), static_cast<std::uint32_t>(::getpid())};
  if (auto written = write_runtime_activation_marker(marker, record); !written) {
    // An attempt that appeared since the check above owns the marker now.
    if (::lstat(marker.c_str(), &info) == 0 && written.error() == "optional runtime activation marker could not be created") {
      return failure("optional runtime activation is already in progress");
    }
    return std::unexpected(written.error());
  }
  return std::optional<RuntimeActivationAttemptGuard>(std::in_place, marker, std::move(record), std::move(*state));
}

// The guard is taken by value, so each early return below destroys it, which removes the marker
// and ends the attempt.
std::expected<RuntimeSelectionState, std::string> complete_runtime_activation_attempt(
    RuntimeActivationAttemptGuard guard, std::string_view package_version) {
  if (package_version != guard.record_.package_version) {
    return failure("optional runtime activation package identity changed");
  }
  auto marker = read_runtime_activation_marker(guard.marker_);
  if (!marker) return std::unexpected(marker.error());
  // Compares all fields, nonce and process id included, so a marker written by another attempt
  // does not pass for this one.
  if (*marker != guard.record_) return failure("optional runtime activation marker changed");
  const fs::path state_path = guard.marker_.parent_path() / kRuntimeStateFileName;
  auto state = RuntimeSelectionState::load(state_path);
  if (!state) return failure("optional runtime activation state is invalid");
  // The selection may have changed while the voice was warming up. If the guard was made for
  // 1.24.4 and the file now selects 1.24.5, going on would mark a package active that was never
  // tried.
  if (state->state != RuntimePackageState::pending_activation ||
      state->selected_package_version != guard.state_.selected_package_version ||
      state->device_selection != guard.state_.device_selection) {
    return failure("optional runtime activation state changed");
  }
  // The state just reloaded is the one moved on, not the guard's older copy.
  auto active = RuntimeSelectionState::transition(*state, RuntimePackageState::active);
  if (!active) return failure(kOptionalRuntimeActivationError);
  if (!RuntimeSelectionState::save(state_path, *active)) return failure(kOptionalRuntimeStateSaveError);
  // Set first so that the destructor does not try the removal again. A failed removal is ignored,
  // because the active state is already saved and the activation stands.
  guard.removed_ = true;
  (void)remove_runtime_activation_marker(guard.marker_);
  return *active;
}

// Only computes the new state; nothing reaches the disk until the caller saves it, for instance
// with persist_runtime_selection_state.
std::expected<RuntimeSelectionState, std::string> quarantine_runtime_for_cuda_voice_fallback(
    const RuntimeSelectionState& state) {
  auto quarantined = RuntimeSelectionState::quarantine(state, kCudaVoiceFallbackCode);
  if (!quarantined) return std::unexpected(quarantined.error().text());
  return *std::move(quarantined);
}

std::expected<RuntimeSelectionState, std::string> persist_runtime_selection_state(const fs::path& path,
                                                                                  RuntimeSelectionState state) {
  if (auto saved = RuntimeSelectionState::save(path, state); !saved) return std::unexpected(saved.error().text());
  return state;
}

}  // namespace kivo::app
