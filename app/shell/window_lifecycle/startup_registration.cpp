#include "app/shell/window_lifecycle/startup_registration.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

constexpr std::string_view kGroup = "Desktop Entry";
constexpr std::string_view kReadFailed = "[STARTUP_READ_FAILED] Kivo couldn't check startup.";
constexpr std::string_view kTurnOnFailed = "[STARTUP_WRITE_FAILED] Kivo couldn't turn on startup.";
constexpr std::string_view kTurnOffFailed = "[STARTUP_WRITE_FAILED] Kivo couldn't turn off startup.";
constexpr std::string_view kVerifyFailed = "[STARTUP_VERIFY_FAILED] Your desktop didn't keep the change. Try again.";
constexpr std::string_view kFolderNameInvalid =
    "[STARTUP_PATH_INVALID] Kivo's install folder name can't be used for startup.";
constexpr std::string_view kFolderInvalid = "[STARTUP_PATH_INVALID] Kivo's install folder can't be used for startup.";
constexpr std::string_view kNoOwnFile = "[STARTUP_PATH_INVALID] Kivo couldn't find its own app file.";
constexpr mode_t kEntryMode = 0644;

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;
struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeText>;

bool is_qa() {
  const char* value = std::getenv("KIVO_ISOLATED_QA");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::filesystem::path> entry_file(const StartupEntryPlace& place) {
  if (!place.autostart_dir) return std::nullopt;
  return *place.autostart_dir / startup_value_name();
}

std::optional<std::string> string_key(GKeyFile* file, std::string_view key) {
  GText value(g_key_file_get_string(file, kGroup.data(), std::string(key).c_str(), nullptr));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

bool boolean_key_is(GKeyFile* file, std::string_view key, bool wanted) {
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(file, kGroup.data(), std::string(key).c_str(), &error);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return (value != FALSE) == wanted;
}

// Exec parsed back: the shell-quoted words, each with "%%" turned into "%".
std::optional<std::vector<std::string>> exec_words(const std::string& exec) {
  gint count = 0;
  gchar** words = nullptr;
  if (g_shell_parse_argv(exec.c_str(), &count, &words, nullptr) == FALSE) return std::nullopt;
  std::vector<std::string> out;
  for (gint i = 0; i < count; ++i) {
    std::string word = words[i];
    std::string unescaped;
    for (std::size_t at = 0; at < word.size(); ++at) {
      unescaped.push_back(word[at]);
      if (word[at] == '%' && at + 1 < word.size() && word[at + 1] == '%') ++at;
    }
    out.push_back(std::move(unescaped));
  }
  g_strfreev(words);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string startup_value_name() { return is_qa() ? "daze.marlquist.app-qa.desktop" : "daze.marlquist.app.desktop"; }

std::expected<std::filesystem::path, std::string> startup_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::unexpected(std::string(kNoOwnFile));
  return path;
}

StartupEntryPlace startup_entry_place() { return startup_entry_place(platform::Paths::from_process()); }

StartupEntryPlace startup_entry_place(const platform::Paths& paths) {
  StartupEntryPlace place{.autostart_dir = std::nullopt, .executable = startup_executable_path()};
  // The autostart folder sits beside the program's own config folder, in $XDG_CONFIG_HOME.
  if (auto config = paths.config_dir()) place.autostart_dir = config->parent_path() / "autostart";
  return place;
}

std::expected<std::string, std::string> startup_command_line(const std::filesystem::path& executable) {
  const std::string& path = executable.native();
  if (!base::is_valid_utf8(path)) return std::unexpected(std::string(kFolderNameInvalid));
  if (path.empty() || !executable.is_absolute()) return std::unexpected(std::string(kFolderInvalid));
  std::string quoted = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // A line break would start a new key of the file; a double quote would end the quoting.
    if (c == '"' || byte < 0x20 || byte == 0x7F) return std::unexpected(std::string(kFolderInvalid));
    if (c == '\\' || c == '`' || c == '$') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  return quoted + "\" --autostart";
}

std::expected<StartupRegistrationStatus, std::string> read_startup_registration() {
  return read_startup_registration(startup_entry_place());
}

std::expected<StartupRegistrationStatus, std::string> read_startup_registration(const StartupEntryPlace& place) {
  if (!place.executable) return std::unexpected(place.executable.error());
  StartupRegistrationStatus status;
  const auto file = entry_file(place);
  if (!file) return status;
  std::error_code error;
  const auto kind = std::filesystem::symlink_status(*file, error);
  if (kind.type() == std::filesystem::file_type::not_found) return status;
  if (error) return std::unexpected(std::string(kReadFailed));
  KeyFile keys(g_key_file_new());
  if (g_key_file_load_from_file(keys.get(), file->c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr) == FALSE) {
    return std::unexpected(std::string(kReadFailed));
  }
  const auto exec = string_key(keys.get(), "Exec");
  if (!exec) return status;
  status.registered = true;
  const auto words = exec_words(std::string(trim(*exec)));
  status.points_to_this_app =
      words && words->size() == 2 && (*words)[0] == place.executable->native() && (*words)[1] == "--autostart";
  status.disabled_by_windows =
      boolean_key_is(keys.get(), "Hidden", true) || boolean_key_is(keys.get(), "X-GNOME-Autostart-enabled", false);
  return status;
}

std::expected<void, std::string> write_startup_registration(const StartupEntryPlace& place, bool enabled) {
  const auto file = entry_file(place);
  if (!enabled) {
    if (!file) return {};
    std::error_code error;
    std::filesystem::remove(*file, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(std::string(kTurnOffFailed));
    return {};
  }
  if (!place.executable) return std::unexpected(place.executable.error());
  auto command = startup_command_line(*place.executable);
  if (!command) return std::unexpected(command.error());
  if (!file) return std::unexpected(std::string(kTurnOnFailed));
  std::error_code error;
  std::filesystem::create_directories(file->parent_path(), error);
  if (error) return std::unexpected(std::string(kTurnOnFailed));
  // An entry the user or the desktop edited keeps its other keys (Hidden, the GNOME switch, ...).
  KeyFile keys(g_key_file_new());
  if (g_key_file_load_from_file(keys.get(), file->c_str(),
                                static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                nullptr) == FALSE) {
    keys.reset(g_key_file_new());
  }
  g_key_file_set_string(keys.get(), kGroup.data(), "Type", "Application");
  g_key_file_set_string(keys.get(), kGroup.data(), "Name", is_qa() ? "Kivo Daze QA" : "Kivo Daze");
  g_key_file_set_string(keys.get(), kGroup.data(), "Exec", command->c_str());
  gsize length = 0;
  GText text(g_key_file_to_data(keys.get(), &length, nullptr));
  if (!text) return std::unexpected(std::string(kTurnOnFailed));
  if (!base::write_file_atomic(*file, std::string_view(text.get(), length), kEntryMode)) {
    return std::unexpected(std::string(kTurnOnFailed));
  }
  return {};
}

base::Result<void> save_startup_mode(const platform::Paths& paths, WindowLifecycle& lifecycle, StartupMode mode) {
  auto saved = save_window_behavior(paths, [mode](WindowBehaviorConfig& behavior) {
    behavior.startup_mode = mode;
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  lifecycle.replace_behavior(std::move(**saved));
  return {};
}

std::string StartupModeApplied::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("result");
  out.string(result);
  out.key("status");
  status.write(out);
  out.end_object();
  return out.take();
}

std::expected<StartupModeApplied, std::string> apply_startup_mode(const platform::Paths& paths,
                                                                  const StartupEntryPlace& place,
                                                                  WindowLifecycle& lifecycle, StartupMode mode) {
  std::lock_guard guard(lifecycle.startup_mode_lock);
  auto before = read_startup_registration(place);
  if (!before) return std::unexpected(before.error());
  const bool enabled = mode != StartupMode::Off;
  if (auto written = write_startup_registration(place, enabled); !written) return std::unexpected(written.error());
  auto after = read_startup_registration(place);
  if (!after) return std::unexpected(after.error());
  if (enabled ? !after->points_to_this_app : after->registered) return std::unexpected(std::string(kVerifyFailed));
  if (auto saved = save_startup_mode(paths, lifecycle, mode); !saved) {
    if (before->registered != after->registered) (void)write_startup_registration(place, before->registered);
    return std::unexpected(saved.error().text());
  }
  lifecycle.prompt_due_on_launch.store(false);
  base::logger("app.window_lifecycle")
      ->info("[startup] Startup mode set to {}", mode == StartupMode::Tray     ? "Tray"
                                                 : mode == StartupMode::Window ? "Window"
                                                                               : "Off");
  StartupModeApplied applied;
  applied.status = build_window_lifecycle_status(lifecycle, place);
  applied.result = enabled && after->disabled_by_windows ? "disabled_by_os" : "ok";
  return applied;
}

}  // namespace kivo::app
