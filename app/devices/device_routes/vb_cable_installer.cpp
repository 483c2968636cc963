/*
 * Loads a null sink and a microphone fed from its monitor into the running sound server, then
 * writes configuration that loads them again in later sessions. install_kivo_cable drives it: it
 * claims a process-wide flag, reads the server's name, modules and default source, loads what is
 * missing, puts the default source back and last writes the files in PulseAudio or PipeWire form.
 * Its errors come back as text with a bracketed code in front, and the serialize methods turn the
 * status structs into compact JSON.
 */
#include "app/devices/device_routes/vb_cable_installer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/devices/device_catalogue/virtual_cable.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "platform/device_interface.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;

constexpr std::string_view kBusyText = "[CABLE_INSTALL_BUSY] The VB-CABLE installer is already open.";
constexpr std::string_view kFailedPrefix = "[CABLE_INSTALL_LAUNCH_FAILED] ";
constexpr std::uint64_t kUserScriptCapBytes = 1 << 20;

// True from a successful claim in install_kivo_cable until that call's BusyTurn is destroyed.
std::atomic<bool> install_busy{false};

// Gives the install flag back on whichever path its holder returns. It does not take the flag
// itself, so create one only after the claim succeeded. Copying is deleted because a second
// destructor could clear a flag that another install holds by then.
class BusyTurn {
 public:
  BusyTurn() = default;
  BusyTurn(const BusyTurn&) = delete;
  BusyTurn& operator=(const BusyTurn&) = delete;
  ~BusyTurn() { install_busy.store(false, std::memory_order_release); }
};

std::string failure(std::string_view sentence, std::string_view detail) {
  return fmt::format("{}{} ({})", kFailedPrefix, sentence, detail);
}

// Writes `bytes` unless the file already holds exactly them.
std::expected<void, std::string> write_if_changed(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // A failed read, a missing file included, counts as different content and leads to the write.
  if (auto existing = base::read_file_capped(path, kUserScriptCapBytes); existing && *existing == bytes) return {};
  if (auto written = base::write_file_atomic(path, bytes, 0644); !written) return std::unexpected(written.error().text());
  return {};
}

bool has_module(const std::vector<pa::LoadedModule>& modules, std::string_view name, std::string_view key) {
  for (const auto& module : modules) {
    if (module.name == name && module.argument.find(key) != std::string::npos) return true;
  }
  return false;
}

std::expected<void, std::string> persist_for_pulseaudio(const fs::path& folder) {
  const fs::path ours = folder / "kivo-daze-cable.pa";
  const std::string script = fmt::format("load-module module-null-sink {}\nload-module module-remap-source {}\n",
                                         kivo_cable_sink_arguments(), kivo_cable_source_arguments());
  // Our script is written first, so default.pa does not gain an include for a file that could not
  // be written.
  if (auto written = write_if_changed(ours, script); !written) return written;
  const fs::path user_script = folder / "default.pa";
  std::string text;
  if (auto existing = base::read_file_capped(user_script, kUserScriptCapBytes)) {
    text = std::move(*existing);
  } else if (!existing.error().is_not_found()) {
    return std::unexpected(existing.error().text());
  } else {
    text = ".include /etc/pulse/default.pa\n";
  }
  const std::string include = ".include " + ours.string();
  // The newline in the search keeps a longer path that merely begins with ours from matching. When
  // the line is found the text is unchanged, so write_if_changed leaves the file alone.
  if (text.find(include + "\n") != std::string::npos) return write_if_changed(user_script, text);
  // Without this, a file ending in `load-module x` would become `load-module x.nofail`, spoiling
  // both lines.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += ".nofail\n" + include + "\n";
  return write_if_changed(user_script, text);
}

std::string conf_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A bare double quote would end the string early, so `a="b"` comes out as `"a=\"b\""`.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::expected<void, std::string> persist_for_pipewire(const fs::path& folder) {
  const fs::path path = folder / "pipewire-pulse.conf.d" / "kivo-daze-cable.conf";
  // Doubled braces are fmt's escape for literal ones; the two single pairs take the quoted
  // strings, each with a module name and its options. The sink stands first because the source
  // refers to its monitor.
  const std::string conf = fmt::format(
      "pulse.cmd = [\n"
      "  {{ cmd = \"load-module\" args = {} flags = [ \"nofail\" ] }}\n"
      "  {{ cmd = \"load-module\" args = {} flags = [ \"nofail\" ] }}\n"
      "]\n",
      conf_string("module-null-sink " + kivo_cable_sink_arguments()),
      conf_string("module-remap-source " + kivo_cable_source_arguments()));
  return write_if_changed(path, conf);
}

}  // namespace

std::string CableInstallSupport::serialize() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("inApp");
  out.boolean(in_app);
  out.key("reason");
  out.string(reason);
  out.key("providerId");
  out.string(provider_id);
  out.end_object();
  return out.take();
}

