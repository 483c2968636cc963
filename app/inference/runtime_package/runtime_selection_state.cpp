/*
 * Keeps the record of the selected runtime package version and of how far it has been proven, as a
 * state machine stored in one JSON file. The functions that change a state validate it and return
 * a changed copy; they do not touch the disk, so the caller must hand the result to save(). The
 * rules that tie state, versions, failure code and device evidence together live in validate().
 * Both load() and save() run it, so a record that breaks them is neither accepted from disk nor
 * written. Reading goes through the field table and writing through to_json, which have to agree
 * on the key names.
 */
#include "app/inference/runtime_package/runtime_selection_state.h"

#include <sys/stat.h>

#include <array>

#include "app/inference/runtime_package/runtime_device_selection_json.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/temporaries.h"

namespace kivo::base::json {

template <>
struct EnumTraits<kivo::app::RuntimePackageState> {
  // runtime_package_state_name indexes this array with the enumerator's numeric value, so the
  // order must follow RuntimePackageState. These strings are also what the state file stores:
  // renaming one makes files already written with it unreadable.
  static constexpr std::array<std::string_view, 10> kNames{
      "absent",      "downloading", "verifying", "installed_unverified", "provider_ready",
      "model_ready", "pending_activation", "active", "quarantined", "pending_removal"};
};

template <>
struct RecordTraits<kivo::app::RuntimeSelectionState> {
  using R = kivo::app::RuntimeSelectionState;
  static constexpr std::string_view kName = "RuntimeSelectionState";
  // Unknown keys are refused, so a key added to to_json must be added to this table too, or load()
  // would reject the file that save() has just written.
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    // A function-local static is built on the first call, and the language makes that
    // initialisation thread-safe.
    static const FieldTable<R> table{field("schemaVersion", &R::schema_version), field("state", &R::state),
                                     field("selectedPackageVersion", &R::selected_package_version),
                                     field("lastKnownGoodPackageVersion", &R::last_known_good_package_version),
                                     field("failureCode", &R::failure_code),
                                     field("deviceSelection", &R::device_selection)};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::app {
namespace fs = std::filesystem;
namespace json = base::json;
using S = RuntimePackageState;

namespace {

// The state file's temporaries: this prefix, a UUID, ".tmp", beside the file.
constexpr std::string_view kRuntimeStateTemporaryPrefix = ".runtime-state-";

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Two groups of eight digits around a colon make 17 characters, with the colon at index 8.
// "00000000:0000A1B2" passes; the same text with lower-case letters does not.
bool is_adapter_luid(std::string_view luid) {
  if (luid.size() != 17 || luid[8] != ':') return false;
  for (std::size_t i = 0; i < luid.size(); ++i) {
    if (i != 8 && !is_upper_hex(luid[i])) return false;
  }
  return true;
}

// The states that cannot exist without a device selection. validate() uses this list in both
// directions, and reset_device_evidence accepts only these states.
bool has_device_evidence_state(S state) {
  return state == S::provider_ready || state == S::model_ready || state == S::pending_activation || state == S::active;
}

// Judges the pair of states alone, not the record's contents; transition() validates those
// separately. Staying in the same state is not a transition. absent, active and quarantined have
// no way out here: leaving active goes through quarantine() or reset_device_evidence(), and
// leaving quarantined through retry().
bool transition_allowed(S current, S target) {
  switch (current) {
    case S::downloading: return target == S::absent || target == S::verifying || target == S::quarantined;
    case S::verifying: return target == S::absent || target == S::installed_unverified;
    case S::installed_unverified: return target == S::absent || target == S::provider_ready;
    case S::provider_ready: return target == S::model_ready;
    case S::model_ready: return target == S::pending_activation;
    case S::pending_activation: return target == S::active;
    case S::pending_removal: return target == S::absent;
    case S::absent:
    case S::active:
    case S::quarantined: return false;
  }
  return false;
}

void write_optional_string(json::TextWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::string_view runtime_package_state_name(RuntimePackageState state) {
  return json::EnumTraits<RuntimePackageState>::kNames[static_cast<std::size_t>(state)];
}

bool is_runtime_failure_code(std::string_view code) {
  // One to 64 characters: "LOAD_FAILED_2" passes, "load-failed" does not.
  if (code.empty() || code.size() > 64) return false;
  for (const char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

RuntimePackageResult<void> RuntimeDeviceSelection::validate(const RuntimeDeviceSelection& selection) {
  // Both indexes may run from 0 to 63.
  if (selection.directml_device_id > 63 || selection.cuda_device_id > 63) {
    return std::unexpected(invalid_manifest("runtime provider device index is out of range"));
  }
  if (!is_adapter_luid(selection.adapter_luid)) return std::unexpected(invalid_manifest("runtime adapter LUID is invalid"));
  return {};
}

RuntimePackageResult<void> RuntimeSelectionState::validate(const RuntimeSelectionState& s) {
  if (s.schema_version != 1) return std::unexpected(invalid_manifest("unsupported runtime selection state schema version"));
  // The list holds pointers to the two optionals, so *version tests for a value and **version
  // reads it. Versions are checked in each state, because they serve as directory names.
  for (const auto* version : {&s.selected_package_version, &s.last_known_good_package_version}) {
    if (*version) {
      if (auto safe = check_runtime_version_segment(**version); !safe) return safe;
    }
  }
  // Apart from absent, each state needs a selected version, and a failure code goes with
  // quarantined and nothing else: quarantined without a code is refused, and so is active with
  // one. absent may hold neither version nor code.
  if (s.state != S::absent) {
    if (!s.selected_package_version) {
      return std::unexpected(invalid_manifest("runtime package state requires a package version"));
    }
    if (s.failure_code) {
      if (s.state != S::quarantined) {
        return std::unexpected(invalid_manifest("runtime failure code is only valid for quarantined state"));
      }
      if (!is_runtime_failure_code(*s.failure_code)) {
        return std::unexpected(invalid_manifest("runtime failure code must be an uppercase machine code"));
      }
    } else if (s.state == S::quarantined) {
      return std::unexpected(invalid_manifest("quarantined runtime state requires a failure code"));
    }
  } else if (s.selected_package_version || s.last_known_good_package_version || s.failure_code) {
    return std::unexpected(invalid_manifest("absent runtime state cannot reference a package or failure"));
  }
  if (s.device_selection) {
    if (auto device = RuntimeDeviceSelection::validate(*s.device_selection); !device) return device;
    // Device evidence is required in the four evidence states, optional in quarantined and refused
    // in the others. Quarantined may keep it because a package can fail before or after a device
    // was selected.
    if (!has_device_evidence_state(s.state) && s.state != S::quarantined) {
      return std::unexpected(invalid_manifest("unverified runtime state cannot contain provider device evidence"));
    }
  } else {
    if (has_device_evidence_state(s.state)) {
      return std::unexpected(invalid_manifest("verified runtime state requires provider device evidence"));
    }
    // This test needs to stand only in the branch without a device selection, since
    // pending_removal with one was already refused above.
    if (s.state == S::pending_removal && s.last_known_good_package_version) {
      return std::unexpected(invalid_manifest("pending removal cannot retain last-known-good identity"));
    }
  }
  return {};
}

RuntimePackageResult<RuntimeSelectionState> RuntimeSelectionState::transition(const RuntimeSelectionState& state,
                                                                               RuntimePackageState target) {
  if (auto valid = validate(state); !valid) return std::unexpected(valid.error());
  // transition_allowed has no case that leads to downloading, so the request would fail anyway;
  // testing it first gives the caller the specific message.
  if (target == S::downloading) {
    return std::unexpected(invalid_manifest("package downloads must begin with an explicit package version"));
  }
  if (!transition_allowed(state.state, target)) {
    return std::unexpected(invalid_manifest("runtime package state transition is not allowed"));
  }
  RuntimeSelectionState next = state;
  next.state = target;
  // The code belongs to quarantined alone, and validate() would refuse it in another state.
  next.failure_code.reset();
  // Becoming active is what makes a version known to be good: if "1.2.0" is selected, it replaces
  // an older last-known-good version at this point.
  if (target == S::active) next.last_known_good_package_version = next.selected_package_version;
  // An absent record refers to nothing, so versions and evidence have to go together; leaving one
  // behind would fail the check below.
  if (target == S::absent) {
    next.selected_package_version.reset();
    next.last_known_good_package_version.reset();
    next.device_selection.reset();
  }
  // An allowed pair of states is not enough: a target that needs data the record lacks is refused
  // here.
  if (auto valid = validate(next); !valid) return std::unexpected(valid.error());
  return next;
}

RuntimePackageResult<RuntimeSelectionState> RuntimeSelectionState::quarantine(const RuntimeSelectionState& state,
                                                                               std::string_view failure_code) {
  // The input is validated first because the result is not validated again. A valid state that
  // gets past the tests below has a selected version, the new code is checked, and quarantined
  // accepts a record with or without device evidence.
  if (auto valid = validate(state); !valid) return std::unexpected(valid.error());
  if (!is_runtime_failure_code(failure_code)) {
    return std::unexpected(invalid_manifest("runtime failure code must be an uppercase machine code"));
  }
  // A state that is already quarantined passes, and its old failure code is replaced by the new
  // one.
  if (state.state == S::absent || state.state == S::downloading || state.state == S::pending_removal) {
    return std::unexpected(invalid_manifest("current runtime state cannot transition to quarantined"));
  }
  RuntimeSelectionState next = state;
  next.state = S::quarantined;
  next.failure_code = std::string(failure_code);
  return next;
}

RuntimePackageResult<RuntimeSelectionState> RuntimeSelectionState::reset_device_evidence(
    const RuntimeSelectionState& state) {
  if (auto valid = validate(state); !valid) return std::unexpected(valid.error());
  if (!has_device_evidence_state(state.state)) {
    return std::unexpected(invalid_manifest("runtime device evidence cannot be reset from this state"));
  }
  // Both versions are kept, so the package stays selected and only its proof on a device has to be
  // repeated. The evidence must be cleared, since installed_unverified may not hold any.
  RuntimeSelectionState next = state;
  next.state = S::installed_unverified;
  next.failure_code.reset();
  next.device_selection.reset();
  if (auto valid = validate(next); !valid) return std::unexpected(valid.error());
  return next;
}

RuntimePackageResult<RuntimeSelectionState> RuntimeSelectionState::retry(const RuntimeSelectionState& state) {
  if (auto valid = validate(state); !valid) return std::unexpected(valid.error());
  if (state.state != S::quarantined) {
    return std::unexpected(invalid_manifest("only a quarantined runtime can be retried"));
  }
  // Goes back to the same state as reset_device_evidence but also drops the last-known-good
  // version. The selected version stays, as installed_unverified requires one.
  RuntimeSelectionState next = state;
  next.state = S::installed_unverified;
  next.last_known_good_package_version.reset();
  next.failure_code.reset();
  next.device_selection.reset();
  if (auto valid = validate(next); !valid) return std::unexpected(valid.error());
  return next;
}

std::string RuntimeSelectionState::to_json(const RuntimeSelectionState& state) {
  // Each of the six top-level keys is written in every state, with null for a value that is not
  // set, so the file has the same shape throughout.
  json::TextWriter out(json::Layout::kPretty);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(state.schema_version);
  out.key("state");
  out.string(runtime_package_state_name(state.state));
  write_optional_string(out, "selectedPackageVersion", state.selected_package_version);
  write_optional_string(out, "lastKnownGoodPackageVersion", state.last_known_good_package_version);
  write_optional_string(out, "failureCode", state.failure_code);
  out.key("deviceSelection");
  if (state.device_selection) {
    out.begin_object();
    out.key("adapterLuid");
    out.string(state.device_selection->adapter_luid);
    out.key("directmlDeviceId");
    out.unsigned_integer(state.device_selection->directml_device_id);
    out.key("cudaDeviceId");
    out.unsigned_integer(state.device_selection->cuda_device_id);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
  std::string text = out.take();
  text.push_back('\n');
  return text;
}

std::expected<RuntimeSelectionState, std::string> RuntimeSelectionState::from_json(std::string_view text) {
  // A repeated key is an error rather than one value silently winning. Only syntax and field
  // shapes are judged here; a caller that needs a consistent record must run validate()
  // afterwards, as load() does.
  auto value = json::parse(text, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!value) return std::unexpected(value.error().text());
  return json::read_record<RuntimeSelectionState>(*value);
}

RuntimePackageResult<RuntimeSelectionState> RuntimeSelectionState::load(const fs::path& path) {
  (void)base::remove_stale_temporaries_in(path.parent_path(), kRuntimeStateTemporaryPrefix);
  struct stat followed {};
  // A missing file is no error: before the first save the result is a default-constructed state.
  if (::stat(path.c_str(), &followed) != 0) return RuntimeSelectionState{};
  struct stat own {};
  // stat followed links, so lstat is needed to see whether the entry itself is one.
  if (::lstat(path.c_str(), &own) != 0) return std::unexpected(io_errno(errno));
  if (S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode)) {
    return std::unexpected(invalid_manifest("runtime selection state must be a real file"));
  }
  if (static_cast<std::uint64_t>(own.st_size) > kRuntimeStateMaxBytes) {
    return std::unexpected(invalid_manifest("runtime selection state exceeds its bounded size"));
  }
  // The size is limited again while reading, because the file may have grown since lstat reported
  // it.
  auto bytes = base::read_file_capped(path, kRuntimeStateMaxBytes);
  if (!bytes) {
    // The error is either a failed read, passed on with its system error, or a file larger than
    // the limit, reported with the same message as the size test above.
    if (const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind)) return std::unexpected(io_error(io->error));
    return std::unexpected(invalid_manifest("runtime selection state exceeds its bounded size"));
  }
  auto state = from_json(*bytes);
  if (!state) return std::unexpected(package_error(RuntimePackageErrorKind::ManifestJson, state.error()));
  if (auto valid = validate(*state); !valid) return std::unexpected(valid.error());
  return *state;
}

RuntimePackageResult<void> RuntimeSelectionState::save(const fs::path& path, const RuntimeSelectionState& state) {
  if (auto valid = validate(state); !valid) return valid;
  if (path.filename() != kRuntimeStateFileName) {
    return std::unexpected(invalid_manifest("runtime selection state filename must be runtime-state.json"));
  }
  // The file name has already matched, so a null character can only be in the folder part. System
  // calls take c_str() and would stop at it, acting on a shorter path than the one given.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(package_error(RuntimePackageErrorKind::StateWrite, "path contains an embedded null character"));
  }
  if (!path.has_parent_path()) {
    return std::unexpected(package_error(RuntimePackageErrorKind::StateWrite, "runtime selection state has no parent directory"));
  }
  auto parent = ensure_real_directory(path.parent_path(), "runtime package root");
  if (!parent) return std::unexpected(parent.error());
  // The target is rebuilt from the canonical parent, so the checks and the write use the same
  // resolved folder, whatever links the caller's path ran through.
  const fs::path target = *parent / kRuntimeStateFileName;
  struct stat followed {};
  // On the first save there is no file to check. An existing one must be a real file directly
  // inside the folder before it may be replaced.
  if (::stat(target.c_str(), &followed) == 0) {
    constexpr std::string_view kLabel = "runtime selection state";
    auto file = ensure_real_file(target, kLabel);
    if (!file) return std::unexpected(file.error());
    if (auto within = ensure_path_within(*parent, *file, kLabel); !within) return within;
  }
  const std::string text = to_json(state);
  base::AtomicWriteOptions options;
  // Readable by everyone, writable by the owner. The size limit and the prefix are the ones load()
  // uses, so a temporary left by an interrupted save can be found and removed by a later load().
  options.mode = 0644;
  options.read_cap = kRuntimeStateMaxBytes;
  options.temporary_prefix = kRuntimeStateTemporaryPrefix;
  options.folder_sync_required = true;
  auto written = base::write_file_atomic(target, text, options);
  if (!written) {
    const auto& error = written.error();
    // A failed replacement or size check becomes StateWrite with a text; a failure in another step
    // keeps its system error as an Io error.
    if (error.step == base::AtomicWriteStep::kReplace || error.step == base::AtomicWriteStep::kCheckSize) {
      return std::unexpected(package_error(RuntimePackageErrorKind::StateWrite,
                                           error.step == base::AtomicWriteStep::kReplace ? io_error(error.error).detail
                                                                                         : error.text()));
    }
    return std::unexpected(io_error(error.error));
  }
  return {};
}

}  // namespace kivo::app
