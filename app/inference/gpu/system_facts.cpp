#include "app/inference/gpu/system_facts.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/paths.h"

namespace kivo::app {
namespace {

constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A value as the shell would read it: single quotes literal, double quotes with backslash
// escapes of ", \, $ and `.
std::string unquote(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\'') {
      const auto end = value.find('\'', i + 1);
      out.append(value.substr(i + 1, (end == std::string_view::npos ? value.size() : end) - i - 1));
      i = end == std::string_view::npos ? value.size() : end;
    } else if (c == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out.push_back(value[i]);
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      out.push_back(value[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxOsReleaseBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<std::string> rotational_flag(const std::filesystem::path& device_dir) {
  auto text = read_small_file(device_dir / "queue" / "rotational");
  if (!text) return std::nullopt;
  return std::string(trim(std::string_view(*text).substr(0, text->find('\n'))));
}

}  // namespace

std::optional<std::string> os_release_value(std::string_view document, std::string_view key) {
  std::optional<std::string> found;
  while (!document.empty()) {
    const auto end = document.find('\n');
    std::string_view line = trim(document.substr(0, end));
    document.remove_prefix(end == std::string_view::npos ? document.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != key) continue;
    found = unquote(trim(line.substr(equals + 1)));
  }
  return found;
}

std::optional<std::string> os_version_text(std::optional<std::string_view> os_release,
                                           std::optional<std::string_view> kernel_release) {
  std::string name;
  if (os_release) {
    if (auto pretty = os_release_value(*os_release, "PRETTY_NAME"); pretty && !pretty->empty()) {
      name = *pretty;
    } else {
      name = os_release_value(*os_release, "NAME").value_or("");
      const auto version = os_release_value(*os_release, "VERSION_ID").value_or("");
      if (!version.empty()) name = name.empty() ? version : name + " " + version;
    }
  }
  const std::string kernel = kernel_release ? std::string(trim(*kernel_release)) : std::string();
  if (name.empty() && kernel.empty()) return std::nullopt;
  if (kernel.empty()) return name;
  if (name.empty()) return "Linux (kernel " + kernel + ")";
  return name + " (kernel " + kernel + ")";
}

std::optional<std::string> read_windows_version() {
  auto os_release = read_small_file("/etc/os-release");
  if (!os_release) os_release = read_small_file("/usr/lib/os-release");
  std::optional<std::string> kernel;
  struct utsname names {};
  if (::uname(&names) == 0) kernel = names.release;
  return os_version_text(os_release ? std::optional<std::string_view>(*os_release) : std::nullopt,
                         kernel ? std::optional<std::string_view>(*kernel) : std::nullopt);
}

std::string_view drive_kind_of_device(const std::filesystem::path& sys_root, dev_t device) {
  std::error_code error;
  const auto link = sys_root / "dev" / "block" / fmt::format("{}:{}", major(device), minor(device));
  auto dir = std::filesystem::canonical(link, error);
  if (error) return "Unknown";
  auto flag = rotational_flag(dir);
  // A partition has no queue of its own; its disk is the folder above it.
  if (!flag && std::filesystem::exists(dir / "partition", error)) flag = rotational_flag(dir.parent_path());
  if (flag == "1") return "HDD";
  if (flag == "0") return "SSD";
  return "Unknown";
}

std::string_view drive_kind_of_path(const std::filesystem::path& sys_root, const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return "Unknown";
  for (auto at = path;; at = at.parent_path()) {
    struct stat facts {};
    if (::stat(at.c_str(), &facts) == 0) return drive_kind_of_device(sys_root, facts.st_dev);
    if (at == at.root_path()) return "Unknown";
  }
}

std::string_view detect_app_data_drive_kind() {
  const auto local = platform::Paths::from_process().local_state_dir();
  if (!local) return "Unknown";
  return drive_kind_of_path("/sys", *local);
}

std::uint32_t cpu_feature_mask() {
  std::uint32_t mask = 0;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) mask |= kCpuSse41;
  if (__builtin_cpu_supports("sse4.2")) mask |= kCpuSse42;
  if (__builtin_cpu_supports("avx")) mask |= kCpuAvx;
  if (__builtin_cpu_supports("avx2")) mask |= kCpuAvx2;
  if (__builtin_cpu_supports("fma")) mask |= kCpuFma;
  if (__builtin_cpu_supports("bmi2")) mask |= kCpuBmi2;
  if (__builtin_cpu_supports("avx512f")) mask |= kCpuAvx512f;
#endif
  return mask;
}

}  // namespace kivo::app
