/*
 * Turns the DRM cards found in sysfs into adapter records, marks the software and virtual ones,
 * and picks the adapter to run on. Cards are read again on every enumeration, while driver
 * versions come from a process-wide cache that goes stale with age or when the environment
 * generation is bumped. The marks rest largely on words found in the adapter's name, and the pick
 * passes over marked adapters while any other is left.
 */
#include "app/inference/gpu/gpu_enumeration.h"

#include <algorithm>
#include <array>

#include "kivo-base/log.h"
#include "platform/drm_cards.h"

namespace kivo::app {

namespace {

constexpr std::string_view kLogTarget = "app.gpu_enumerate";

// Compared only for equality with the number stored in the driver version cache, so a bump makes
// the next read of that cache query again.
std::atomic<std::uint64_t> g_gpu_environment_generation{0};

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Only the name has been folded to lower case, so the needles must be written in lower case to
// match.
bool contains_any(std::string_view lower_name, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return lower_name.find(needle) != std::string_view::npos; });
}

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

DxgiAdapter to_adapter(const platform::DrmCard& card, const GpuSources& sources,
                       std::span<const DriverVersionEntry> versions) {
  DxgiAdapter adapter;
  adapter.device_id = static_cast<std::int32_t>(card.index);
  if (card.pci) {
    adapter.name = sources.device_name(card.pci->vendor_id, card.pci->device_id);
    adapter.vendor_id = card.pci->vendor_id;
    adapter.pci_device_id = card.pci->device_id;
    const platform::PciAddress& at = card.pci->address;
    // Packs the PCI address into the low half: three bits for the function, five for the device,
    // the bus above them. Bus 3, device 2, function 1 gives 0x311. The domain fills the high half.
    adapter.adapter_luid = adapter_luid_text(at.domain, at.bus << 8 | at.device << 3 | at.function);
  } else {
    // A card that is not on PCI has no ids to look up, so it goes by its driver name or, failing
    // that, by "card" and its index. It is marked as software below whatever its name.
    adapter.name = card.driver.value_or("card" + std::to_string(card.index));
    adapter.adapter_luid = adapter_luid_text(0, 0);
  }
  // Shifting by 20 rounds down to whole MiB.
  adapter.vram_mb = card.vram_bytes >> 20;
  if (card.driver) adapter.driver_version = find_driver_version(versions, *card.driver);
  adapter.is_software = !card.pci || is_software_adapter_name(adapter.name);
  adapter.is_virtual = is_virtual_adapter_name(adapter.name);
  return adapter;
}

}  // namespace

std::uint64_t gpu_environment_generation() { return g_gpu_environment_generation.load(std::memory_order_acquire); }

void bump_gpu_environment_generation() { g_gpu_environment_generation.fetch_add(1, std::memory_order_acq_rel); }

// The lock is held during the query, so callers arriving together wait for one query and share its
// result. The entries are returned as a copy.
std::vector<DriverVersionEntry> GpuDriverVersionCache::entries() {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now_monotonic();
  const bool valid = stored_ && stored_->generation == gpu_environment_generation() &&
                     (now < stored_->stored_at || now - stored_->stored_at < kDriverVersionCacheLifetime);
  if (!valid) {
    // The generation is read before the query runs. A bump during the query then leaves the older
    // number stored, and the next call queries again.
    const std::uint64_t generation = gpu_environment_generation();
    stored_ = Stored{query_(), clock_.now_monotonic(), generation};
  }
  return stored_->entries;
}

std::optional<std::string> find_driver_version(std::span<const DriverVersionEntry> entries, std::string_view name) {
  for (const DriverVersionEntry& entry : entries) {
    if (equal_ascii_folded(entry.name, name)) return entry.version;
  }
  return std::nullopt;
}

// Entries are keyed by driver, not by card. Two cards with the same driver add two entries, of
// which the lookup takes the first; a driver without a module version adds none.
std::vector<DriverVersionEntry> query_gpu_driver_versions(const std::filesystem::path& sysfs_root) {
  std::vector<DriverVersionEntry> entries;
  for (const platform::DrmCard& card : platform::read_drm_cards(sysfs_root).cards) {
    if (!card.driver) continue;
    if (auto version = platform::kernel_module_version(sysfs_root, *card.driver)) {
      entries.push_back({*card.driver, std::move(*version)});
    }
  }
  return entries;
}

