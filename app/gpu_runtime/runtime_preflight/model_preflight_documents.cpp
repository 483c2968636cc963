/*
 * Turns the model check's request and report into JSON and back, and holds the rules their values
 * must meet. Reading goes through tables that bind each JSON key to a struct member, while writing
 * spells out the keys by hand, so the key order is the order of the calls. A field that is added
 * or renamed therefore has to change in struct, table and writer together. The readers check
 * structure, provider names, status and failure codes; ranges, digest form and pinned identities
 * are left to the validate functions, which the readers do not call.
 */
#include "app/gpu_runtime/runtime_preflight/model_preflight_documents.h"

#include <algorithm>

#include "app/inference/runtime_package/runtime_device_selection_json.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::base::json {

// Gives each specialisation below the same strict options, under which a key with no entry in its
// table is an error, and the alias R for its struct. The final semicolon is left to the place of
// use.
#define KIVO_STRICT_RECORD(Type, Name) \
  static constexpr std::string_view kName = Name; \
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false}; \
  using R = kivo::app::Type

template <>
struct RecordTraits<kivo::app::RuntimeModelAssetIdentity> {
  KIVO_STRICT_RECORD(RuntimeModelAssetIdentity, "RuntimeModelAssetIdentity");
  // The table is a function-local static: built on the first call, by one thread only, and shared
  // afterwards. The other records do the same.
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("id", &R::id), field("sizeBytes", &R::size_bytes), field("sha256", &R::sha256)};
    return table;
  }
};

template <>
struct RecordTraits<kivo::app::RuntimeRvcModelContract> {
  KIVO_STRICT_RECORD(RuntimeRvcModelContract, "RuntimeRvcModelContract");
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("sampleRate", &R::sample_rate),   field("isHalf", &R::is_half),
                                     field("embChannels", &R::emb_channels), field("requiresF0", &R::requires_f0),
                                     field("rvcVersion", &R::rvc_version),   field("inputStyle", &R::input_style),
                                     field("inputCount", &R::input_count),   field("outputCount", &R::output_count)};
    return table;
  }
};

template <>
struct RecordTraits<kivo::app::RuntimeModelPreflightAssets> {
  KIVO_STRICT_RECORD(RuntimeModelPreflightAssets, "RuntimeModelPreflightAssets");
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("pitch", &R::pitch), field("embedder", &R::embedder), field("rvc", &R::rvc)};
    return table;
  }
};

// Same keys as the assets, but here each holds an execution provider's name as a string, which
// read_model_strict checks after the record is read.
template <>
struct RecordTraits<kivo::app::RuntimeModelPreflightRecipe> {
  KIVO_STRICT_RECORD(RuntimeModelPreflightRecipe, "RuntimeModelPreflightRecipe");
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("pitch", &R::pitch), field("embedder", &R::embedder), field("rvc", &R::rvc)};
    return table;
  }
};

template <>
struct RecordTraits<kivo::app::RuntimeModelPreflightRequest> {
  KIVO_STRICT_RECORD(RuntimeModelPreflightRequest, "RuntimeModelPreflightRequest");
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("schemaVersion", &R::schema_version), field("nonce", &R::nonce),
                                     field("packageVersion", &R::package_version),
                                     field("manifestSha256", &R::manifest_sha256),
                                     field("deviceSelection", &R::device_selection), field("assets", &R::assets),
                                     field("rvcContract", &R::rvc_contract), field("recipe", &R::recipe)};
    return table;
  }
};

// The request's eight keys followed by five of the report's own. Since unknown keys are refused, a
// full report cannot be read as a request.
template <>
struct RecordTraits<kivo::app::RuntimeModelPreflightReport> {
  KIVO_STRICT_RECORD(RuntimeModelPreflightReport, "RuntimeModelPreflightReport");
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("schemaVersion", &R::schema_version),
                                     field("nonce", &R::nonce),
                                     field("packageVersion", &R::package_version),
                                     field("manifestSha256", &R::manifest_sha256),
                                     field("deviceSelection", &R::device_selection),
                                     field("assets", &R::assets),
                                     field("rvcContract", &R::rvc_contract),
                                     field("recipe", &R::recipe),
                                     field("status", &R::status),
                                     field("targetSampleRate", &R::target_sample_rate),
                                     field("passesCompleted", &R::passes_completed),
                                     field("outputSamples", &R::output_samples),
                                     field("failureCode", &R::failure_code)};
    return table;
  }
};

