/*
 * Stores a pitch already applied to the live session in the active voice's library entry, using a
 * bounded retry loop around one self-contained attempt. An attempt takes the switch slot, then the
 * library lock, reloads the library, changes one field and writes the text back. Its failure
 * carries an errno, which is classified to decide between another attempt and giving up. Two thin
 * wrappers sit on the loop: one for the controller, which reports failure through the event sink,
 * and one that turns failure into a text for its caller.
 */
#include "app/library/voice_library/saved_pitch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/base/config/settings_file.h"
#include "app/library/voice_library/voice_library.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

using namespace std::chrono_literals;

// Entry n is the wait after failed attempt n + 1, so there must be at least kMaxAttempts - 1
// entries; adding an attempt means adding a wait.
constexpr std::array<std::chrono::milliseconds, 3> kRetryWaits{25ms, 75ms, 200ms};
constexpr std::uint32_t kMaxAttempts = 4;

std::shared_ptr<spdlog::logger> pitch_log() { return base::logger("app.voice_library"); }

std::expected<void, VoiceLibraryWriteError> write_library_file(const std::filesystem::path& path,
                                                               std::string_view bytes) {
  std::error_code cause;
  auto written = write_config_atomically(path, bytes, VOICE_LIBRARY_READ_LIMIT, cause);
  if (written) return {};
  VoiceLibraryWriteError failure{written.error().text(), std::nullopt};
  // The value is kept only from the generic and system categories, because another category's
  // number is not an errno and would be misread by classify_pitch_save_error. Without a value the
  // failure counts as kOther and is not retried.
  if (cause && cause.category() == std::generic_category()) failure.os_error = cause.value();
  if (cause && cause.category() == std::system_category()) failure.os_error = cause.value();
  return std::unexpected(std::move(failure));
}

struct PitchAttemptFailure {
  std::string text;
  std::optional<int> os_error;
  // Set when the switch slot could not be locked; the failure is then kOther, which ends the save
  // after that attempt.
  bool poisoned = false;
};

// One attempt: an outcome other than kFailed, or the failure.
std::expected<PitchSaveOutcome::Kind, PitchAttemptFailure> attempt_save(LiveParameterSlot& live_parameters, VoiceSwitching& switching,
                                                                   const platform::Paths& paths,
                                                                   std::int32_t pitch_shift,
                                                                   const VoiceLibraryWriter& write) {
  // Held until the attempt returns, so no switch can take the slot between the check below and the
  // write. The library lock is taken second and released first; other code needing both must keep
  // that order.
  auto slot = switching.voice_switch_slot->lock();
  if (!slot) return std::unexpected(PitchAttemptFailure{"voice control unavailable", std::nullopt, true});
  // Checked anew on each attempt. If 3 is being saved and the live pitch becomes 5 during a wait,
  // the next attempt skips instead of storing the outdated 3.
  if ((*slot)->owner.has_value() || live_parameters.current().pitch_semitones != pitch_shift) {
    return PitchSaveOutcome::Kind::kSkipped;
  }

  std::lock_guard library_lock(VOICE_LIBRARY_LOCK);
  const std::filesystem::path file = voice_library_path(paths);
  // Loaded under the lock on every attempt rather than once per save, so library changes made
  // during a retry wait are not overwritten with an old copy.
  VoiceLibrary library = load_voice_library(file);
  if (!library.active_voice_id) return PitchSaveOutcome::Kind::kUnchanged;
  auto entry = std::ranges::find_if(library.voices,
                                    [&](const VoiceEntry& voice) { return voice.id == *library.active_voice_id; });
  // The end test must come first, since the active id may match no entry. An equal pitch returns
  // here without touching the disk.
  if (entry == library.voices.end() || entry->pitch_shift == pitch_shift) return PitchSaveOutcome::Kind::kUnchanged;
  entry->pitch_shift = pitch_shift;
  const std::string text = voice_library_text(library);
  auto written = write ? write(file, text) : write_library_file(file, text);
  if (!written) return std::unexpected(PitchAttemptFailure{std::move(written.error().text), written.error().os_error});
  return PitchSaveOutcome::Kind::kSaved;
}

}  // namespace

// kOther leaves the switch and shares the final return with any value outside the enumeration.
std::string_view pitch_save_error_kind_word(PitchSaveErrorKind kind) noexcept {
  switch (kind) {
    case PitchSaveErrorKind::kSharingViolation: return "sharing_violation";
    case PitchSaveErrorKind::kLockViolation: return "lock_violation";
    case PitchSaveErrorKind::kAccessDenied: return "access_denied";
    case PitchSaveErrorKind::kReadOnly: return "read_only";
    case PitchSaveErrorKind::kDiskFull: return "disk_full";
    case PitchSaveErrorKind::kNotFound: return "not_found";
    case PitchSaveErrorKind::kOther: break;
  }
  return "other";
}

