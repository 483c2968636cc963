#pragma once
// The "account" section of config.json: the signed-in account's analytics identity and the
// version of that identity's contract. The account token itself is never kept here (it lives in
// the owner-only secret store).
//
// The section is lenient: a member of another type reads as absent, so a damaged section never
// costs the rest of the settings. It is written only when it holds something.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {

struct AccountConfig {
  std::optional<std::string> analytics_subject_id;                 // key "analytics_subject_id"
  std::optional<std::uint32_t> analytics_identity_contract_version;  // key "analytics_identity_contract_version"

  bool empty() const { return !analytics_subject_id && !analytics_identity_contract_version; }
  static std::expected<AccountConfig, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

}  // namespace kivo::app
