#pragma once
// The front end's voice activation commands: `activate_rvc_voice` (a library voice by its id) and
// `load_models` (the voice of the current session settings). Each takes the voice switch lease,
// runs the activation as a blocking job and answers when it has ended.
//
// Where a `VoiceActivationServices` is managed (tests), its services replace the live ones.
//
// Threads: the command answers from the runtime; the activation runs on its blocking pool.

#include <expected>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/live/voice_activation/voice_loading.h"

namespace kivo::app {

struct LiveVoice;

struct VoiceActivationServices {
  VoiceLoadServices services;
};

inline constexpr std::string_view kVoiceActivationTaskFailedText =
    "[VOICE_ACTIVATION_TASK_FAILED] Kivo couldn't start this voice. Try selecting it again.";
inline constexpr std::string_view kVoiceLoadingBusyText = "[VOICE_ACTIVATION_BUSY] Another voice is already loading";
inline constexpr std::string_view kRuntimeMaintenanceBusyText =
    "[RUNTIME_MAINTENANCE_BUSY] Runtime maintenance is in progress";

struct ActivatedVoice {
  std::string model_path;
  std::int32_t pitch_shift = 0;
};

// The library voice `id`: its entry and the session settings that load it (model path joined to
// the voices folder unless absolute, the entry's model facts), or "Voice not found: {id}".
struct ResolvedVoice {
  VoiceEntry entry;
  MarlquistSettings settings;
  std::string model_path;
};
std::expected<ResolvedVoice, std::string> resolve_library_voice(const platform::Paths& paths,
                                                                const MarlquistSettings& current,
                                                                const std::string& id);

// The blocking bodies, each given the lease the command took.
std::expected<ActivatedVoice, std::string> activate_rvc_voice(LiveVoice& live, const base::Clock& clock,
                                                              const VoiceLoadContext& context,
                                                              RuntimeMutationCoordinator* coordinator,
                                                              const std::string& id, VoiceSwitchLease lease);
std::expected<std::string, std::string> load_models(LiveVoice& live, const base::Clock& clock, const VoiceLoadContext& context,
                                                    RuntimeMutationCoordinator* coordinator, VoiceSwitchLease lease);

void bind_activate_rvc_voice(const commands::CommandContext& context, commands::Invocation&& call);
void bind_load_models(const commands::CommandContext& context, commands::Invocation&& call);

// Binds activate_rvc_voice and load_models.
void register_voice_activation_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