bool is_retryable_pitch_save_error(PitchSaveErrorKind kind) noexcept {
  return kind == PitchSaveErrorKind::kSharingViolation || kind == PitchSaveErrorKind::kLockViolation ||
         kind == PitchSaveErrorKind::kAccessDenied;
}

PitchSaveErrorKind classify_pitch_save_error(std::optional<int> os_error) noexcept {
  if (!os_error) return PitchSaveErrorKind::kOther;
  switch (*os_error) {
    case EACCES:
    case EPERM: return PitchSaveErrorKind::kAccessDenied;
    case EROFS: return PitchSaveErrorKind::kReadOnly;
    case ENOSPC:
    case EDQUOT: return PitchSaveErrorKind::kDiskFull;
    case ENOENT: return PitchSaveErrorKind::kNotFound;
    default: return PitchSaveErrorKind::kOther;
  }
}

PitchSaveOutcome save_active_voice_pitch(LiveParameterSlot& live_parameters, VoiceSwitching& switching, const platform::Paths& paths,
                                         std::int32_t pitch_shift, bool emit_failure_event,
                                         const PitchSaveServices& services) {
  // Placeholder values: the first pass either returns or overwrites them, so after the loop this
  // describes the last failed attempt.
  PitchSaveOutcome failed = PitchSaveOutcome::failure(PitchSaveErrorKind::kOther, std::nullopt, 0);
  for (std::uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    auto done = attempt_save(live_parameters, switching, paths, pitch_shift, services.write);
    if (done) {
      if (*done == PitchSaveOutcome::Kind::kSaved) pitch_log()->info("Pitch shift {} saved for the active voice", pitch_shift);
      return PitchSaveOutcome::of(*done);
    }
    failed.attempts = attempt;
    failed.error_kind = done.error().poisoned ? PitchSaveErrorKind::kOther : classify_pitch_save_error(done.error().os_error);
    failed.os_error = done.error().os_error ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*done.error().os_error))
                                            : std::nullopt;
    // Must precede the wait: on attempt 4 the index below would be 3, past the end of the three
    // waits. With EACCES every time, the waits are 25, 75 and 200 ms and attempts ends at 4; with
    // ENOSPC the loop stops with attempts at 1.
    if (!is_retryable_pitch_save_error(failed.error_kind) || attempt == kMaxAttempts) break;
    const base::Clock& clock = services.clock != nullptr ? *services.clock : base::real_clock();
    base::sleep_until(clock, clock.now_monotonic() + kRetryWaits[attempt - 1]);
  }
  pitch_log()->warn("Pitch shift {} applied but not saved: error_kind={} os_error={} attempts={}", pitch_shift,
                    pitch_save_error_kind_word(failed.error_kind),
                    failed.os_error ? std::to_string(*failed.os_error) : std::string("none"), failed.attempts);
  if (emit_failure_event && services.events) {
    base::json::Value payload = base::json::Value::object();
    payload["errorKind"] = std::string(pitch_save_error_kind_word(failed.error_kind));
    payload["attempts"] = failed.attempts;
    payload["source"] = "controller";
    // The failure is already logged, so a throwing sink adds a warning and the caller still
    // receives the outcome.
    try {
      services.events(std::string(kPitchSaveFailedEvent), std::move(payload));
    } catch (const std::exception& error) {
      pitch_log()->warn("Failed to emit {}: {}", kPitchSaveFailedEvent, error.what());
    }
  }
  return failed;
}

std::function<void(std::int32_t)> controller_pitch_saver(std::shared_ptr<LiveParameterSlot> live_parameters,
                                                         std::shared_ptr<VoiceSwitching> switching,
                                                         platform::Paths paths, PitchSaveServices services) {
  // The callable shares ownership of both state objects and holds its own paths and services. The
  // clock inside services is only a pointer, so that clock must outlive the callable. The outcome
  // is dropped, leaving the log and the event as the only reports.
  return [live_parameters = std::move(live_parameters), switching = std::move(switching), paths = std::move(paths),
          services = std::move(services)](std::int32_t pitch) {
    save_active_voice_pitch(*live_parameters, *switching, paths, pitch, true, services);
  };
}

std::string pitch_not_saved_text(PitchSaveErrorKind kind) {
  return fmt::format("[PITCH_NOT_SAVED:{}] Pitch applied, but couldn't be saved. It may reset after restart.",
                     pitch_save_error_kind_word(kind));
}

std::expected<void, std::string> save_pitch_shift(LiveParameterSlot& live_parameters, VoiceSwitching& switching, const platform::Paths& paths,
                                                  std::int32_t semitones, const PitchSaveServices& services) {
  // No event is requested because the caller gets the failure as the returned text.
  const PitchSaveOutcome outcome = save_active_voice_pitch(live_parameters, switching, paths, semitones, false, services);
  // Only kFailed is an error; a skipped or unchanged save counts as success.
  if (outcome.kind == PitchSaveOutcome::Kind::kFailed) return std::unexpected(pitch_not_saved_text(outcome.error_kind));
  return {};
}

}  // namespace kivo::app
