/*
 * Works out once per process whether the window is drawn in software, and keeps the answer for
 * later readers. decide_ui_rendering gathers its inputs from the locked variable copy and the
 * registry, hands them to the pure decide_launch_mode, and stores the result, which launch_mode
 * then returns. For software it first edits the copy and then carries two variables over to the
 * real environment. The text helpers recognize, add and strip the GPU switch as a whole token, and
 * the registry functions read and write the stored preference, which takes part in the decision at
 * the next start.
 */
#include "app/base/logging/launch_mode.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

std::atomic<bool> g_audio_deferred{false};

// Length in bytes of the Unicode white space that starts at `at`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = text.substr(at);
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto wide : kWide) {
    if (rest.starts_with(wide)) return wide.size();
  }
  return 0;
}

// Whether the white space ending at `end` (exclusive) is just before it.
bool space_before(std::string_view text, std::size_t end) {
  // White space here takes one to three bytes, so each length is tried. The match must also end
  // exactly at `end`: for the three-byte U+3000, lengths 1 and 2 find nothing and length 3
  // matches.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (space_at(text, end - length) == length) return true;
  }
  return false;
}

std::string trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin && space_before(text, end)) {
    // space_before has just found a match of 1 to 3 bytes, so this search ends without running
    // past the start of the text.
    std::size_t length = 1;
    while (space_at(text, end - length) != length) ++length;
    end -= length;
  }
  return std::string(text.substr(begin, end - begin));
}

