/*
 * Turns a remote audio request into stored state and then into freshly resolved runtime switches.
 * apply_remote_audio_flags first settles the saved buffer default, then replaces the flags kept in
 * the live state, and calls apply_audio_runtime_switches last. That call is not given the request,
 * so whatever it should take into account has to be stored beforehand.
 */
#include "app/live/voice_session/remote_audio_request.h"

#include <mutex>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/runtime_switches.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

std::string_view trim_ascii_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

void store_buffer_default(const platform::Paths& paths, const std::string& value) {
  // Skips the disk write when nothing changes. This read happens before the lock below, so the
  // file is loaded again under it; saving the first copy could undo a setting written in between.
  if (read_app_config_locked(paths).audio.remote_buffer_default == value) return;
  const std::lock_guard lock(config_file_lock());
  const std::filesystem::path file = config_path(paths);
  AppConfig config = AppConfig::load_from(file);
  config.audio.remote_buffer_default = value;
  (void)config.save_to(file);  // a failed save keeps the stored value
}

}  // namespace

// " Classic\n" gives "off"; an empty word gives "conservative". Only A to Z are lowered, so the
// locale has no influence.
std::string remote_buffer_default_value(std::string_view word) {
  std::string lowered(trim_ascii_blanks(word));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == "classic" ? "off" : "conservative";
}

RuntimeExperimentSettings apply_remote_audio_flags(LiveVoice& live, const platform::Paths& paths,
                                                   const EventSink& events, const RemoteAudioRequest& request) {
  if (request.buffer_default) store_buffer_default(paths, remote_buffer_default_value(*request.buffer_default));
  std::optional<std::uint8_t> jitter;
  if (request.jitter_mode) {
    // An unknown word leaves `jitter` empty, and the store below then clears the earlier mode just
    // as a missing word does.
    if (auto mode = parse_jitter_mode(*request.jitter_mode)) jitter = static_cast<std::uint8_t>(*mode);
  }
  {
    // Both fields change under one hold, so no reader pairs new switches with an old mode. The
    // scope releases the flags before the call below, which works on the same LiveVoice.
    auto flags = hold(live.state().remote_audio_flags);
    flags->switches = request.switches;
    flags->value = jitter;
  }
  return apply_audio_runtime_switches(live, paths, events);
}

}  // namespace kivo::app
