/*
 * Loads carriers by id and rate through a cache guarded by a lock. A miss reads the registered
 * file, checks it against its registration, decodes it and stores it at its own rate; any other
 * rate is resampled from that copy and stored as well. Failures are returned and not cached, so a
 * later call tries again.
 */
#include "kivo-dsp/carrier_assets.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "kivo-base/sha256.h"
#include "sources/assets/carrier_file.h"
#include "sources/assets/process_registry.h"
#include "sources/assets/resampler.h"
#include "sources/assets/wav_reader.h"

namespace kivo::dsp {
namespace {

using base::fail;
using AssetResult = base::Result<std::shared_ptr<const CarrierAsset>>;

// Reads, verifies and decodes the registered file at its own rate.
base::Result<CarrierAsset> decode_registered(const std::string& id, const CarrierRegistration& registration) {
  auto bytes = read_carrier_file(registration.path, kMaxCarrierFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  std::string digest = base::sha256_hex(base::sha256(*bytes));
  // Checked before any parsing, so bytes that differ from the registration never reach the WAV
  // reader.
  if (digest != registration.sha256) {
    return fail(fmt::format("carrier '{}': file hash {} does not match the manifest", id, digest));
  }
  auto header = wav::read_header(*bytes);
  if (!header) return fail(fmt::format("carrier '{}': {}", id, header.error()));
  if (header->channels != 1) return fail(fmt::format("carrier '{}': mono required", id));
  if (header->rate != registration.rate) {
    return fail(fmt::format("carrier '{}': file rate {} differs from the manifest ({})", id, header->rate,
                            registration.rate));
  }
  // Tested on the header's count, before decode_samples does the work for an overlong file.
  if (header->sample_count() > kMaxCarrierSamples) return fail(fmt::format("carrier '{}': too long", id));
  auto samples = wav::decode_samples(*bytes, *header);
  if (!samples) return fail(fmt::format("carrier '{}': {}", id, samples.error()));
  // Sections are checked against the number of samples actually decoded, so none can point past
  // the end.
  if (auto ok = validate_carrier_sections(registration.sections, samples->size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  for (float s : *samples) {
    if (!std::isfinite(s)) return fail(fmt::format("carrier '{}': non-finite samples", id));
  }
  return CarrierAsset{id, std::move(*samples), registration.sections, std::move(digest), header->rate};
}

}  // namespace

std::size_t CarrierCacheKeyHash::operator()(const std::pair<std::string, std::uint32_t>& key) const noexcept {
  const std::size_t h = std::hash<std::string>{}(key.first);
  // Mixes the rate into the string hash with shifts, so the same id at two rates normally lands on
  // different hashes.
  return h ^ (std::hash<std::uint32_t>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void CarrierRegistry::register_carrier(const std::string& id, CarrierRegistration registration) {
  // Drops the id at every rate; otherwise the cache would go on serving samples of the former
  // registration. Assets already handed out live on through their shared_ptr.
  std::erase_if(decoded, [&](const auto& entry) { return entry.first.first == id; });
  registrations.insert_or_assign(id, std::move(registration));
}

GuardedCarrierRegistry::Guard lock_carrier_registry(GuardedCarrierRegistry& registry) {
  auto locked = registry.lock();
  // A lock that reports an error still yields its guard, so callers get access either way.
  if (!locked) return std::move(locked.error()).into_guard();
  return std::move(*locked);
}

GuardedCarrierRegistry& process_carrier_registry() {
  // Created on the first call, and the language makes that initialisation happen once even with
  // several threads.
  static GuardedCarrierRegistry registry;
  return registry;
}

GuardedCarrierRegistry::Guard lock_carrier_registry() { return lock_carrier_registry(process_carrier_registry()); }

AssetResult load_carrier_asset(GuardedCarrierRegistry& guarded, std::string_view id_view, std::uint32_t rate) {
  if (rate < kMinCarrierRate || rate > kMaxCarrierRate) return fail(fmt::format("unsupported rate {}", rate));
  // Held to the end of the function, through reading and resampling too. Two threads asking for
  // the same carrier decode it once, and the second finds it in the cache.
  const auto registry = lock_carrier_registry(guarded);
  std::string id(id_view);
  if (auto hit = registry->decoded.find({id, rate}); hit != registry->decoded.end()) return hit->second;

  const auto registration = registry->registrations.find(id);
  if (registration == registry->registrations.end()) {
    return fail(fmt::format("carrier '{}' is not registered", id));
  }
  std::shared_ptr<const CarrierAsset> source;
  // Looks for the copy at the file's own rate before reading the disk. A 44100 Hz file requested
  // at 48000 Hz leaves two entries, and a later request for a third rate only resamples.
  if (auto hit = registry->decoded.find({id, registration->second.rate}); hit != registry->decoded.end()) {
    source = hit->second;
  } else {
    auto decoded = decode_registered(id, registration->second);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    source = std::make_shared<const CarrierAsset>(std::move(*decoded));
    // decode_registered has made sure that this rate equals the registered one, so the lookup
    // above will find the entry next time.
    registry->decoded.emplace(std::pair{id, source->rate}, source);
  }
  if (source->rate == rate) return source;
  auto resampled = std::make_shared<const CarrierAsset>(resample_carrier(*source, rate));
  registry->decoded.emplace(std::pair{id, rate}, resampled);
  return resampled;
}

AssetResult load_carrier_asset(std::string_view id, std::uint32_t rate) {
  // The rate is checked before the process-wide registry is created.
  if (rate < kMinCarrierRate || rate > kMaxCarrierRate) return fail(fmt::format("unsupported rate {}", rate));
  return load_carrier_asset(process_carrier_registry(), id, rate);
}

}  // namespace kivo::dsp
