#pragma once
// Finds the CUDA device that is the same physical GPU as an enumerated adapter.
//
//   auto mapped = map_adapter_to_cuda_device(adapter);
//   if (!mapped) return fail(cuda_device_mapping_error_text(mapped.error()));
//   use(mapped->cuda_device_id);
//
// The NVIDIA driver library "libcuda.so.1" is loaded by absolute path from the system library
// folders only (never through LD_LIBRARY_PATH) and unloaded before the call returns. An adapter's
// LUID text carries its PCI address (high part: domain; low part: bus << 8 | device << 3 |
// function); CUDA reports the same address as "dddd:bb:dd.f" through cuDeviceGetPCIBusId.
//
// No shared state; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/runtime_package/runtime_selection_state.h"

namespace kivo::app {

enum class CudaDeviceMappingError : std::uint8_t {
  kNotNvidia,
  kInvalidIdentity,
  kDriverUnavailable,
  kEntryPointMissing,
  kInitFailed,
  kCountFailed,
  kCountInvalid,
  kIdentityLookupFailed,
  kNoMatch,
  kSeveralMatches,
};

std::string_view cuda_device_mapping_error_text(CudaDeviceMappingError error);

inline constexpr std::uint32_t kNvidiaVendorId = 4318;

// The folders the driver library is looked up in, in order.
std::vector<std::filesystem::path> system_library_dirs();

std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> map_adapter_to_cuda_device(
    const DxgiAdapter& adapter, std::span<const std::filesystem::path> library_dirs);
std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> map_adapter_to_cuda_device(const DxgiAdapter& adapter);

}  // namespace kivo::app
