#pragma once
// How this process renders its window (hardware or software) and why, decided once at start.
//
//   kivo::app::decide_ui_rendering(safe_mode_reason, arguments);   // the entry, before any thread
//   if (kivo::app::launch_mode().software_rendering) ...
//
// Software rendering is asked for by the recovery variable KIVO_WEBVIEW2_SOFTWARE_RENDERING (any
// value), safe mode, the flag --kivo-webview2-software-rendering, the switch "--disable-gpu" in
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, or the stored preference. The switch counts only as a
// whole token bounded by white space or the ends of the text. Software rendering also sets
// WEBKIT_DISABLE_DMABUF_RENDERER=1, which WebKit reads once before it starts.
//
// The process environment is written only by decide_ui_rendering, on the entry's thread before
// any other thread exists (glibc's setenv races every other thread's getenv). Later changes go to
// a locked copy of the rendering variables and KIVO_LAUNCH_TRIGGER (rendering_variable /
// set_rendering_variable), from which relaunches and the shell's own restart build the child's
// environment.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::app {

enum class UiRenderingMode : std::uint8_t { kHardware, kSoftware };
enum class UiRenderingReason : std::uint8_t {
  kDefault,
  kAutomaticRecovery,
  kPersistentSetting,
  kLaunchArgument,
  kExternalEnvironment,
  kSafeMode,
};
enum class SafeModeReason : std::uint8_t { kArgument, kAutomatic };

// The variable through which a relaunch tells the next launch that it is a restart; the launch
// trigger reads it, and the rendering environment never passes an inherited value on.
inline constexpr std::string_view kLaunchTriggerVariable = "KIVO_LAUNCH_TRIGGER";

std::string_view serialized(UiRenderingMode mode);      // "hardware", "software"
std::string_view display_form(UiRenderingMode mode);    // "Hardware", "Software"
std::string_view serialized(UiRenderingReason reason);  // "automatic_recovery", ...
std::string_view display_form(UiRenderingReason reason);  // "AutomaticRecovery", ...

inline constexpr std::string_view kRecoveryVariable = "KIVO_WEBVIEW2_SOFTWARE_RENDERING";
inline constexpr std::string_view kBrowserArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr std::string_view kSoftwareRenderingFlag = "--kivo-webview2-software-rendering";
inline constexpr std::string_view kDisableGpuSwitch = "--disable-gpu";
inline constexpr std::string_view kUiHardwareAccelerationDisabled = "UiHardwareAccelerationDisabled";
inline constexpr std::string_view kUiSoftwareRenderingRecoverySucceeded = "UiSoftwareRenderingRecoverySucceeded";

struct LaunchMode {
  bool software_rendering = false;
  bool external_disable_gpu = false;
  std::optional<SafeModeReason> safe_mode_reason;
  UiRenderingReason rendering_reason = UiRenderingReason::kDefault;
  friend bool operator==(const LaunchMode&, const LaunchMode&) = default;
};

// The inputs of the decision, gathered by decide_ui_rendering from the process.
struct RenderingInputs {
  bool recovery_variable_present = false;
  bool registry_disabled = false;
  bool browser_arguments_hold_switch = false;
};

// The six rules, first match wins; pure.
LaunchMode decide_launch_mode(const RenderingInputs& inputs, std::optional<SafeModeReason> safe_mode,
                              std::span<const std::string> arguments);

// Gathers the inputs, decides, applies the switch (and the DMA-BUF variable) to the process
// environment when software, and stores the value. Only the first call stores.
void decide_ui_rendering(std::optional<SafeModeReason> safe_mode, std::span<const std::string> arguments);

// The stored value, or the default (hardware, default reason) before it is stored.
LaunchMode launch_mode();

// The locked copy of KIVO_WEBVIEW2_SOFTWARE_RENDERING, WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS and
// WEBKIT_DISABLE_DMABUF_RENDERER, taken from the environment on first use, and of
// KIVO_LAUNCH_TRIGGER, which starts unset: the entry takes the inherited one for this launch only.
std::optional<std::string> rendering_variable(std::string_view name);
void set_rendering_variable(std::string_view name, std::optional<std::string> value);
// The names the copy holds; a relaunch takes these from it, never from the process environment.
std::span<const std::string_view> locked_environment_names();

// The browser-argument variable's trimmed text with the switch added when it lacks it; pure.
std::string with_disable_gpu_argument(const std::optional<std::string>& current);
// Makes the copy's browser-argument variable hold the switch.
void apply_webview2_browser_arguments();
// The text without whole-token switches, trimmed; none when nothing is left.
std::optional<std::string> strip_disable_gpu_argument(const std::optional<std::string>& current);
// Whether the switch is one of the text's white-space separated tokens.
bool holds_disable_gpu_token(std::string_view text);

// The stored preference values count as set only when they read as the number 1 (a 32-bit value,
// or a 64-bit one below 2^32).
bool read_ui_hardware_acceleration_disabled();
// Error texts "Failed to open Kivo UI rendering settings: <system text>" and
// "Failed to save Kivo UI rendering settings: <system text>".
std::expected<void, std::string> persist_ui_hardware_acceleration_disabled(bool disabled, bool by_recovery);

struct UiRenderingStatus {
  bool supported = true;
  UiRenderingMode current_mode = UiRenderingMode::kHardware;
  UiRenderingReason reason = UiRenderingReason::kDefault;
  bool persistent = false;
  bool restart_required = false;
  bool recovery_succeeded = false;
  // {"supported":..,"currentMode":..,"reason":..,"persistent":..,"restartRequired":..,"recoverySucceeded":..}
  std::string to_json() const;
};
UiRenderingStatus read_ui_rendering_registry();

// Whether this launch's audio start waits (an autostart or safe mode): set once by the launch
// trigger when it is computed, cleared by the live voice when audio starts. One atomic flag.
bool launch_audio_deferred();
void set_launch_audio_deferred(bool deferred);
void clear_launch_audio_deferred();

}  // namespace kivo::app
