#pragma once
// The typed store of named preference values (the program's registry).
//
//   auto file = kivo::platform::app_registry_path(kivo::platform::Paths::from_process());
//   auto values = kivo::platform::read_registry(*file);              // missing file: empty
//   auto saved = kivo::platform::update_registry(*file, [](RegistryValues& v) {
//     v["UiHardwareAccelerationDisabled"] = RegistryValue{std::uint32_t{1}};
//   });
//   if (!saved) report(saved.error().system_text());
//
// A value keeps its kind: text, 32-bit or 64-bit number. The file is JSON,
//   {"Name":{"type":"dword","value":1},"Other":{"type":"sz","value":"x"}}
// with the kinds "sz", "dword" and "qword", written with mode 0600.
//
// Every change is a read-modify-write under an exclusive advisory lock (flock) on the side file
// "<name>.lock", because installer hooks and a second instance write the same store; the file is
// replaced by an atomic rename, so a reader in any process sees one whole version. A store that
// cannot be read as such reads as empty; before a write replaces it, it is kept aside beside it
// as "<stem>.unreadable-<12 hex>.json" so nothing the user had is lost silently.
//
// Any thread may call these; they block on file I/O and on the lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace kivo::platform {

class Paths;

struct RegistryValue {
  std::variant<std::string, std::uint32_t, std::uint64_t> data;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

using RegistryValues = std::map<std::string, RegistryValue>;

// "registry-qa.json" when KIVO_ISOLATED_QA is exactly "1" (read on every call), else
// "registry.json".
std::string app_registry_key_path();

// The store's file in the config folder; none when that folder is unknown.
std::optional<std::filesystem::path> app_registry_path(const Paths& paths);

// The system's text for an errno value, a blank and "(0x" + 8 upper-case hex digits + ")":
// "Permission denied (0x0000000D)".
std::string system_error_text(int error_number);

struct RegistryError {
  enum class Step { kOpen, kSave };
  Step step = Step::kOpen;  // kOpen: folder, lock or read; kSave: writing the new version
  int error_number = 0;
  std::string system_text() const { return system_error_text(error_number); }
};

// The values in the file; empty when it is missing or unreadable.
RegistryValues read_registry(const std::filesystem::path& file);

// Creates the folder and the store when missing, then under the lock reads the values, lets
// `change` edit them and saves the result. A result larger than the store is read with (1 MiB)
// fails at kSave with EFBIG ("File too large") and leaves the store as it was.
std::expected<void, RegistryError> update_registry(const std::filesystem::path& file,
                                                   const std::function<void(RegistryValues&)>& change);

}  // namespace kivo::platform