#undef KIVO_STRICT_RECORD

}  // namespace kivo::base::json

namespace kivo::app {
namespace {

namespace json = base::json;

// True for empty text too, so callers test for 64 characters as well.
bool is_model_hex_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_recipe_provider_name(std::string_view name) { return name == "cpu" || name == "cuda"; }

void write_model_asset_identity(json::TextWriter& out, std::string_view key, const RuntimeModelAssetIdentity& identity) {
  out.key(key);
  out.begin_object();
  out.key("id");
  out.string(identity.id);
  out.key("sizeBytes");
  out.unsigned_integer(identity.size_bytes);
  out.key("sha256");
  out.string(identity.sha256);
  out.end_object();
}

// The eight keys both documents begin with.
template <class Document>
void write_model_request_part(json::TextWriter& out, const Document& d) {
  // The caller has opened the outer object and closes it afterwards, which lets the report add its
  // own keys behind these. Names and nesting have to agree with the field tables above, or the
  // strict reader refuses the text.
  out.key("schemaVersion");
  out.unsigned_integer(d.schema_version);
  out.key("nonce");
  out.string(d.nonce);
  out.key("packageVersion");
  out.string(d.package_version);
  out.key("manifestSha256");
  out.string(d.manifest_sha256);
  out.key("deviceSelection");
  out.begin_object();
  out.key("adapterLuid");
  out.string(d.device_selection.adapter_luid);
  out.key("directmlDeviceId");
  out.unsigned_integer(d.device_selection.directml_device_id);
  out.key("cudaDeviceId");
  out.unsigned_integer(d.device_selection.cuda_device_id);
  out.end_object();
  out.key("assets");
  out.begin_object();
  write_model_asset_identity(out, "pitch", d.assets.pitch);
  write_model_asset_identity(out, "embedder", d.assets.embedder);
  write_model_asset_identity(out, "rvc", d.assets.rvc);
  out.end_object();
  const auto& c = d.rvc_contract;
  out.key("rvcContract");
  out.begin_object();
  out.key("sampleRate");
  out.unsigned_integer(c.sample_rate);
  out.key("isHalf");
  out.boolean(c.is_half);
  out.key("embChannels");
  out.unsigned_integer(c.emb_channels);
  out.key("requiresF0");
  out.boolean(c.requires_f0);
  out.key("rvcVersion");
  out.string(c.rvc_version);
  out.key("inputStyle");
  out.string(c.input_style);
  out.key("inputCount");
  out.unsigned_integer(c.input_count);
  out.key("outputCount");
  out.unsigned_integer(c.output_count);
  out.end_object();
  out.key("recipe");
  out.begin_object();
  out.key("pitch");
  out.string(d.recipe.pitch);
  out.key("embedder");
  out.string(d.recipe.embedder);
  out.key("rvc");
  out.string(d.recipe.rvc);
  out.end_object();
}

template <class R>
std::expected<R, std::string> read_model_strict(std::string_view text) {
  // Three gates in order: JSON syntax with no key given twice, then the field table of R, then the
  // provider names. R must have a recipe member, as both documents do.
  auto value = json::parse(text, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!value) return std::unexpected(value.error().text());
  auto record = json::read_record<R>(*value);
  if (!record) return record;
  // The field table accepts any string here, so a name such as "gpu" gets this far and is refused
  // now, in requests and reports alike.
  const auto& recipe = record->recipe;
  if (!is_recipe_provider_name(recipe.pitch) || !is_recipe_provider_name(recipe.embedder) || !is_recipe_provider_name(recipe.rvc)) {
    return std::unexpected("recipe names an unknown execution provider");
  }
  return record;
}

}  // namespace

// The id serves as a folder name under voices. Letters, digits, underscore and hyphen leave no way
// to write a separator or "..", so it stays a single path component; the limit of 128 counts
// bytes.
bool is_preflight_voice_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The input count depends on requires_f0. A contract with rate 40000, 768 channels, requires_f0
// true, 5 inputs and 1 output passes; with requires_f0 false the same one needs 3 inputs. Version
// and input style are not looked at here; from_voice checks them when a candidate is made.
bool is_acceptable_rvc_contract(const RuntimeRvcModelContract& c) {
  const bool rate = c.sample_rate == 16000 || c.sample_rate == 32000 || c.sample_rate == 40000 || c.sample_rate == 48000;
  return rate && (c.emb_channels == 256 || c.emb_channels == 768) && c.input_count == (c.requires_f0 ? 5u : 3u) &&
         (c.output_count == 1 || c.output_count == 2);
}

bool RuntimeModelPreflightAssets::validate(const RuntimeModelPreflightAssets& assets,
                                          const RuntimeRvcModelContract& contract) {
  const auto& pins = pinned_model_identities();
  // The two shared models have one accepted identity each, while the guide voice's model differs
  // from voice to voice and can be held only to an id rule, a size range and the form of a digest.
  if (assets.pitch != pins.pitch || assets.embedder != pins.embedder) return false;
  if (!is_preflight_voice_id(assets.rvc.id)) return false;
  if (assets.rvc.size_bytes < 1 || assets.rvc.size_bytes > kMaxGuideVoiceModelBytes) return false;
  if (assets.rvc.sha256.size() != 64 || !is_model_hex_text(assets.rvc.sha256)) return false;
  return is_acceptable_rvc_contract(contract);
}

// The last term compares with a default-built recipe, so one fixed choice of providers is
// accepted, though the reader lets cpu or cuda stand in each place. The assets are judged together
// with the contract from the same request.
bool RuntimeModelPreflightRequest::validate(const RuntimeModelPreflightRequest& r) {
  return r.schema_version == 2 && is_runtime_uuid_text(r.nonce) && !r.package_version.empty() &&
         r.package_version.size() <= 128 && r.manifest_sha256.size() == 64 && is_model_hex_text(r.manifest_sha256) &&
         RuntimeDeviceSelection::validate(r.device_selection).has_value() &&
         RuntimeModelPreflightAssets::validate(r.assets, r.rvc_contract) && r.recipe == RuntimeModelPreflightRecipe{};
}

std::string write_model_preflight_request(const RuntimeModelPreflightRequest& request) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  write_model_request_part(out, request);
  out.end_object();
  return out.take();
}

