#pragma once
// Saving the pitch of the running voice into its entry of voices.json, so that the voice comes
// back with it on its next activation.
//
//   PitchSaveOutcome saved = save_active_voice_pitch(live_parameters, paths, 3, true, services);
//   if (saved.kind == PitchSaveOutcome::Kind::kFailed) ...   // the live pitch stays applied
//
// Each attempt holds the voice switch slot, then VOICE_LIBRARY_LOCK, for its read-modify-write and
// releases both before it sleeps. A save is skipped while a voice switch holds the slot or once the
// live pitch has moved on; it changes nothing when the library has no active voice, the voice has
// no entry or the entry holds the value already. The write goes through write_config_atomically,
// so voices.json is the old file or the new one. A denied access is tried again after 25, 75 and
// 200 ms on the services' clock (four attempts in all); any other failure ends the save at once.
// Failures are classified from errno: EACCES and EPERM access_denied, EROFS read_only, ENOSPC and
// EDQUOT disk_full, ENOENT not_found, anything else other. (Sharing and lock violations are
// Windows conditions; they keep their names but do not occur here.)
//
// Threads: the caller's (the controller's persist pass, a command's blocking job); never the
// audio thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"

namespace kivo::app {

enum class PitchSaveErrorKind : std::uint8_t {
  kSharingViolation = 0,
  kLockViolation = 1,
  kAccessDenied = 2,
  kReadOnly = 3,
  kDiskFull = 4,
  kNotFound = 5,
  kOther = 6,
};

// "sharing_violation", "lock_violation", "access_denied", "read_only", "disk_full", "not_found",
// "other".
std::string_view pitch_save_error_kind_word(PitchSaveErrorKind kind) noexcept;
// The first three.
bool is_retryable_pitch_save_error(PitchSaveErrorKind kind) noexcept;
// The kind of a failure with the system error `os_error` (none: other).
PitchSaveErrorKind classify_pitch_save_error(std::optional<int> os_error) noexcept;

struct PitchSaveOutcome {
  enum class Kind : std::uint8_t { kSaved, kUnchanged, kSkipped, kFailed };
  Kind kind = Kind::kUnchanged;
  // For kFailed: the kind, the errno behind it and the attempts made (1 to 4).
  PitchSaveErrorKind error_kind = PitchSaveErrorKind::kOther;
  std::optional<std::uint32_t> os_error;
  std::uint32_t attempts = 0;

  static PitchSaveOutcome of(Kind kind) { return {kind, PitchSaveErrorKind::kOther, std::nullopt, 0}; }
  static PitchSaveOutcome failure(PitchSaveErrorKind error_kind, std::optional<std::uint32_t> os_error,
                                  std::uint32_t attempts) {
    return {Kind::kFailed, error_kind, os_error, attempts};
  }

  friend bool operator==(const PitchSaveOutcome&, const PitchSaveOutcome&) = default;
};

// One write of voices.json: nothing, or the failure's text and errno.
struct VoiceLibraryWriteError {
  std::string text;
  std::optional<int> os_error;
};
using VoiceLibraryWriter =
    std::function<std::expected<void, VoiceLibraryWriteError>(const std::filesystem::path& path, std::string_view bytes)>;

struct PitchSaveServices {
  VoiceEventSink events;                          // receives "pitch-save-failed"; may be empty
  const base::Clock* clock = &base::real_clock();  // times the waits between attempts
  VoiceLibraryWriter write;                       // empty: write_config_atomically
};

inline constexpr std::string_view kPitchSaveFailedEvent = "pitch-save-failed";

// `pitch_shift` is the value just applied to the live session. A failure is logged and, with
// `emit_failure_event`, sent as "pitch-save-failed" {errorKind, attempts, source "controller"}.
PitchSaveOutcome save_active_voice_pitch(LiveParameterSlot& live_parameters, VoiceSwitching& switching, const platform::Paths& paths,
                                         std::int32_t pitch_shift, bool emit_failure_event,
                                         const PitchSaveServices& services = {});

// The window's save of a pitch it just applied: no event; a failure (or a job that ended without
// a result) reads "[PITCH_NOT_SAVED:<kind>] Pitch applied, but couldn't be saved. It may reset
// after restart.".
std::string pitch_not_saved_text(PitchSaveErrorKind kind);
std::expected<void, std::string> save_pitch_shift(LiveParameterSlot& live_parameters, VoiceSwitching& switching, const platform::Paths& paths,
                                                  std::int32_t semitones,
                                                  const PitchSaveServices& services = {});

// The controller persistence's pitch seam: saves with the failure event.
std::function<void(std::int32_t)> controller_pitch_saver(std::shared_ptr<LiveParameterSlot> live_parameters,
                                                         std::shared_ptr<VoiceSwitching> switching,
                                                         platform::Paths paths, PitchSaveServices services);

}  // namespace kivo::app
