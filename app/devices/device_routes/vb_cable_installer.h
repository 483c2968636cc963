#pragma once
// Setting up our own virtual cable: the null sink `kivo_daze_sink` with the remap source
// `kivo_daze_mic` over its monitor, loaded into the running sound server and kept for the user's
// later sessions. Nothing is downloaded or started.
//
//   auto result = install_kivo_cable(*server, config_home, clock, [](const CableInstallProgress& p) { ... });
//
// Loading: each module only unless the server already has it (by its sink or source name), so a
// second install loads nothing. The server's default source stays what it was: where loading the
// virtual microphone moved it there, the old default is set again (under PipeWire always, since
// WirePlumber moves it after the load returns).
//
// Keeping, in the folder the running server reads its user's configuration from
// (SoundServer::user_config_folder: PulseAudio's `~/.config/pulse` or what its environment says,
// PipeWire's `~/.config/pipewire` likewise; `config_home`/pulse or /pipewire when the server's
// process cannot be read): under PulseAudio the file `kivo-daze-cable.pa` holds the two
// `load-module` lines and the user's `default.pa` there includes it after `.nofail` (a
// `default.pa` made here first includes the system's, since a user script replaces it); under
// PipeWire's PulseAudio service the drop-in `pipewire-pulse.conf.d/kivo-daze-cable.conf` holds
// the same as `pulse.cmd` entries. Every file is written atomically and only when its content
// changes.
//
// One install runs at a time per process (a second fails at once with the busy text). Blocks on
// the sound server and the disk: a blocking-pool thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kivo-base/clock.h"
#include "platform/audio_endpoints.h"

namespace kivo::app {

struct CableInstallSupport {
  bool in_app = true;
  std::string reason = "supported";
  std::string provider_id = "linux_kivo_daze_sink";

  std::string serialize() const;  // {"inApp","reason","providerId"}
};

struct CableInstallProgress {
  std::string stage;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> total_bytes{};

  std::string serialize() const;  // {"stage","receivedBytes","totalBytes"}
};

struct CableInstallResult {
  std::string outcome = "installer_closed";
  std::optional<std::uint32_t> exit_code{};
  std::uint64_t elapsed_ms = 0;

  std::string serialize() const;  // {"outcome","exitCode","elapsedMs"}
};

// Always in-app here: the processor rule of other systems reads their own variables.
CableInstallSupport detect_installer_architecture();

// The module arguments of the two modules, as loaded and as written to the files.
std::string kivo_cable_sink_arguments();
std::string kivo_cable_source_arguments();

std::expected<CableInstallResult, std::string> install_kivo_cable(
    platform::audio::SoundServer& server, const std::filesystem::path& config_home, const base::Clock& clock,
    const std::function<void(const CableInstallProgress&)>& progress);

// The fixed answers of the macOS driver's commands.
std::string blackhole_install_status_json();  // {"driverPresent":false,"outcome":"not_applicable","canInstall":false}
inline constexpr std::string_view kBlackholeInstallText = "BlackHole installation is only available on macOS";
inline constexpr std::string_view kBlackholeAcknowledgeText = "BlackHole setup is only available on Mac.";

}  // namespace kivo::app
