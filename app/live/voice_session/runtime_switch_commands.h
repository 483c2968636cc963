#pragma once
// The audio runtime switch commands: they save or remove one choice in config.json (or forget the
// remote inputs), then resolve and apply every switch afresh and reply with the resolved record.
//
//   auto record = set_audio_switch_mode(live, paths, events, AudioSwitchSetting::output_channels, " Stereo");
//   if (!record) reply(record.error());   // "[OUTPUT_CHANNELS_INVALID]" or the save failure text
//
// Mode words are trimmed of Unicode white space and lower-cased in ASCII; the canonical word is
// saved. A failed save is replied and nothing is applied. The config-file lock and the remote
// flags' lock are never held together. Any thread that does not hold config_file_lock.

#include <expected>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/runtime_settings.h"
#include "platform/paths.h"

namespace kivo::app {

struct LiveVoice;

using SwitchReply = std::expected<RuntimeExperimentSettings, std::string>;

enum class AudioSwitchSetting : std::uint8_t {
  dsp_mixed_path,
  output_channels,
  voice_updates,
  rvc_output_jitter_mode,
  output_volume_mode,
  auto_block_mode,
};

SwitchReply get_audio_runtime_switches(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                       const EnvReader& env = process_env_reader());
SwitchReply set_audio_switch_mode(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                  AudioSwitchSetting setting, std::string_view mode,
                                  const EnvReader& env = process_env_reader());
// Removes the saved choice (the mixed path, output channels, voice updates and jitter mode only).
SwitchReply reset_audio_switch_mode(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                    AudioSwitchSetting setting, const EnvReader& env = process_env_reader());
SwitchReply set_auto_block_step_up_suggestions(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                               bool enabled, const EnvReader& env = process_env_reader());
SwitchReply clear_remote_audio_defaults(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                        const EnvReader& env = process_env_reader());

// Binds every command of the family but set_remote_audio_flags.
void register_runtime_switch_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
