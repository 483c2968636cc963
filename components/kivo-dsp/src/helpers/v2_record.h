#pragma once
// The parameter records of the second-generation effects. One table per record names each float
// field's key, member and inclusive range, in record order; the record's member initialisers are
// the defaults a missing key takes. The same table
//   - describes the record to the JSON reader and writer (`ranged_field_table`, for RecordTraits),
//     so an object or an array of the fields in record order is read, unknown keys are ignored and
//     a wrong type is refused with the reader's text naming "struct <Record>";
//   - checks the values in record order, the first failure reported by `ensure_param_in_range`;
//   - applies a live edit of one field whose key the type's live table lists.
//
//   constexpr std::array<RangedField<GainV2Params>, 1> kFields{{{"gain_db", &GainV2Params::gain_db, -24, 24}}};
//   auto params = read_checked_params<GainV2Params>(value, kFields);  // expected<GainV2Params, Error>
//
// Reading and checking allocate (control thread); `set_live_param` never does.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "helpers/live_edit.h"
#include "helpers/param_record.h"
#include "kivo-base/json_record.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/param_range.h"

namespace kivo::dsp {

template <class R>
struct RangedField {
  std::string_view key;
  float R::*member;
  float min;
  float max;
};

template <class R>
base::json::FieldTable<R> ranged_field_table(std::span<const RangedField<R>> fields) {
  const R defaults{};
  base::json::FieldTable<R> table;
  table.reserve(fields.size());
  for (const RangedField<R>& f : fields) table.push_back(base::json::field(f.key, f.member, defaults.*f.member));
  return table;
}

template <class R>
base::Result<void> check_ranges(const R& record, std::span<const RangedField<R>> fields) {
  for (const RangedField<R>& f : fields) {
    if (auto ok = ensure_param_in_range(f.key, record.*f.member, f.min, f.max); !ok) return ok;
  }
  return {};
}

// As `check_ranges`, except that the field `off` also accepts exactly 0 (its "switched off" value).
template <class R>
base::Result<void> check_ranges_allowing_off(const R& record, std::span<const RangedField<R>> fields,
                                             float R::*off) {
  for (const RangedField<R>& f : fields) {
    if (f.member == off && record.*f.member == 0.0f) continue;
    if (auto ok = ensure_param_in_range(f.key, record.*f.member, f.min, f.max); !ok) return ok;
  }
  return {};
}

// Reads the record by its RecordTraits and checks every field of `fields` in order.
template <class R>
base::Result<R> read_checked_params(const base::json::Value& value, std::span<const RangedField<R>> fields) {
  auto read = read_params<R>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto ok = check_ranges(*read, fields); !ok) return std::unexpected(std::move(ok.error()));
  return *read;
}

// Sets the field `key` to `value` when the live table of `type_id` lists the key and accepts the
// value (finite, inside the descriptor's range); false and nothing changed otherwise.
template <class R>
bool set_live_param(R& record, std::span<const RangedField<R>> fields, std::string_view type_id,
                    std::string_view key, float value) noexcept {
  for (const ParamDescriptor& descriptor : effect_param_descriptors(type_id)) {
    if (descriptor.key != key) continue;
    if (!is_accepted_live_value(value, descriptor.min, descriptor.max)) return false;
    for (const RangedField<R>& f : fields) {
      if (f.key == key) {
        record.*f.member = value;
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace kivo::dsp