// Invalid UTF-8 sequences become U+FFFD, as the variable is read as text.
std::string as_text(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The first byte gives the expected length, and the bounds test comes first because substr
    // would quietly shorten a sequence cut off at the end. On failure one byte is replaced and
    // reading resumes at the next, so 0xC3 followed by "(" gives U+FFFD and then "(".
    if (length != 0 && i + length <= bytes.size() && base::is_valid_utf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Both ends must be bounded, so "--disable-gpu-compositing" and "x--disable-gpu" do not count as
// the switch.
bool is_switch_at(std::string_view text, std::size_t at) {
  const std::size_t end = at + kDisableGpuSwitch.size();
  return (at == 0 || space_before(text, at)) && (end == text.size() || space_at(text, end) != 0);
}

// Keep these in step with the names load_locked fills in, since relaunches take the listed names
// from the copy.
constexpr std::string_view kLockedNames[] = {kRecoveryVariable, kBrowserArgumentsVariable, kDmabufVariable,
                                             kLaunchTriggerVariable};

// An empty optional means the variable is unset, which differs from one set to empty text: a
// recovery variable with an empty value still counts as present. The transparent comparator lets
// find take a string_view without building a string.
struct RenderingEnvironment {
  std::mutex lock;
  bool loaded = false;
  std::map<std::string, std::optional<std::string>, std::less<>> values;

  // The caller must hold `lock`. The environment is read only the first time, so later changes to
  // it do not reach the copy, and set_rendering_variable's values are not overwritten.
  void load_locked() {
    if (loaded) return;
    for (auto name : {kRecoveryVariable, kBrowserArgumentsVariable, kDmabufVariable}) {
      const char* value = std::getenv(std::string(name).c_str());
      values[std::string(name)] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    // The inherited trigger tells how this launch started; it never passes on by itself.
    values[std::string(kLaunchTriggerVariable)] = std::nullopt;
    loaded = true;
  }
};

RenderingEnvironment& rendering_environment() {
  static RenderingEnvironment environment;
  return environment;
}

// `value` is a plain struct that is written once, inside call_once, and may be read only after
// is_set has been seen true.
struct StoredMode {
  std::once_flag once;
  LaunchMode value;
  std::atomic<bool> is_set{false};
};

StoredMode& stored_mode() {
  static StoredMode stored;
  return stored;
}

// Only the two integer types can count as set; a value stored as the text "1" does not. The
// registry is read anew at each call, so a saved change shows at the next one.
bool registry_flag_set(std::string_view name) {
  auto file = platform::app_registry_path(platform::Paths::from_process());
  if (!file) return false;
  auto values = platform::read_registry(*file);
  auto found = values.find(std::string(name));
  if (found == values.end()) return false;
  if (const auto* dword = std::get_if<std::uint32_t>(&found->second.data)) return *dword == 1;
  if (const auto* qword = std::get_if<std::uint64_t>(&found->second.data)) return *qword == 1;
  return false;
}

}  // namespace

std::string_view serialized(UiRenderingMode mode) {
  return mode == UiRenderingMode::kSoftware ? "software" : "hardware";
}

std::string_view display_form(UiRenderingMode mode) {
  return mode == UiRenderingMode::kSoftware ? "Software" : "Hardware";
}

// The enumerator's number is the index, so the table must keep the order of UiRenderingReason. A
// new reason needs an entry here and in display_form.
std::string_view serialized(UiRenderingReason reason) {
  static constexpr std::string_view kNames[] = {"default",        "automatic_recovery",   "persistent_setting",
                                                "launch_argument", "external_environment", "safe_mode"};
  return kNames[static_cast<std::size_t>(reason)];
}

std::string_view display_form(UiRenderingReason reason) {
  static constexpr std::string_view kNames[] = {"Default",        "AutomaticRecovery",   "PersistentSetting",
                                                "LaunchArgument", "ExternalEnvironment", "SafeMode"};
  return kNames[static_cast<std::size_t>(reason)];
}

bool holds_disable_gpu_token(std::string_view text) {
  // An occurrence inside a longer word does not end the search: in "--disable-gpu-x --disable-gpu"
  // the first is rejected and the second is found.
  for (auto at = text.find(kDisableGpuSwitch); at != std::string_view::npos;
       at = text.find(kDisableGpuSwitch, at + 1)) {
    if (is_switch_at(text, at)) return true;
  }
  return false;
}

LaunchMode decide_launch_mode(const RenderingInputs& inputs, std::optional<SafeModeReason> safe_mode,
                              std::span<const std::string> arguments) {
  LaunchMode mode;
  mode.safe_mode_reason = safe_mode;
  // Software is assumed here, and only the last branch, where no rule matched, takes it back.
  mode.software_rendering = true;
  bool flag = false;
  for (const auto& argument : arguments) flag = flag || argument == kSoftwareRenderingFlag;
  // The order settles which reason is reported when several apply. With both the recovery variable
  // and safe mode, the reason is kAutomaticRecovery, while safe_mode_reason stays filled in.
  if (inputs.recovery_variable_present) {
    mode.rendering_reason = UiRenderingReason::kAutomaticRecovery;
  } else if (safe_mode) {
    mode.rendering_reason = UiRenderingReason::kSafeMode;
  } else if (flag) {
    mode.rendering_reason = UiRenderingReason::kLaunchArgument;
  } else if (inputs.browser_arguments_hold_switch) {
    // Set only when this rule is reached: if the recovery variable, safe mode or the flag matched
    // earlier, it stays false even though the switch is present. A stored preference changes the
    // reason here but not this field.
    mode.external_disable_gpu = true;
    mode.rendering_reason =
        inputs.registry_disabled ? UiRenderingReason::kPersistentSetting : UiRenderingReason::kExternalEnvironment;
  } else if (inputs.registry_disabled) {
    mode.rendering_reason = UiRenderingReason::kPersistentSetting;
  } else {
    mode.software_rendering = false;
    mode.rendering_reason = UiRenderingReason::kDefault;
  }
  return mode;
}

void decide_ui_rendering(std::optional<SafeModeReason> safe_mode, std::span<const std::string> arguments) {
  RenderingInputs inputs;
  inputs.recovery_variable_present = rendering_variable(kRecoveryVariable).has_value();
  inputs.registry_disabled = read_ui_hardware_acceleration_disabled();
  auto browser = rendering_variable(kBrowserArgumentsVariable);
  inputs.browser_arguments_hold_switch = browser && holds_disable_gpu_token(as_text(*browser));
  const LaunchMode mode = decide_launch_mode(inputs, safe_mode, arguments);

  auto& stored = stored_mode();
  std::call_once(stored.once, [&] {
    if (mode.software_rendering) {
      // The copy is updated before the loop below, which exports its values. Both names hold a
      // value by then, so dereferencing the optional is valid.
      apply_webview2_browser_arguments();
      set_rendering_variable(kDmabufVariable, "1");
      for (auto name : {kBrowserArgumentsVariable, kDmabufVariable}) {
        ::setenv(std::string(name).c_str(), rendering_variable(name)->c_str(), 1);
      }
    }
    stored.value = mode;
    // The release store comes after the value is written and pairs with the acquire load in
    // launch_mode, so a thread that sees true also sees the whole value.
    stored.is_set.store(true, std::memory_order_release);
  });
}

LaunchMode launch_mode() {
  auto& stored = stored_mode();
  return stored.is_set.load(std::memory_order_acquire) ? stored.value : LaunchMode{};
}

std::optional<std::string> rendering_variable(std::string_view name) {
  auto& environment = rendering_environment();
  std::lock_guard guard(environment.lock);
  environment.load_locked();
  auto found = environment.values.find(name);
  return found == environment.values.end() ? std::nullopt : found->second;
}

void set_rendering_variable(std::string_view name, std::optional<std::string> value) {
  auto& environment = rendering_environment();
  std::lock_guard guard(environment.lock);
  environment.load_locked();
  environment.values[std::string(name)] = std::move(value);
}

std::span<const std::string_view> locked_environment_names() { return kLockedNames; }

// Text that already holds the switch comes back trimmed but otherwise unchanged, so repeated calls
// add it once. " --a " becomes "--a --disable-gpu", and an unset or blank value becomes the switch
// alone.
std::string with_disable_gpu_argument(const std::optional<std::string>& current) {
  std::string text = current ? trimmed(as_text(*current)) : std::string();
  if (holds_disable_gpu_token(text)) return text;
  if (text.empty()) return std::string(kDisableGpuSwitch);
  return text + " " + std::string(kDisableGpuSwitch);
}

void apply_webview2_browser_arguments() {
  // The argument is evaluated first, so rendering_variable has released the lock before
  // set_rendering_variable takes it; the mutex is not recursive.
  set_rendering_variable(kBrowserArgumentsVariable,
                         with_disable_gpu_argument(rendering_variable(kBrowserArgumentsVariable)));
}

std::optional<std::string> strip_disable_gpu_argument(const std::optional<std::string>& current) {
  const std::string text = current ? as_text(*current) : std::string();
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(kDisableGpuSwitch); at != std::string::npos; at = text.find(kDisableGpuSwitch, at)) {
    // Boundaries are tested in the original text, not in `out`, so an earlier removal cannot
    // change what counts as a token. `from` marks the start of the part not yet copied. White
    // space on both sides of a removed switch stays: "--a --disable-gpu --b" gives "--a", two
    // spaces, "--b".
    if (is_switch_at(text, at)) {
      out.append(text, from, at - from);
      from = at + kDisableGpuSwitch.size();
    }
    at += kDisableGpuSwitch.size();
  }
  out.append(text, from);
  std::string result = trimmed(out);
  if (result.empty()) return std::nullopt;
  return result;
}

bool read_ui_hardware_acceleration_disabled() { return registry_flag_set(kUiHardwareAccelerationDisabled); }

std::expected<void, std::string> persist_ui_hardware_acceleration_disabled(bool disabled, bool by_recovery) {
  auto file = platform::app_registry_path(platform::Paths::from_process());
  if (!file) {
    return std::unexpected("Failed to open Kivo UI rendering settings: " + platform::system_error_text(ENOENT));
  }
  // Both values go in one update. The recovery mark is 1 only when software rendering is being
  // turned on by recovery, so a user's own choice, or turning hardware back on, resets it to 0.
  auto saved = platform::update_registry(*file, [&](platform::RegistryValues& values) {
    values[std::string(kUiHardwareAccelerationDisabled)] = {std::uint32_t{disabled ? 1u : 0u}};
    values[std::string(kUiSoftwareRenderingRecoverySucceeded)] = {std::uint32_t{disabled && by_recovery ? 1u : 0u}};
  });
  if (!saved) {
    const char* what = saved.error().step == platform::RegistryError::Step::kOpen
                           ? "Failed to open Kivo UI rendering settings: "
                           : "Failed to save Kivo UI rendering settings: ";
    return std::unexpected(what + saved.error().system_text());
  }
  return {};
}

std::string UiRenderingStatus::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("supported");
  out.boolean(supported);
  out.key("currentMode");
  out.string(serialized(current_mode));
  out.key("reason");
  out.string(serialized(reason));
  out.key("persistent");
  out.boolean(persistent);
  out.key("restartRequired");
  out.boolean(restart_required);
  out.key("recoverySucceeded");
  out.boolean(recovery_succeeded);
  out.end_object();
  return out.take();
}

UiRenderingStatus read_ui_rendering_registry() {
  const LaunchMode mode = launch_mode();
  UiRenderingStatus status;
  status.persistent = read_ui_hardware_acceleration_disabled();
  status.recovery_succeeded = registry_flag_set(kUiSoftwareRenderingRecoverySucceeded);
  status.current_mode = mode.software_rendering ? UiRenderingMode::kSoftware : UiRenderingMode::kHardware;
  status.reason = mode.rendering_reason;
  // Compares the stored preference with the mode now running, whatever the reason for that mode.
  // Turning the preference on while hardware rendering runs gives true, and turning it off again
  // gives false.
  status.restart_required = status.persistent != mode.software_rendering;
  return status;
}

// The relaxed load orders no other memory, so a reader cannot rely on this flag to see data
// written before it was set.
bool launch_audio_deferred() { return g_audio_deferred.load(std::memory_order_relaxed); }
void set_launch_audio_deferred(bool deferred) { g_audio_deferred.store(deferred, std::memory_order_release); }
void clear_launch_audio_deferred() { g_audio_deferred.store(false, std::memory_order_release); }

}  // namespace kivo::app