GpuSources system_gpu_sources() {
  // Built once, on first use, and kept until the program ends, so the pointer handed out in
  // GpuSources stays valid.
  static GpuDriverVersionCache cache(base::real_clock(), [] { return query_gpu_driver_versions("/sys"); });
  return GpuSources{"/sys", platform::pci_device_name, &cache};
}

std::vector<DxgiAdapter> enumerate_gpu_adapters() { return enumerate_gpu_adapters(system_gpu_sources()); }

std::vector<DxgiAdapter> enumerate_gpu_adapters(const GpuSources& sources) {
  const auto log = base::logger(kLogTarget);
  const platform::DrmCardList list = platform::read_drm_cards(sources.sysfs_root);
  if (list.failure) log->debug("DRM cards unavailable: {}", *list.failure);
  std::vector<DriverVersionEntry> versions;
  if (!list.cards.empty() && sources.driver_versions != nullptr) versions = sources.driver_versions->entries();
  std::vector<DxgiAdapter> adapters;
  auto skipped = list.skipped.begin();
  for (const platform::DrmCard& card : list.cards) {
    // Merges the two lists so that the log follows card order: with cards 0 and 2 read and 1
    // skipped, the warning for 1 comes between them. This relies on both lists being sorted by
    // index.
    for (; skipped != list.skipped.end() && skipped->index < card.index; ++skipped) {
      log->warn("Failed to get adapter desc at index {}: {}", skipped->index, skipped->reason);
    }
    DxgiAdapter adapter = to_adapter(card, sources, versions);
    log->info("DRM adapter {}: \"{}\" VRAM={}MB LUID={} driver={} software={} virtual={}", adapter.device_id,
              adapter.name, adapter.vram_mb, adapter.adapter_luid, adapter.driver_version.value_or("none"),
              adapter.is_software, adapter.is_virtual);
    adapters.push_back(std::move(adapter));
  }
  // Logs the skipped cards whose index lies above the last card read, or all of them when none was
  // read.
  for (; skipped != list.skipped.end(); ++skipped) {
    log->warn("Failed to get adapter desc at index {}: {}", skipped->index, skipped->reason);
  }
  log->info("DRM enumeration found {} adapters", adapters.size());
  return adapters;
}

bool is_virtual_adapter_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kMarks{"virtual", "parsec", "sunshine", "remote",
                                                          "rdp",     "citrix", "anydesk",  "teamviewer"};
  return contains_any(lower_ascii(name), kMarks);
}

bool is_software_adapter_name(std::string_view name) {
  static constexpr std::array<std::string_view, 2> kMarks{"microsoft basic", "basic render"};
  return contains_any(lower_ascii(name), kMarks);
}

// The list must not be empty, because the fallback reads its first element.
DiscreteAdapterPick pick_discrete_adapter(std::span<const DxgiAdapter> adapters) {
  const auto log = base::logger(kLogTarget);
  const DxgiAdapter* best = nullptr;
  for (const DxgiAdapter& adapter : adapters) {
    if (adapter.is_software || adapter.is_virtual) continue;
    // On equal memory the later adapter wins: with 8192 MiB on both 0 and 1, the pick is 1.
    if (best == nullptr || adapter.vram_mb >= best->vram_mb) best = &adapter;
  }
  if (best != nullptr) {
    log->info("Auto-selected GPU: \"{}\" (device_id={}, VRAM={}MB)", best->name, best->device_id, best->vram_mb);
    return {best->device_id, best->name};
  }
  log->warn("No discrete GPU found via DRM, falling back to device 0 (\"{}\")", adapters.front().name);
  return {0, adapters.front().name};
}

bool is_integrated_or_virtual_gpu_name(std::string_view name) {
  // Marks are matched as literal substrings, so the Intel names are listed both with and without
  // "(r)".
  static constexpr std::array<std::string_view, 8> kMarks{"microsoft basic", "basic display", "intel(r) uhd",
                                                          "intel(r) hd",     "intel uhd",     "intel hd",
                                                          "virtual",         "remote"};
  return contains_any(lower_ascii(name), kMarks);
}

}  // namespace kivo::app
