/*
 * Reads and writes the account section of the settings. Reading starts from an empty config and
 * fills in just the members that have the expected type, so no input here yields the error result.
 */
#include "app/base/config/account_config.h"

#include <limits>

namespace kivo::app {

std::expected<AccountConfig, std::string> AccountConfig::deserialize(const base::json::Value& value) {
  AccountConfig config;
  if (!value.is_object()) return config;
  if (const auto id = value.find("analytics_subject_id"); id != value.end() && id->is_string()) {
    config.analytics_subject_id = id->get<std::string>();
  }
  // The range test comes before the narrowing cast, which would otherwise turn 4294967296 into 0.
  // A larger value counts as absent.
  if (const auto version = value.find("analytics_identity_contract_version");
      version != value.end() && version->is_number_unsigned() &&
      version->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    config.analytics_identity_contract_version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  }
  return config;
}

// Writes both keys even when a value is absent; the null is read back as absent.
void AccountConfig::serialize(base::json::TextWriter& out) const {
  out.begin_object();
  out.key("analytics_identity_contract_version");
  if (analytics_identity_contract_version) {
    out.unsigned_integer(*analytics_identity_contract_version);
  } else {
    out.null();
  }
  out.key("analytics_subject_id");
  if (analytics_subject_id) {
    out.string(*analytics_subject_id);
  } else {
    out.null();
  }
  out.end_object();
}

}  // namespace kivo::app
