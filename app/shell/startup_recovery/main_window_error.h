#pragma once
// What opening the main window reports when it fails, and how a shell error becomes its code.
//
//   auto error = kivo::app::main_window_error_code("could not create ... (0x80070005)");
//   error.code == "hresult_0x80070005"
//
// Plain values; any thread.

#include <string>
#include <string_view>

namespace kivo::app {

inline constexpr std::string_view kRuntimeMissingCode = "webview2_runtime_missing";
inline constexpr std::string_view kWindowCreateFailedCode = "window_create_failed";

struct MainWindowError {
  // "webview2_runtime_missing", "hresult_0x" and 8 upper-case hex digits, or "window_create_failed".
  std::string code;
  bool runtime_missing = false;  // only with "webview2_runtime_missing"

  // "main window creation failed: <code>"
  std::string display_text() const { return "main window creation failed: " + code; }
  friend bool operator==(const MainWindowError&, const MainWindowError&) = default;
};

// The first "0x"/"0X" followed by exactly 8 hex digits (and then the end or a non-hex byte) gives
// "hresult_0x" with those digits in upper case; anything else "window_create_failed".
MainWindowError main_window_error_code(std::string_view shell_error);

}  // namespace kivo::app
