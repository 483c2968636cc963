#include "kivo-base/json_record.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kivo::base::json {
namespace detail {
namespace {

// f64 to f32 as Rust's `as` does it: to nearest, ties to even, beyond the range to infinity.
float narrow_to_f32(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // Halfway between the largest f32 and 2^128; from there on the value rounds to infinity.
  constexpr double kRoundsToInfinity = 0x1p128 - 0x1p103;
  const double magnitude = std::fabs(value);
  if (magnitude <= kLargest || std::isnan(value)) return static_cast<float>(value);
  if (magnitude < kRoundsToInfinity) return static_cast<float>(std::copysign(kLargest, value));
  return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

}  // namespace

std::expected<float, std::string> read_f32(const Value& value) {
  // Integers convert straight to f32, without rounding through f64 first.
  switch (value.type()) {
    case Value::value_t::number_unsigned:
      return static_cast<float>(value.get<Value::number_unsigned_t>());
    case Value::value_t::number_integer:
      return static_cast<float>(value.get<Value::number_integer_t>());
    case Value::value_t::number_float:
      return narrow_to_f32(value.get<double>());
    default:
      return std::unexpected(invalid_type(value, "f32"));
  }
}

std::expected<double, std::string> read_f64(const Value& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<bool, std::string> read_bool(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::string, std::string> read_string(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> read_unsigned(const Value& value, std::uint64_t max,
                                                        std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
    return std::unexpected(invalid_value(value, name));
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= max) return static_cast<std::uint64_t>(number);
    return std::unexpected(invalid_value(value, name));
  }
  return std::unexpected(invalid_type(value, name));
}

std::expected<std::int64_t, std::string> read_signed(const Value& value, std::int64_t min,
                                                     std::int64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(number);
    return std::unexpected(invalid_value(value, name));
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= min && number <= max) return number;
    return std::unexpected(invalid_value(value, name));
  }
  return std::unexpected(invalid_type(value, name));
}

std::expected<std::size_t, std::string> read_variant(const Value& value,
                                                     std::span<const std::string_view> names,
                                                     bool empty_map_is_unit) {
  const auto index_of = [names](std::string_view name) -> std::expected<std::size_t, std::string> {
    for (std::size_t index = 0; index < names.size(); ++index) {
      if (names[index] == name) return index;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (value.is_string()) return index_of(value.get_ref<const Value::string_t&>());
  if (!value.is_object()) return std::unexpected(invalid_type(value, "string or map"));
  if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
  const auto& [name, member] = *value.get_ref<const Value::object_t&>().begin();
  auto index = index_of(name);
  const bool is_unit = member.is_null() || (empty_map_is_unit && member.is_object() && member.empty());
  if (index && !is_unit) return std::unexpected(invalid_type(member, "unit"));
  return index;
}

std::string struct_with_elements(std::string_view name, std::size_t field_count) {
  return fmt::format("struct {} with {} element{}", name, field_count, field_count == 1 ? "" : "s");
}

}  // namespace detail

Value number_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

std::expected<TaggedContent, std::string> read_tagged(const Value& value, const TaggedUnion& tagged) {
  const auto read_tag = [&tagged](const Value& tag) -> std::expected<std::size_t, std::string> {
    if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
    const auto& name = tag.get_ref<const Value::string_t&>();
    for (std::size_t index = 0; index < tagged.variants.size(); ++index) {
      if (tagged.variants[index] == name) return index;
    }
    return std::unexpected(unknown_variant(name, tagged.variants));
  };
  if (value.is_object()) {
    const auto& members = value.get_ref<const Value::object_t&>();
    const auto tag = members.find(std::string(tagged.tag));
    if (tag == members.end()) return std::unexpected(missing_field(tagged.tag));
    auto variant = read_tag(tag->second);
    if (!variant) return std::unexpected(std::move(variant.error()));
    TaggedContent content{*variant, value};
    content.members.erase(tag->first);
    return content;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Value::array_t&>();
    if (elements.empty()) return std::unexpected(missing_field(tagged.tag));
    auto variant = read_tag(elements.front());
    if (!variant) return std::unexpected(std::move(variant.error()));
    return TaggedContent{*variant, Value(Value::array_t(elements.begin() + 1, elements.end()))};
  }
  return std::unexpected(invalid_type(value, fmt::format("internally tagged enum {}", tagged.name)));
}

std::string variant_record_name(std::string_view union_name, std::string_view variant_type) {
  return fmt::format("variant {}::{}", union_name, variant_type);
}

}  // namespace kivo::base::json
