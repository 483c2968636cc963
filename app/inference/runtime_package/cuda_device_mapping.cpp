/*
 * Turns an adapter's LUID text and each CUDA device's PCI bus id into the same 64-bit form and
 * compares them to find the one matching ordinal. The adapter is checked before the driver is
 * loaded, so a wrong vendor or malformed identity costs no library load. After that the driver
 * calls run in a fixed order: initialise, count, then look up each device. Each step that fails
 * ends the mapping with its own error code, and the library is closed on every path out.
 */
#include "app/inference/runtime_package/cuda_device_mapping.h"

#include <dlfcn.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "app/inference/gpu/gpu_adapter.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

using CuInit = int (*)(unsigned int);
using CuDeviceGetCount = int (*)(int*);
using CuDeviceGet = int (*)(int*, int);
using CuDeviceGetPciBusId = int (*)(char*, int, int);

// Bounds the enumeration loop; a larger count from the driver is treated as invalid, not cut down.
constexpr int kMaxCudaDevices = 64;

// The length limits reject empty text, and callers pass at most 8 digits, so the value fits 32
// bits. from_chars takes no sign, blank or "0x" prefix here, and the end check refuses trailing
// characters such as the "g" in "1g".
std::optional<std::uint32_t> parse_hex(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HHHHHHHH:LLLLLLLL", either letter case, as one 64-bit value.
std::optional<std::uint64_t> parse_luid(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto high = parse_hex(text.substr(0, colon), 8, 8);
  const auto low = parse_hex(text.substr(colon + 1), 8, 8);
  if (!high || !low) return std::nullopt;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return std::uint64_t{*high} << 32 | *low;
}

// "dddd:bb:dd.f" (hexadecimal, any width) as the LUID value of the same PCI address.
std::optional<std::uint64_t> parse_pci_bus_id(std::string_view text) {
  const std::size_t first = text.find(':');
  // A missing separator passes npos along the chain, so the single test on the dot covers all
  // three searches.
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  const std::size_t dot = second == std::string_view::npos ? second : text.find('.', second + 1);
  if (dot == std::string_view::npos) return std::nullopt;
  const auto domain = parse_hex(text.substr(0, first), 1, 8);
  const auto bus = parse_hex(text.substr(first + 1, second - first - 1), 1, 2);
  const auto device = parse_hex(text.substr(second + 1, dot - second - 1), 1, 2);
  const auto function = parse_hex(text.substr(dot + 1), 1, 1);
  // The device has 5 bits and the function 3 in the packed value; a larger number would spill into
  // the neighbouring field and could equal another device's address.
  if (!domain || !bus || !device || !function || *device > 31 || *function > 7) return std::nullopt;
  // "0000:01:1f.2" gives 1 << 8 | 31 << 3 | 2 = 0x1fa, which matches the LUID text
  // "00000000:000001fa".
  return std::uint64_t{*domain} << 32 | (*bus << 8 | *device << 3 | *function);
}

// Owns one dlopen handle, which must not be null. Copying is deleted because a second owner would
// close the handle twice. Pointers from entry() are valid only while this object lives.
class DriverLibrary {
 public:
  explicit DriverLibrary(void* handle) : handle_(handle) {}
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;
  ~DriverLibrary() { ::dlclose(handle_); }  // a failed unload changes nothing for the caller

  // Gives null when the symbol is missing. Nothing checks Function against the library's real
  // signature, so the aliases above must match the driver's C interface exactly.
  template <typename Function>
  Function entry(const char* name) const {
    return reinterpret_cast<Function>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
};

}  // namespace

std::string_view cuda_device_mapping_error_text(CudaDeviceMappingError error) {
  switch (error) {
    case CudaDeviceMappingError::kNotNvidia: return "selected adapter is not an NVIDIA GPU";
    case CudaDeviceMappingError::kInvalidIdentity: return "selected adapter identity is invalid";
    case CudaDeviceMappingError::kDriverUnavailable: return "NVIDIA driver API is unavailable";
    case CudaDeviceMappingError::kEntryPointMissing: return "NVIDIA driver identity API is unavailable";
    case CudaDeviceMappingError::kInitFailed: return "NVIDIA driver initialization failed";
    case CudaDeviceMappingError::kCountFailed: return "NVIDIA device enumeration failed";
    case CudaDeviceMappingError::kCountInvalid: return "NVIDIA device count is invalid";
    case CudaDeviceMappingError::kIdentityLookupFailed: return "NVIDIA device identity lookup failed";
    case CudaDeviceMappingError::kNoMatch: return "selected graphics adapter has no matching CUDA device";
    case CudaDeviceMappingError::kSeveralMatches: return "selected graphics adapter maps to multiple CUDA devices";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new enumerator is left out.
  return "NVIDIA driver API is unavailable";
}

std::vector<fs::path> system_library_dirs() {
  return {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
}

std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> map_adapter_to_cuda_device(
    const DxgiAdapter& adapter, std::span<const fs::path> library_dirs) {
  if (adapter.vendor_id != kNvidiaVendorId) return std::unexpected(CudaDeviceMappingError::kNotNvidia);
  const auto luid = parse_luid(adapter.adapter_luid);
  if (!luid) return std::unexpected(CudaDeviceMappingError::kInvalidIdentity);

  void* handle = nullptr;
  for (const fs::path& dir : library_dirs) {
    const fs::path candidate = dir / "libcuda.so.1";
    std::error_code error;
    // Relative folders are skipped because dlopen would resolve them against the working
    // directory. The error_code overload makes an absent file a plain false instead of an
    // exception.
    if (!candidate.is_absolute() || !fs::is_regular_file(candidate, error)) continue;
    handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The first folder that holds the file decides: if loading it fails, later folders are not
    // tried and the result is kDriverUnavailable.
    break;
  }
  if (handle == nullptr) return std::unexpected(CudaDeviceMappingError::kDriverUnavailable);
  // Declared before the entry points are fetched, so the library stays loaded through every call
  // below.
  const DriverLibrary driver(handle);
  const auto cu_init = driver.entry<CuInit>("cuInit");
  const auto cu_count = driver.entry<CuDeviceGetCount>("cuDeviceGetCount");
  const auto cu_get = driver.entry<CuDeviceGet>("cuDeviceGet");
  const auto cu_bus_id = driver.entry<CuDeviceGetPciBusId>("cuDeviceGetPCIBusId");
  if (!cu_init || !cu_count || !cu_get || !cu_bus_id) {
    return std::unexpected(CudaDeviceMappingError::kEntryPointMissing);
  }
  // The driver requires cuInit before its other functions.
  if (cu_init(0) != 0) return std::unexpected(CudaDeviceMappingError::kInitFailed);
  int count = 0;
  if (cu_count(&count) != 0) return std::unexpected(CudaDeviceMappingError::kCountFailed);
  if (count < 1 || count > kMaxCudaDevices) return std::unexpected(CudaDeviceMappingError::kCountInvalid);

  std::optional<std::uint32_t> found;
  bool several = false;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    int device = 0;
    std::array<char, 32> bus_id{};
    // One failed lookup ends the whole mapping, even after a match, because the unread device
    // might have been a second one.
    if (cu_get(&device, ordinal) != 0 || cu_bus_id(bus_id.data(), static_cast<int>(bus_id.size()), device) != 0) {
      return std::unexpected(CudaDeviceMappingError::kIdentityLookupFailed);
    }
    // Guarantees a terminator within the array before the string_view measures the text.
    bus_id.back() = '\0';
    const auto value = parse_pci_bus_id(std::string_view(bus_id.data()));
    if (!value) return std::unexpected(CudaDeviceMappingError::kIdentityLookupFailed);
    if (*value != *luid) continue;
    // The loop runs on after a match so that a duplicate address is reported as ambiguous instead
    // of silently taking the first ordinal.
    if (found) several = true;
    else found = static_cast<std::uint32_t>(ordinal);
  }
  if (!found) return std::unexpected(CudaDeviceMappingError::kNoMatch);
  if (several) return std::unexpected(CudaDeviceMappingError::kSeveralMatches);
  // The LUID text is rebuilt from the parsed value, not copied from the adapter. cuda_device_id is
  // the enumeration ordinal, not the handle that cuDeviceGet wrote.
  return RuntimeDeviceSelection{.adapter_luid = adapter_luid_text(static_cast<std::uint32_t>(*luid >> 32),
                                                                  static_cast<std::uint32_t>(*luid)),
                                .directml_device_id = static_cast<std::uint32_t>(adapter.device_id),
                                .cuda_device_id = *found};
}

std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> map_adapter_to_cuda_device(const DxgiAdapter& adapter) {
  // The span passed on only borrows the paths, so this local keeps them alive during the call.
  const auto dirs = system_library_dirs();
  return map_adapter_to_cuda_device(adapter, dirs);
}

}  // namespace kivo::app