std::string CableInstallProgress::serialize() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("stage");
  out.string(stage);
  out.key("receivedBytes");
  out.unsigned_integer(received_bytes);
  out.key("totalBytes");
  if (total_bytes) {
    out.unsigned_integer(*total_bytes);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::string CableInstallResult::serialize() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("outcome");
  out.string(outcome);
  out.key("exitCode");
  if (exit_code) {
    out.unsigned_integer(*exit_code);
  } else {
    out.null();
  }
  out.key("elapsedMs");
  out.unsigned_integer(elapsed_ms);
  out.end_object();
  return out.take();
}

CableInstallSupport detect_installer_architecture() { return {}; }

std::string kivo_cable_sink_arguments() {
  return fmt::format("sink_name={} sink_properties='device.description=\"{}\"'", kKivoCableSinkId, kKivoCableSinkName);
}

std::string kivo_cable_source_arguments() {
  // A sink's monitor source is named after the sink, so `kivo_daze_sink` gives
  // `master=kivo_daze_sink.monitor`: what is played into the sink is what this source records.
  return fmt::format("source_name={} master={}.monitor source_properties='device.description=\"{}\"'",
                     kKivoCableSourceId, kKivoCableSinkId, kKivoCableSourceName);
}

std::expected<CableInstallResult, std::string> install_kivo_cable(
    pa::SoundServer& server, const fs::path& config_home, const base::Clock& clock,
    const std::function<void(const CableInstallProgress&)>& progress) {
  if (const CableInstallSupport support = detect_installer_architecture(); !support.in_app) {
    return std::unexpected(fmt::format("[CABLE_INSTALL_UNSUPPORTED] {}", support.reason));
  }
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous calls one wins. The loser returns
  // before a BusyTurn exists and so cannot clear the winner's flag.
  if (!install_busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::unexpected(std::string(kBusyText));
  }
  BusyTurn turn;
  const auto started = clock.now_monotonic();
  if (progress) progress({"installer_running", 0, std::nullopt});

  auto name = server.server_name();
  if (!name) return std::unexpected(failure("Kivo Daze could not reach the sound server.", name.error().text()));
  auto modules = server.modules();
  if (!modules) return std::unexpected(failure("Kivo Daze could not reach the sound server.", modules.error().text()));
  // The default source before the cable: PulseAudio moves its default to a new source that ranks
  // above the old one, and WirePlumber moves PipeWire's a moment after the source appears, so the
  // program's own output would become what other programs (and a profile with no saved
  // microphone) record.
  auto default_before = server.default_source();
  // The last query before the first change: a failure up to here loads no module and writes no
  // file.
  if (!default_before) {
    return std::unexpected(failure("Kivo Daze could not reach the sound server.", default_before.error().text()));
  }
  const bool pipewire = pa::is_pipewire_server(*name);
  const std::string sink_key = fmt::format("sink_name={}", kKivoCableSinkId);
  const std::string source_key = fmt::format("source_name={}", kKivoCableSourceId);
  // The sink has to be there before the source, whose master is the sink's monitor.
  if (!has_module(*modules, "module-null-sink", sink_key)) {
    if (auto loaded = server.load_module("module-null-sink", kivo_cable_sink_arguments()); !loaded) {
      return std::unexpected(failure("The sound server refused the virtual cable.", loaded.error().text()));
    }
  }
  // The default is put back only when this call loads the source; if it was loaded already, the
  // current default stays as it is.
  if (!has_module(*modules, "module-remap-source", source_key)) {
    if (auto loaded = server.load_module("module-remap-source", kivo_cable_source_arguments()); !loaded) {
      return std::unexpected(failure("The sound server refused the virtual microphone.", loaded.error().text()));
    }
    // Under PipeWire the old default is set at once, before WirePlumber may move it; the
    // setting it writes is then the one WirePlumber keeps (and restores after a restart).
    const std::string& before = *default_before;
    if (!before.empty() && before != kKivoCableSourceId) {
      auto now = server.default_source();
      if (!now) return std::unexpected(failure("Kivo Daze could not reach the sound server.", now.error().text()));
      // Under PulseAudio the default is written only if it did move to our microphone, so another
      // device chosen meanwhile is kept.
      if (pipewire || *now == kKivoCableSourceId) {
        if (auto restored = server.set_default_source(before); !restored) {
          return std::unexpected(failure("The sound server kept the virtual microphone as its default input.",
                                         restored.error().text()));
        }
      }
    }
  }
  // The folder the running server reads, else the one of this program's configuration root.
  const fs::path folder =
      server.user_config_folder().value_or(config_home / (pipewire ? "pipewire" : "pulse"));
  auto kept = pipewire ? persist_for_pipewire(folder) : persist_for_pulseaudio(folder);
  // The modules stay loaded when this fails; a retry finds them by name and goes on to the files.
  if (!kept) return std::unexpected(failure("The virtual cable could not be kept for your next session.", kept.error()));

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_monotonic() - started);
  // A negative difference is held at 0, because -1 cast to unsigned would read as
  // 18446744073709551615 ms.
  return CableInstallResult{"installer_closed", std::nullopt, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0))};
}

std::string blackhole_install_status_json() {
  return R"({"driverPresent":false,"outcome":"not_applicable","canInstall":false})";
}

}  // namespace kivo::app
