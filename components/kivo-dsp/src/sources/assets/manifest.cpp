/*
 * Reads a carrier folder's manifest.json and enters its assets in a carrier registry.
 * read_manifest() loads the text under a size limit, parses it, maps it onto the two records
 * through their RecordTraits tables and checks every asset; register_carrier_manifest() then takes
 * the registry lock and registers them. Checking ends before the lock is taken, so one bad entry
 * means that nothing from the manifest is registered. The carriers' audio is not opened here:
 * path, digest, sections and rate are passed on.
 */
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/log.h"
#include "kivo-dsp/carrier_assets.h"
#include "sources/assets/carrier_file.h"
#include "sources/assets/process_registry.h"
#include "sources/source_id.h"

namespace kivo::dsp {
namespace {

constexpr std::string_view kManifestSchema = "kivo.carriers.v1";
constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
constexpr std::size_t kMaxManifestSections = 64;

struct ManifestAsset {
  std::string id;
  std::string file;
  std::string sha256;
  std::uint32_t sample_rate = 0;
  std::vector<CarrierSection> sections;
};

struct CarrierManifest {
  std::string schema;
  std::vector<ManifestAsset> assets;
};

// A section is a JSON array of exactly two unsigned 64-bit integers.
std::expected<CarrierSection, std::string> read_section(const base::json::Value& value) {
  constexpr std::string_view kExpected = "an array of length 2";
  if (!value.is_array()) return std::unexpected(base::json::invalid_type(value, kExpected));
  if (value.size() < 2) return std::unexpected(base::json::invalid_length(value.size(), kExpected));
  auto start = base::json::read_value<std::uint64_t>(value[0]);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = base::json::read_value<std::uint64_t>(value[1]);
  if (!end) return std::unexpected(std::move(end.error()));
  // The check for surplus elements comes last, so [1, "x", 3] reports its bad second element and
  // [1, 2, 3] the trailing characters.
  if (value.size() > 2) return std::unexpected(std::string("trailing characters"));
  return CarrierSection{*start, *end};
}

// Maps the "sections" key by hand, with each element in the two-number array form that
// read_section() takes.
base::json::Field<ManifestAsset> sections_field() {
  auto read = [](const base::json::Value& value, ManifestAsset& asset) -> std::expected<void, std::string> {
    if (!value.is_array()) return std::unexpected(base::json::invalid_type(value, "a sequence"));
    // Sections collect in a local vector and move into the asset after the last one is read, so a
    // failed element leaves asset.sections as it was.
    std::vector<CarrierSection> sections;
    sections.reserve(value.size());
    for (const auto& element : value) {
      auto section = read_section(element);
      if (!section) return std::unexpected(std::move(section.error()));
      sections.push_back(*section);
    }
    asset.sections = std::move(sections);
    return {};
  };
  auto write = [](const ManifestAsset& asset, base::json::Value& out) {
    auto& list = out["sections"] = base::json::Value::array();
    for (const auto& [start, end] : asset.sections) list.push_back({start, end});
    return true;
  };
  return base::json::Field<ManifestAsset>{"sections", {}, std::move(read), {}, std::move(write)};
}

}  // namespace
}  // namespace kivo::dsp

