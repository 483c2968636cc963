#pragma once
// Template definitions of json_record.h; include that header, not this one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kivo-base/json_record.h"

namespace kivo::base::json {
namespace detail {

// Readers of the leaf types, with the messages of the table in json_record.h.
std::expected<float, std::string> read_f32(const Value& value);
std::expected<double, std::string> read_f64(const Value& value);
std::expected<bool, std::string> read_bool(const Value& value);
std::expected<std::string, std::string> read_string(const Value& value);
std::expected<std::uint64_t, std::string> read_unsigned(const Value& value, std::uint64_t max,
                                                        std::string_view name);
std::expected<std::int64_t, std::string> read_signed(const Value& value, std::int64_t min,
                                                     std::int64_t max, std::string_view name);
// The index of the variant that the value names; with `empty_map_is_unit`, {"name": {}} names it too.
std::expected<std::size_t, std::string> read_variant(const Value& value,
                                                     std::span<const std::string_view> names,
                                                     bool empty_map_is_unit = false);
// "struct <Name> with <n> elements" ("1 element").
std::string struct_with_elements(std::string_view name, std::size_t field_count);

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <class T>
concept EnumWithTraits = std::is_enum_v<T> && requires { EnumTraits<T>::kNames; };

template <class T>
constexpr bool empty_map_is_unit() {
  if constexpr (requires { EnumTraits<T>::kEmptyMapIsUnit; }) {
    return EnumTraits<T>::kEmptyMapIsUnit;
  } else {
    return false;
  }
}

template <class T>
concept RecordWithTraits = requires {
  RecordTraits<T>::kName;
  RecordTraits<T>::fields();
};

template <class T>
inline constexpr bool kUnsupported = false;

// "u8" .. "u64", "i8" .. "i64"
template <class T>
constexpr std::string_view integer_name() {
  constexpr std::size_t bits = 8 * sizeof(T);
  if constexpr (std::is_signed_v<T>) {
    return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
  } else {
    return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
  }
}

template <class T>
std::expected<T, std::string> read_integer(const Value& value, std::string_view name) {
  if constexpr (std::is_signed_v<T>) {
    auto read = read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<T>(*read);
  } else {
    auto read = read_unsigned(value, std::numeric_limits<T>::max(), name);
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<T>(*read);
  }
}

template <class T>
Value write_value(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return Value(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return number_or_null(static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    // A non-negative integer is an unsigned number, whatever its declared type.
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) return Value(static_cast<std::int64_t>(value));
    }
    return Value(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (kIsOptional<T>) {
    return value ? write_value(*value) : Value(nullptr);
  } else if constexpr (kIsVector<T>) {
    Value array = Value::array();
    for (const auto& element : value) array.push_back(write_value(static_cast<const typename T::value_type&>(element)));
    return array;
  } else if constexpr (EnumWithTraits<T>) {
    return Value(std::string(EnumTraits<T>::kNames[static_cast<std::size_t>(value)]));
  } else if constexpr (RecordWithTraits<T>) {
    return write_record(value);
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this type");
  }
}

template <class R, class T>
auto member_reader(T R::*member) {
  return [member](const Value& value, R& record) -> std::expected<void, std::string> {
    auto read = read_value<T>(value);
    if (!read) return std::unexpected(std::move(read.error()));
    record.*member = std::move(*read);
    return {};
  };
}

template <class R, class T>
auto member_writer(std::string_view key, T R::*member) {
  return [key, member](const R& record, Value& object) {
    object[std::string(key)] = write_value(record.*member);
    return true;
  };
}

template <class R, class T>
auto assign_default(T R::*member, T value) {
  return [member, value = std::move(value)](R& record) { record.*member = value; };
}

}  // namespace detail

template <class T>
std::expected<T, std::string> read_value(const Value& value) {
  if constexpr (std::is_same_v<T, float>) {
    return detail::read_f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_f64(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(value);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(value, detail::integer_name<T>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (detail::kIsOptional<T>) {
    if (value.is_null()) return T{};
    auto read = read_value<typename T::value_type>(value);
    if (!read) return std::unexpected(std::move(read.error()));
    return T{std::move(*read)};
  } else if constexpr (detail::kIsVector<T>) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    T elements;
    elements.reserve(value.size());
    for (const Value& element : value) {
      auto read = read_value<typename T::value_type>(element);
      if (!read) return std::unexpected(std::move(read.error()));
      elements.push_back(std::move(*read));
    }
    return elements;
  } else if constexpr (detail::EnumWithTraits<T>) {
    auto index = detail::read_variant(value, EnumTraits<T>::kNames, detail::empty_map_is_unit<T>());
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<T>(*index);
  } else if constexpr (detail::RecordWithTraits<T>) {
    return read_record<T>(value);
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON form for this type");
  }
}

template <class R, class T>
Field<R> field(std::string_view key, T R::*member) {
  Field<R> result{key, {}, detail::member_reader(member), {}, detail::member_writer(key, member)};
  if constexpr (detail::kIsOptional<T>) {
    result.set_absent = [member](R& record) { record.*member = std::nullopt; };
    result.absent_only_in_object = true;
  }
  return result;
}

template <class R, class T, class D>
Field<R> field(std::string_view key, T R::*member, D absent_default) {
  return Field<R>{key, {}, detail::member_reader(member),
                  detail::assign_default(member, static_cast<T>(std::move(absent_default))),
                  detail::member_writer(key, member)};
}

template <class R>
Field<R> usize_field(std::string_view key, std::size_t R::*member) {
  auto read = [member](const Value& value, R& record) -> std::expected<void, std::string> {
    auto number = detail::read_unsigned(value, std::numeric_limits<std::size_t>::max(), "usize");
    if (!number) return std::unexpected(std::move(number.error()));
    record.*member = static_cast<std::size_t>(*number);
    return {};
  };
  return Field<R>{key, {}, std::move(read), {}, detail::member_writer(key, member)};
}

template <class R>
Field<R> usize_field(std::string_view key, std::size_t R::*member, std::size_t absent_default) {
  Field<R> result = usize_field(key, member);
  result.set_absent = detail::assign_default(member, absent_default);
  return result;
}

template <class R, class T>
Field<R> optional_field_skip_none(std::string_view key, std::optional<T> R::*member) {
  auto write = [key, member](const R& record, Value& object) {
    if (!(record.*member)) return false;
    object[std::string(key)] = detail::write_value(*(record.*member));
    return true;
  };
  return Field<R>{key, {}, detail::member_reader(member),
                  [member](R& record) { record.*member = std::nullopt; }, std::move(write)};
}

template <class R>
Field<R> with_alias(Field<R> field, std::string_view alias) {
  field.alias = alias;
  return field;
}

template <class R>
constexpr RecordOptions record_options() {
  if constexpr (requires { RecordTraits<R>::kOptions; }) {
    return RecordTraits<R>::kOptions;
  } else {
    return RecordOptions{};
  }
}

template <class R>
std::expected<R, std::string> read_record(const Value& value, const RecordOptions& options) {
  return read_record_with<R>(value, RecordTraits<R>::kName, RecordTraits<R>::fields(), options);
}

template <class R>
std::expected<R, std::string> read_record_with(const Value& value, std::string_view name,
                                               const FieldTable<R>& fields,
                                               const RecordOptions& options) {
  R record{};
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
      std::size_t index = 0;
      while (index < fields.size() && key != fields[index].key &&
             (fields[index].alias.empty() || key != fields[index].alias)) {
        ++index;
      }
      if (index == fields.size()) {
        if (options.unknown_fields == UnknownFields::kIgnore) continue;
        std::vector<std::string_view> names;
        for (const Field<R>& field : fields) {
          const bool alias_first = !field.alias.empty() && field.alias < field.key;
          if (alias_first) names.push_back(field.alias);
          names.push_back(field.key);
          if (!field.alias.empty() && !alias_first) names.push_back(field.alias);
        }
        return std::unexpected(unknown_field(key, names));
      }
      if (seen[index]) return std::unexpected(duplicate_field(fields[index].key));
      seen[index] = true;
      if (auto read = fields[index].read(member, record); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (seen[index]) continue;
      if (!fields[index].set_absent) return std::unexpected(missing_field(fields[index].key));
      fields[index].set_absent(record);
    }
    return record;
  }
  if (value.is_array() && options.accept_array_form) {
    const auto& elements = value.get_ref<const Value::array_t&>();
    for (std::size_t index = 0; index < fields.size(); ++index) {
      const Field<R>& field = fields[index];
      if (index < elements.size()) {
        if (auto read = field.read(elements[index], record); !read) {
          return std::unexpected(std::move(read.error()));
        }
      } else if (field.set_absent && !field.absent_only_in_object) {
        field.set_absent(record);
      } else {
        return std::unexpected(invalid_length(index, detail::struct_with_elements(name, fields.size())));
      }
    }
    if (elements.size() > fields.size()) {
      return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
    }
    return record;
  }
  return std::unexpected(invalid_type(value, std::string("struct ").append(name)));
}

template <class R>
Value write_record(const R& record) {
  return write_record_with(record, RecordTraits<R>::fields());
}

template <class R>
Value write_record_with(const R& record, const FieldTable<R>& fields) {
  Value object = Value::object();
  for (const Field<R>& field : fields) field.write(record, object);
  return object;
}

}  // namespace kivo::base::json