std::string write_model_preflight_report(const RuntimeModelPreflightReport& report) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  write_model_request_part(out, report);
  out.key("status");
  out.string(report.status);
  out.key("targetSampleRate");
  // An absent value is written as null and its key kept, so a report has the same keys whether the
  // check passed or failed. The failure code below is handled alike.
  if (report.target_sample_rate) {
    out.unsigned_integer(*report.target_sample_rate);
  } else {
    out.null();
  }
  out.key("passesCompleted");
  out.unsigned_integer(report.passes_completed);
  out.key("outputSamples");
  out.unsigned_integer(report.output_samples);
  out.key("failureCode");
  if (report.failure_code) {
    out.string(*report.failure_code);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::expected<RuntimeModelPreflightRequest, std::string> read_model_preflight_request(std::string_view text) {
  return read_model_strict<RuntimeModelPreflightRequest>(text);
}

// Adds the closed sets of statuses and failure codes to the strict reading. How the two fit
// together is not checked here: a rejected report without a code is read successfully, so the
// caller has to judge the combination.
std::expected<RuntimeModelPreflightReport, std::string> read_model_preflight_report(std::string_view text) {
  auto report = read_model_strict<RuntimeModelPreflightReport>(text);
  if (!report) return report;
  if (report->status != "model_ready" && report->status != "rejected") {
    return std::unexpected("unknown model preflight status `" + report->status + "`");
  }
  if (report->failure_code &&
      std::ranges::find(kModelReportFailureCodes, *report->failure_code) == std::end(kModelReportFailureCodes)) {
    return std::unexpected("unknown model preflight failure code `" + *report->failure_code + "`");
  }
  return report;
}

}  // namespace kivo::app
