#pragma once
// Carrier recordings: short mono WAV files that sources play as raw material, registered by id from
// a preset library's carrier manifest and decoded on demand.
//
//   auto asset = kivo::dsp::load_carrier_asset("breath-loop", 44100);
//   if (!asset) return fail(asset.error().message);  // "carrier 'breath-loop' is not registered"
//   play((*asset)->samples, (*asset)->sections);
//
// One registry per process, created empty on first use, guarded by one poisonable mutex that is
// held for a whole load (file read, digest, decoding and resampling), so concurrent requests are
// served one after another and the second request for an (id, rate) finds the first one's result.
// A holder that failed does not make the registry unusable: later callers take the mutex and use
// the maps as they are. Loading blocks on file I/O and belongs on control threads, never on the
// audio thread. Returned assets are immutable and readable from any thread without locking.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/carrier_sections.h"

namespace kivo::dsp {

// Requested rates outside this range are refused with "unsupported rate <rate>".
inline constexpr std::uint32_t kMinCarrierRate = 8000;
inline constexpr std::uint32_t kMaxCarrierRate = 192000;
// Most samples a carrier may hold: 60 s at 48000 Hz.
inline constexpr std::uint64_t kMaxCarrierSamples = 2880000;
// Largest carrier file read: 2,880,000 samples of at most 4 bytes and their header chunks fit.
inline constexpr std::uint64_t kMaxCarrierFileBytes = 16u << 20;

struct CarrierRegistration {
  std::filesystem::path path;           // the carrier folder joined with the manifest's plain name
  std::string sha256;                   // 64 lower-case hexadecimal digits
  std::vector<CarrierSection> sections; // manifest order, 1 to 64 entries
  std::uint32_t rate = 0;               // Hz; the file must have exactly this rate
};

// A decoded carrier; never changed once built. Samples are mono, nominally within -1..1, and held
// without spare capacity; every section lies inside them and is non-empty.
struct CarrierAsset {
  std::string id;
  std::vector<float> samples;
  std::vector<CarrierSection> sections;
  std::string sha256;  // digest of the WAV file (a resampled copy keeps its source's digest)
  std::uint32_t rate = 0;
};

struct CarrierCacheKeyHash {
  std::size_t operator()(const std::pair<std::string, std::uint32_t>& key) const noexcept;
};

struct CarrierRegistry {
  std::unordered_map<std::string, CarrierRegistration> registrations;
  // Every asset decoded or resampled so far, by (id, rate). Entries leave only when their id is
  // registered again.
  std::unordered_map<std::pair<std::string, std::uint32_t>, std::shared_ptr<const CarrierAsset>,
                     CarrierCacheKeyHash>
      decoded;

  // Drops every decoded entry of `id`, whatever its rate, then registers it, replacing an earlier
  // registration. Assets handed out before stay alive with their holders.
  void register_carrier(const std::string& id, CarrierRegistration registration);
};

using GuardedCarrierRegistry = base::PoisonMutex<CarrierRegistry>;

// The process-wide registry's guard, taken also when an earlier holder failed; the mutex is
// released when the guard is dropped. Blocks while another thread holds it.
GuardedCarrierRegistry::Guard lock_carrier_registry();
// The same for a registry the caller owns (tests build their own).
GuardedCarrierRegistry::Guard lock_carrier_registry(GuardedCarrierRegistry& registry);

// The carrier `id` at `rate` Hz (the returned asset's rate), decoded and verified against its
// registration, and resampled once per (id, rate) when the file has another rate. Failures, in the
// order the checks run (the error's message):
//   "unsupported rate <rate>"                         rate outside 8000..192000 (registry untouched)
//   "carrier '<id>' is not registered"
//   "<path>: <system text>"                          the file cannot be read
//   "<path>: file is too large (<n> bytes; maximum 16777216)"
//   "carrier '<id>': file hash <computed> does not match the manifest"
//   "carrier '<id>': <WAV decoder text>"             structure, format and sample decoding
//   "carrier '<id>': mono required"
//   "carrier '<id>': file rate <rate> differs from the manifest (<registered>)"
//   "carrier '<id>': too long"                       more than 2,880,000 samples
//   the text of validate_carrier_sections
//   "carrier '<id>': non-finite samples"
// A failure stores nothing.
base::Result<std::shared_ptr<const CarrierAsset>> load_carrier_asset(std::string_view id, std::uint32_t rate);
base::Result<std::shared_ptr<const CarrierAsset>> load_carrier_asset(GuardedCarrierRegistry& registry,
                                                                    std::string_view id, std::uint32_t rate);

// Registers the carriers of a preset library root's manifest, `<root>/assets/carriers/manifest.json`,
// all at once under the registry's lock, and logs through the "dsp.assets" logger either
// "registered <n> voice carriers from <carrier folder>" or "voice carriers unavailable: <message>".
// Without a manifest (or with a folder of that name) nothing happens and 0 is returned. A failing
// manifest registers nothing and leaves earlier registrations usable. The recordings are not opened.
// The manifest (at most 1 MiB) is a JSON object {"schema": "kivo.carriers.v1", "assets": [...]}
// whose assets are {id, file, sha256, sample_rate, sections: [[start, end], ...]} or the same five
// values as a positional array; unknown keys are ignored, repeated keys refused. Failure messages:
//   "<manifest path>: <read or JSON reader message>"
//   "<manifest path>: unsupported carrier manifest schema '<schema>'"
//   "invalid carrier id '<id>'"                      1 to 64 of a-z, 0-9, '-'
//   "carrier '<id>': file must be a plain name"      no '/', '\' or ".."
//   "carrier '<id>': invalid sha256"                 64 hexadecimal digits, either case
//   "carrier '<id>': 1 to 64 sections"
base::Result<std::size_t> register_carrier_manifest(const std::filesystem::path& root);
base::Result<std::size_t> register_carrier_manifest(GuardedCarrierRegistry& registry,
                                                    const std::filesystem::path& root);

}  // namespace kivo::dsp
