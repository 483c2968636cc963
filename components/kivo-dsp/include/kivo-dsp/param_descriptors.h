#pragma once
// Between parameter objects written by people (preset documents, the lab, the front end) and the
// effects that must accept them: the table of live-changeable parameters by type id, the
// normalisation of a parameter object through an effect, and number coercion that keeps a
// parameter's numeric kind.
//
//   auto effect = normalize_effect_params("delay", create_effect("delay"), params);
//   if (!effect) return std::unexpected(effect.error());  // "unknown parameter 'mixx' for effect 'delay'"
//
// Pure functions (normalisation mutates only the effect it is given); any thread, off the audio
// thread since they allocate.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kivo-base/json.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/preset_error.h"

namespace kivo::dsp {

// The parameters of `type_id` that can change while audio runs, with their labels, units, ranges
// and steps as the front end shows them; empty for an id without live parameters. Exact,
// case-sensitive match. The list is static.
std::span<const ParamDescriptor> effect_param_descriptors(std::string_view type_id) noexcept;

// Checks `params` against `effect` and applies it; `type_id` is used in messages only. Fails with
// kind `InvalidParams` (`Invalid` for the missing schema), dropping the effect, at the first of:
//   params not an object             "parameters for '{type}' must be an object"
//   the effect's params not an object "effect '{type}' has no parameter schema"
//   a key the effect does not have    "unknown parameter '{key}' for effect '{type}'" (key order)
//   `validate_param_value(params, "effect params")`
//   the effect refuses the object     "invalid parameters for effect '{type}': {reason}"
//   `validate_param_value(effect params afterwards, "normalized effect params")`
// Keys left out keep whatever the effect's reader gives them.
std::expected<std::unique_ptr<Effect>, PresetValidationError> normalize_effect_params(
    std::string_view type_id, std::unique_ptr<Effect> effect, const base::json::Value& params);

// `requested` as a JSON number of the kind of `existing`: a non-negative integer stays one (the
// request must be whole and within [0, 2^64)), a negative integer becomes an integer (whole and
// within [-2^63, 2^63), stored unsigned when not negative), a float stays a float. Errors:
// "Parameter must be finite", "Parameter requires a nonnegative integer",
// "Parameter requires an integer", "Parameter is not numeric" (existing not a number).
std::expected<base::json::Value, std::string> coerce_param_number(const base::json::Value& existing,
                                                                   double requested);

}  // namespace kivo::dsp
