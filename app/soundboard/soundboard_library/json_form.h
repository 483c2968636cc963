#pragma once
// One field table per stored record, read through the strict JSON layer and written in the
// table's order.
//
// The landed record reader visits members by key and writes objects with sorted keys; the
// soundboard's files fix the order of every member instead. An `OrderedField` pairs the reader's
// field with a writer that emits the same key at its place, so each key is typed once:
//
//   template <> struct OrderedRecord<BoardRecord> {
//     static const OrderedTable<BoardRecord>& table() {
//       static const OrderedTable<BoardRecord> t{member("id", &BoardRecord::id), ...};
//       return t;
//     }
//   };
//   template <> struct base::json::RecordTraits<BoardRecord> : TableRecordTraits<BoardRecord> {
//     static constexpr std::string_view kName = "BoardRecord";
//   };
//
// Records are read from objects only (no positional form); unknown members are skipped. Values:
// bool, std::string, std::uint32_t (plain digits only: the layer refuses signs, fractions and
// exponents), std::optional (null), std::vector, and records with an OrderedRecord table.
//
// Tables are function-local statics, read-only once built; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {

template <class R>
struct OrderedField {
  base::json::Field<R> field;
  std::function<void(const R&, base::json::TextWriter&)> write;  // key and value
};

template <class R>
using OrderedTable = std::vector<OrderedField<R>>;

template <class R>
struct OrderedRecord;

template <class T>
void write_json(base::json::TextWriter& out, const T& value);

// The members of `record` in table order, without the braces.
template <class R>
void write_members(base::json::TextWriter& out, const R& record, const OrderedTable<R>& table) {
  for (const OrderedField<R>& f : table) f.write(record, out);
}

template <class R>
void write_record_json(base::json::TextWriter& out, const R& record) {
  out.begin_object();
  write_members(out, record, OrderedRecord<R>::table());
  out.end_object();
}

namespace json_form_detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kUnsupported = false;
}  // namespace json_form_detail

template <class T>
void write_json(base::json::TextWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    out.unsigned_integer(value);
  } else if constexpr (json_form_detail::kIsOptional<T>) {
    if (value) {
      write_json(out, *value);
    } else {
      out.null();
    }
  } else if constexpr (json_form_detail::kIsVector<T>) {
    out.begin_array();
    for (const auto& element : value) write_json(out, element);
    out.end_array();
  } else if constexpr (requires { OrderedRecord<T>::table(); }) {
    write_record_json(out, value);
  } else {
    static_assert(json_form_detail::kUnsupported<T>, "no stored form for this type");
  }
}

template <class R, class T>
std::function<void(const R&, base::json::TextWriter&)> member_writer(std::string_view key, T R::*m) {
  return [key, m](const R& record, base::json::TextWriter& out) {
    out.key(key);
    write_json(out, record.*m);
  };
}

// A required member (an optional one reads absent as none).
template <class R, class T>
OrderedField<R> member(std::string_view key, T R::*m) {
  return {base::json::field(key, m), member_writer(key, m)};
}

// A member with the value it takes when absent.
template <class R, class T, class D>
OrderedField<R> member(std::string_view key, T R::*m, D absent) {
  return {base::json::field(key, m, std::move(absent)), member_writer(key, m)};
}

// A member of a record that is only ever written (replies).
template <class R, class T>
OrderedField<R> reply_member(std::string_view key, T R::*m) {
  base::json::Field<R> field{key, {}, [key](const base::json::Value&, R&) -> std::expected<void, std::string> {
                               return std::unexpected(std::string("write-only member `").append(key).append("`"));
                             },
                             {}, [](const R&, base::json::Value&) { return false; }};
  return {std::move(field), member_writer(key, m)};
}

// A member read and written by the caller's own functions.
template <class R>
OrderedField<R> custom_member(std::string_view key,
                              std::function<std::expected<void, std::string>(const base::json::Value&, R&)> read,
                              std::function<void(R&)> absent,
                              std::function<void(const R&, base::json::TextWriter&)> write_value) {
  base::json::Field<R> field{key, {}, std::move(read), std::move(absent),
                             [](const R&, base::json::Value&) { return false; }};
  return {std::move(field), [key, write_value = std::move(write_value)](const R& record, base::json::TextWriter& out) {
            out.key(key);
            write_value(record, out);
          }};
}

template <class R>
base::json::FieldTable<R> reading_table(const OrderedTable<R>& table) {
  base::json::FieldTable<R> fields;
  fields.reserve(table.size());
  for (const OrderedField<R>& f : table) fields.push_back(f.field);
  return fields;
}

// Base of the RecordTraits specialisations: reads by the ordered table, objects only.
template <class R>
struct TableRecordTraits {
  static constexpr base::json::RecordOptions kOptions{base::json::UnknownFields::kIgnore, false};
  static const base::json::FieldTable<R>& fields() {
    static const base::json::FieldTable<R> table = reading_table(OrderedRecord<R>::table());
    return table;
  }
};

}  // namespace kivo::app