// The namespaces above are closed because a specialisation of RecordTraits has to stand in a
// namespace that encloses kivo::base::json. It must also come before read_manifest(), whose
// read_record() call uses it.
template <>
struct kivo::base::json::RecordTraits<kivo::dsp::ManifestAsset> {
  static constexpr std::string_view kName = "ManifestAsset";
  static const FieldTable<kivo::dsp::ManifestAsset>& fields() {
    using kivo::dsp::ManifestAsset;
    static const FieldTable<ManifestAsset> table{
        field("id", &ManifestAsset::id),
        field("file", &ManifestAsset::file),
        field("sha256", &ManifestAsset::sha256),
        field("sample_rate", &ManifestAsset::sample_rate),
        kivo::dsp::sections_field(),
    };
    return table;
  }
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::CarrierManifest> {
  static constexpr std::string_view kName = "CarrierManifest";
  static const FieldTable<kivo::dsp::CarrierManifest>& fields() {
    using kivo::dsp::CarrierManifest;
    static const FieldTable<CarrierManifest> table{
        field("schema", &CarrierManifest::schema),
        field("assets", &CarrierManifest::assets),
    };
    return table;
  }
};

namespace kivo::dsp {
namespace {

// Rejects both slashes, and ".." anywhere in the name: "sub/a.wav" and "a..wav" fail, "a.wav"
// passes. The name is later joined to the carrier folder, so a separator would lead away from that
// one level.
bool is_plain_name(std::string_view file) {
  return file.find('/') == std::string_view::npos && file.find('\\') == std::string_view::npos &&
         file.find("..") == std::string_view::npos;
}

// Both letter cases pass here; lower_case() brings the digest to one form at registration.
bool is_sha256_hex(std::string_view digest) {
  return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string lower_case(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The manifest read and checked; none when the root has no manifest file.
base::Result<std::optional<CarrierManifest>> read_manifest(const std::filesystem::path& path) {
  std::error_code error;
  // A missing file or a directory of that name means no manifest, not an error. The error_code
  // overload of exists() returns false when the lookup itself fails, so that case also ends here.
  if (!std::filesystem::exists(path, error) || std::filesystem::is_directory(path, error)) return std::nullopt;
  auto text = read_carrier_file(path, kMaxManifestBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto where = [&](std::string_view message) { return base::fail(fmt::format("{}: {}", path.string(), message)); };
  auto value = base::json::parse(*text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!value) return where(value.error().text());
  auto manifest = base::json::read_record<CarrierManifest>(*value);
  if (!manifest) return where(manifest.error());

  if (manifest->schema != kManifestSchema) {
    return base::fail(fmt::format("{}: unsupported carrier manifest schema '{}'", path.string(), manifest->schema));
  }
  // The first bad asset ends the check. The id is tested first because the later messages quote
  // it.
  for (const auto& asset : manifest->assets) {
    if (!is_source_asset_id(asset.id)) return base::fail(fmt::format("invalid carrier id '{}'", asset.id));
    if (!is_plain_name(asset.file)) return base::fail(fmt::format("carrier '{}': file must be a plain name", asset.id));
    if (!is_sha256_hex(asset.sha256)) return base::fail(fmt::format("carrier '{}': invalid sha256", asset.id));
    // Both ends are allowed: 1 and 64 sections pass, 0 and 65 fail.
    if (asset.sections.empty() || asset.sections.size() > kMaxManifestSections) {
      return base::fail(fmt::format("carrier '{}': 1 to {} sections", asset.id, kMaxManifestSections));
    }
  }
  return std::optional<CarrierManifest>(std::move(*manifest));
}

}  // namespace

base::Result<std::size_t> register_carrier_manifest(GuardedCarrierRegistry& guarded, const std::filesystem::path& root) {
  const auto log = base::logger("dsp.assets");
  const std::filesystem::path folder = root / "assets" / "carriers";
  const std::filesystem::path path = folder / "manifest.json";
  auto manifest = read_manifest(path);
  if (!manifest) {
    log->warn("voice carriers unavailable: {}", manifest.error().message);
    return std::unexpected(std::move(manifest.error()));
  }
  // Two layers: the Result is known to hold a value here, and an empty optional inside it means no
  // manifest, reported as 0 without an error.
  if (!*manifest) return 0;
  const auto& assets = (*manifest)->assets;
  {
    // The handle lives for this inner block, so it is gone before the log call below.
    const auto registry = lock_carrier_registry(guarded);
    for (const auto& asset : assets) {
      registry->register_carrier(asset.id, CarrierRegistration{folder / asset.file, lower_case(asset.sha256),
                                                               asset.sections, asset.sample_rate});
    }
  }
  log->info("registered {} voice carriers from {}", assets.size(), folder.string());
  return assets.size();
}

base::Result<std::size_t> register_carrier_manifest(const std::filesystem::path& root) {
  return register_carrier_manifest(process_carrier_registry(), root);
}

}  // namespace kivo::dsp
