#pragma once
// The position of the optional GPU runtime package in its life, kept in runtime-packs/runtime-state.json:
// the record, its JSON form, its invariants and its transitions.
//
//   auto state = RuntimeSelectionState::load(packs / "runtime-state.json");   // absent when missing
//   auto next = RuntimeSelectionState::transition(*state, RuntimePackageState::active);
//   if (next) saved = RuntimeSelectionState::save(packs / "runtime-state.json", *next);
//
// Every operation computing a new state returns a fresh value and leaves its input alone; only load
// and save touch the file. Saving writes ".runtime-state-<uuid>.tmp" beside the target (created
// exclusively, synced) and renames it over the target, then syncs the folder; a failed save leaves the
// old file and no temporary. No locks: callers serialise writers and compare the state they started
// from with the one they find before saving. Any thread; load and save block on file I/O.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/inference/runtime_package/runtime_package_error.h"

namespace kivo::app {

enum class RuntimePackageState : std::uint8_t {
  absent,
  downloading,
  verifying,
  installed_unverified,
  provider_ready,
  model_ready,
  pending_activation,
  active,
  quarantined,
  pending_removal,
};

std::string_view runtime_package_state_name(RuntimePackageState state);

inline constexpr std::uint64_t kRuntimeStateMaxBytes = 65'536;

// The GPU and device indices the provider check passed on.
struct RuntimeDeviceSelection {
  std::string adapter_luid;  // "XXXXXXXX:XXXXXXXX", upper-case hexadecimal
  std::uint32_t directml_device_id = 0;
  std::uint32_t cuda_device_id = 0;

  static RuntimePackageResult<void> validate(const RuntimeDeviceSelection& selection);

  friend bool operator==(const RuntimeDeviceSelection&, const RuntimeDeviceSelection&) = default;
};

struct RuntimeSelectionState {
  std::uint32_t schema_version = 1;
  RuntimePackageState state = RuntimePackageState::absent;
  std::optional<std::string> selected_package_version{};
  std::optional<std::string> last_known_good_package_version{};
  std::optional<std::string> failure_code{};
  std::optional<RuntimeDeviceSelection> device_selection{};

  static RuntimePackageResult<RuntimeSelectionState> load(const std::filesystem::path& path);
  static RuntimePackageResult<void> save(const std::filesystem::path& path, const RuntimeSelectionState& state);
  static RuntimePackageResult<void> validate(const RuntimeSelectionState& state);
  static RuntimePackageResult<RuntimeSelectionState> transition(const RuntimeSelectionState& state,
                                                                RuntimePackageState target);
  static RuntimePackageResult<RuntimeSelectionState> quarantine(const RuntimeSelectionState& state,
                                                                std::string_view failure_code);
  static RuntimePackageResult<RuntimeSelectionState> reset_device_evidence(const RuntimeSelectionState& state);
  static RuntimePackageResult<RuntimeSelectionState> retry(const RuntimeSelectionState& state);

  // The file's text: the six keys in order, two-space indentation, a final line feed.
  static std::string to_json(const RuntimeSelectionState& state);
  // Reads the file's text (unknown and repeated keys, wrong types and trailing text refused);
  // the reader's message on failure. The invariants are not checked here.
  static std::expected<RuntimeSelectionState, std::string> from_json(std::string_view text);

  friend bool operator==(const RuntimeSelectionState&, const RuntimeSelectionState&) = default;
};

// 1 to 64 characters of A-Z, 0-9 and '_'.
bool is_runtime_failure_code(std::string_view code);

}  // namespace kivo::app
