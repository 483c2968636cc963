#pragma once
// The expectation every effect's parameter table test states: settings are applied and read back,
// or refused with the reader's exact message while the effect keeps what it had.

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-dsp/effect.h"

namespace kivo::dsp::testing {

// `input` applied to `effect`: with an empty `want_error` it is accepted (and, when given, the
// effect then reads back `want_params`); otherwise it is refused with exactly `want_error` and
// the effect's parameters are unchanged.
inline void expect_set_params(Effect& effect, const base::json::Value& input, std::string_view want_error,
                              const std::optional<base::json::Value>& want_params = std::nullopt) {
  const base::json::Value before = effect.params();
  const auto result = effect.set_params(input);
  if (want_error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    if (want_params) {
      EXPECT_EQ(effect.params(), *want_params);
    }
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), want_error);
    EXPECT_EQ(effect.params(), before);
  }
}

}  // namespace kivo::dsp::testing
