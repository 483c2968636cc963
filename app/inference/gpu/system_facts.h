#pragma once
// Facts about the machine that start-up diagnostics and launch reports carry: the operating
// system's version, the kind of drive under the local data folder, and the processor's vector
// features.
//
//   const auto os = kivo::app::read_windows_version().value_or("unknown");
//   const std::string_view disk = kivo::app::detect_app_data_drive_kind();   // "SSD", "HDD", "Unknown"
//   fmt::format("{:#x}", kivo::app::cpu_feature_mask());
//
// On Linux the "Windows version" is the distribution's name and version from os-release with the
// kernel's release from uname; the drive kind is the block device's queue/rotational flag in
// sysfs. Nothing here fails: what cannot be read gives nothing or "Unknown". Any thread; the
// readers touch a few small files.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::app {

// Bits of cpu_feature_mask.
inline constexpr std::uint32_t kCpuSse41 = 1;
inline constexpr std::uint32_t kCpuSse42 = 2;
inline constexpr std::uint32_t kCpuAvx = 4;
inline constexpr std::uint32_t kCpuAvx2 = 8;
inline constexpr std::uint32_t kCpuFma = 16;
inline constexpr std::uint32_t kCpuBmi2 = 32;
inline constexpr std::uint32_t kCpuAvx512f = 64;

// The value of `key` in an os-release document (KEY=value lines, values optionally quoted with
// shell quoting); none when the key is absent.
std::optional<std::string> os_release_value(std::string_view document, std::string_view key);

// "<PRETTY_NAME> (kernel <release>)"; NAME and VERSION_ID stand in for a missing PRETTY_NAME, and
// either half is left out when unknown; none when both are.
std::optional<std::string> os_version_text(std::optional<std::string_view> os_release,
                                           std::optional<std::string_view> kernel_release);

// /etc/os-release (else /usr/lib/os-release) and uname's release.
std::optional<std::string> read_windows_version();

// "HDD" when the block device `device` (or the disk holding that partition) is rotational, "SSD"
// when it is not, "Unknown" when sysfs under `sys_root` does not say.
std::string_view drive_kind_of_device(const std::filesystem::path& sys_root, dev_t device);
// The drive of the nearest existing folder of `path`.
std::string_view drive_kind_of_path(const std::filesystem::path& sys_root, const std::filesystem::path& path);
// The drive of the local state folder (the local application-data folder).
std::string_view detect_app_data_drive_kind();

std::uint32_t cpu_feature_mask();

}  // namespace kivo::app
