#pragma once
// The two documents of a model check: the request the parent writes (identity, the three model
// files, the voice model's facts and the provider of each model) and the report the child writes.
//
//   std::string text = write_model_preflight_request(request);   // compact, no line feed
//   auto report = read_model_preflight_report(bytes);           // strict
//   if (report && RuntimeModelPreflightRequest::validate(request)) ...
//
// Writing is compact JSON in the declared key order. Reading is strict at every level: keys not
// declared, repeated or missing keys, wrong types (a negative or fractional number in an unsigned
// field included), enumerated strings in other letter case and trailing text are refused; only
// `targetSampleRate` and `failureCode` may be left out (they read as null). Pure functions, any
// thread; pinned_model_identities is built once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/inference/runtime_package/runtime_selection_state.h"

namespace kivo::app {

struct RuntimeModelAssetIdentity {
  std::string id;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  friend bool operator==(const RuntimeModelAssetIdentity&, const RuntimeModelAssetIdentity&) = default;
};

struct RuntimeRvcModelContract {
  std::uint32_t sample_rate = 0;
  bool is_half = false;
  std::uint32_t emb_channels = 0;
  bool requires_f0 = false;
  std::string rvc_version;
  std::string input_style;
  std::uint64_t input_count = 0;
  std::uint64_t output_count = 0;
  friend bool operator==(const RuntimeRvcModelContract&, const RuntimeRvcModelContract&) = default;
};

struct RuntimeModelPreflightAssets {
  RuntimeModelAssetIdentity pitch;
  RuntimeModelAssetIdentity embedder;
  RuntimeModelAssetIdentity rvc;

  // The pinned pitch and content-encoder identities, a voice id by the rule below, a voice model of
  // 1 byte to 1 GiB with a 64-digit digest (either case), and a contract of 16/32/40/48 kHz, 256 or
  // 768 channels, 3 inputs (5 with pitch) and 1 or 2 outputs.
  static bool validate(const RuntimeModelPreflightAssets& assets, const RuntimeRvcModelContract& contract);
  friend bool operator==(const RuntimeModelPreflightAssets&, const RuntimeModelPreflightAssets&) = default;
};

// Each "cpu" or "cuda"; the only recipe issued and accepted is pitch and voice on CUDA, the
// content encoder on the CPU.
struct RuntimeModelPreflightRecipe {
  std::string pitch = "cuda";
  std::string embedder = "cpu";
  std::string rvc = "cuda";
  friend bool operator==(const RuntimeModelPreflightRecipe&, const RuntimeModelPreflightRecipe&) = default;
};

struct RuntimeModelPreflightRequest {
  std::uint32_t schema_version = 2;
  std::string nonce;
  std::string package_version;
  std::string manifest_sha256;
  RuntimeDeviceSelection device_selection;
  RuntimeModelPreflightAssets assets;
  RuntimeRvcModelContract rvc_contract;
  RuntimeModelPreflightRecipe recipe;

  static bool validate(const RuntimeModelPreflightRequest& request);
  friend bool operator==(const RuntimeModelPreflightRequest&, const RuntimeModelPreflightRequest&) = default;
};

struct RuntimeModelPreflightReport {
  std::uint32_t schema_version = 2;
  std::string nonce;
  std::string package_version;
  std::string manifest_sha256;
  RuntimeDeviceSelection device_selection;
  RuntimeModelPreflightAssets assets;
  RuntimeRvcModelContract rvc_contract;
  RuntimeModelPreflightRecipe recipe;
  std::string status;  // "model_ready" or "rejected"
  std::optional<std::uint32_t> target_sample_rate;
  std::uint32_t passes_completed = 0;
  std::uint64_t output_samples = 0;
  std::optional<std::string> failure_code;
  friend bool operator==(const RuntimeModelPreflightReport&, const RuntimeModelPreflightReport&) = default;
};

// The report's failure codes in their fixed order (the index is the failure kind of the run).
inline constexpr std::string_view kModelReportFailureCodes[] = {
    "PACKAGE_REJECTED",   "MODEL_ASSETS_UNAVAILABLE", "MODEL_ASSETS_REJECTED",    "SECURE_LOAD_FAILED",
    "ORT_INITIALIZATION_FAILED", "MODEL_CONTRACT_REJECTED", "PIPELINE_CREATION_FAILED", "WARMUP_FAILED"};

inline constexpr std::uint64_t kMaxGuideVoiceModelBytes = 1'073'741'824;

// 1 to 128 bytes of ASCII letters, digits, '_' and '-'.
bool is_preflight_voice_id(std::string_view id);
// The contract rules on their own (sample rate, channels, input and output counts).
bool is_acceptable_rvc_contract(const RuntimeRvcModelContract& contract);

std::string write_model_preflight_request(const RuntimeModelPreflightRequest& request);
std::string write_model_preflight_report(const RuntimeModelPreflightReport& report);
std::expected<RuntimeModelPreflightRequest, std::string> read_model_preflight_request(std::string_view text);
std::expected<RuntimeModelPreflightReport, std::string> read_model_preflight_report(std::string_view text);

// The pitch tracker ("rmvpe-20231006") and the content encoder ("contentvec-f") as the model
// download table pins them: that table's sizes and this build's digests. A unit of its own, so
// that test programs link the fixture models' identities in its place.
struct PinnedModelIdentities {
  RuntimeModelAssetIdentity pitch;
  RuntimeModelAssetIdentity embedder;
};
const PinnedModelIdentities& pinned_model_identities();

}  // namespace kivo::app
