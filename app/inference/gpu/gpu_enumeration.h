#pragma once
// The graphics adapters the inference backends may run on, as DxgiAdapter records.
//
//   auto adapters = kivo::app::enumerate_gpu_adapters();            // never fails
//   if (!adapters.empty()) auto pick = pick_discrete_adapter(adapters);
//
// Enumeration reads the DRM cards of sysfs afresh on every call (platform/drm_cards.h): deviceId
// is N of card<N> (a card that cannot be read is skipped and the next keeps its own number, so a
// list can read 0, 2); name from the PCI ids database; vendorId and pciDeviceId the PCI ids;
// adapterLuid built from the PCI address (high part the domain, low part bus << 8 | device << 3 |
// function); vramMb the driver's dedicated memory shifted right by 20, else 0; driverVersion the
// kernel module's declared version, through the process-wide driver-version cache. A card with no
// PCI parent is a software adapter, and so is a name holding "microsoft basic" or "basic render";
// a name holding "virtual", "parsec", "sunshine", "remote", "rdp", "citrix", "anydesk" or
// "teamviewer" (lower-cased, anywhere) is a virtual one. Each adapter is logged at info level,
// and the count at the end.
//
// The driver-version cache is valid while it is younger than 300 s (a clock reading earlier than
// the stored time counts as fresh) and the GPU environment generation has not moved since the
// query that filled it; a failed query is cached like a good one. Its lock is held through the
// query, so concurrent callers share one. The generation is a process-wide counter that the
// "gpu-environment" watcher and the compatibility refresh bump.
//
// Thread-safe; enumeration may block on sysfs reads only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/gpu/gpu_adapter.h"
#include "kivo-base/clock.h"

namespace kivo::app {

// The process-wide count of GPU environment changes; starts at 0.
std::uint64_t gpu_environment_generation();
void bump_gpu_environment_generation();

// One line of the driver query: a driver's name and its version, both trimmed and non-empty.
struct DriverVersionEntry {
  std::string name;
  std::string version;

  friend bool operator==(const DriverVersionEntry&, const DriverVersionEntry&) = default;
};

inline constexpr std::chrono::seconds kDriverVersionCacheLifetime{300};

class GpuDriverVersionCache {
 public:
  using Query = std::function<std::vector<DriverVersionEntry>()>;
  GpuDriverVersionCache(const base::Clock& clock, Query query) : clock_(clock), query_(std::move(query)) {}

  // The cached entries, queried again first when the cache is not valid.
  std::vector<DriverVersionEntry> entries();

 private:
  struct Stored {
    std::vector<DriverVersionEntry> entries;
    base::Clock::MonotonicTime stored_at;
    std::uint64_t generation = 0;
  };

  const base::Clock& clock_;
  Query query_;
  std::mutex mutex_;
  std::optional<Stored> stored_;
};

// The first entry whose name equals `name` under ASCII case folding.
std::optional<std::string> find_driver_version(std::span<const DriverVersionEntry> entries, std::string_view name);

// The versions of the drivers of the DRM cards under `sysfs_root`.
std::vector<DriverVersionEntry> query_gpu_driver_versions(const std::filesystem::path& sysfs_root);

struct GpuSources {
  std::filesystem::path sysfs_root;
  std::function<std::string(std::uint32_t vendor_id, std::uint32_t device_id)> device_name;
  GpuDriverVersionCache* driver_versions = nullptr;
};

// The live system: /sys, libpci's names and the process-wide cache over the real clock.
GpuSources system_gpu_sources();

std::vector<DxgiAdapter> enumerate_gpu_adapters();
std::vector<DxgiAdapter> enumerate_gpu_adapters(const GpuSources& sources);

bool is_virtual_adapter_name(std::string_view name);
bool is_software_adapter_name(std::string_view name);

struct DiscreteAdapterPick {
  std::int32_t device_id = 0;
  std::string name;

  friend bool operator==(const DiscreteAdapterPick&, const DiscreteAdapterPick&) = default;
};

// Requires a non-empty list. The adapter that is neither software nor virtual with the most
// memory (the later one on a tie), logged "Auto-selected GPU: ..."; without one, device id 0 and
// the first adapter's name, with the warning "No discrete GPU found via DRM, falling back to
// device 0 (...)".
DiscreteAdapterPick pick_discrete_adapter(std::span<const DxgiAdapter> adapters);

// Video controller names of the integrated-or-virtual class ("intel(r) uhd", "virtual", ...).
bool is_integrated_or_virtual_gpu_name(std::string_view name);

// Body of the "gpu-environment" thread: bumps the generation for every udev "drm" or
// "power_supply" event and for logind's PrepareForSleep(false) where logind runs, until `stop`
// is requested. Logs "GPU change notifications unavailable; timed cache expiry remains active:
// ..." and returns when udev cannot be watched.
void run_gpu_environment_watcher(std::stop_token stop);

}  // namespace kivo::app
