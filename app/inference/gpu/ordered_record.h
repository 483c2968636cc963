#pragma once
// Records of the worker protocol: one table per record names each key once and carries its
// reader (the JSON layer's typed field) and its writer (keys in table order through the ordered
// text writer), so nested records keep their own order, which a stored JSON object would sort.
//
//   template <> struct OrderedRecordTraits<WorkerWarmupConfig> {
//     static const OrderedTable<WorkerWarmupConfig>& table();   // entries in writing order
//   };
//   std::string text = write_ordered_json(warmup);            // {"blockSizeSamples":6144,...}
//   auto back = read_ordered_json<WorkerWarmupConfig>(text);  // strict: see read_ordered_json
//
// Tables are function-local statics, read-only once built; any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {

template <class R>
struct OrderedEntry {
  base::json::Field<R> field;
  std::function<void(const R&, base::json::TextWriter&)> write;
};

template <class R>
struct OrderedTable {
  std::vector<OrderedEntry<R>> entries;
  base::json::FieldTable<R> fields;

  explicit OrderedTable(std::vector<OrderedEntry<R>> table) : entries(std::move(table)) {
    for (const OrderedEntry<R>& entry : entries) fields.push_back(entry.field);
  }
};

// Specialise with `static const OrderedTable<R>& table();`; RecordTraits<R> then reads the record
// with the same table (see kWorkerRecordOptions).
template <class R>
struct OrderedRecordTraits;

template <class T>
void write_ordered(base::json::TextWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_enum_v<T>) {
    out.string(base::json::EnumTraits<T>::kNames[static_cast<std::size_t>(value)]);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.signed_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.unsigned_integer(value);
  } else if constexpr (base::json::detail::kIsOptional<T>) {
    if (value) {
      write_ordered(out, *value);
    } else {
      out.null();
    }
  } else {
    out.begin_object();
    for (const auto& entry : OrderedRecordTraits<T>::table().entries) entry.write(value, out);
    out.end_object();
  }
}

// A member in writing order: required on read, except an optional one, which reads missing or
// null as none; written always, none as null.
template <class R, class T>
OrderedEntry<R> ordered(std::string_view key, T R::*member) {
  return OrderedEntry<R>{base::json::field(key, member), [key, member](const R& record, base::json::TextWriter& out) {
                           out.key(key);
                           write_ordered(out, record.*member);
                         }};
}

// Reading options of the protocol's records: unknown keys refused, the array form accepted.
inline constexpr base::json::RecordOptions kWorkerRecordOptions{base::json::UnknownFields::kRefuse, true};

// Compact JSON, keys in table order.
template <class R>
std::string write_ordered_json(const R& record) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  write_ordered(out, record);
  return out.take();
}

// Parses one JSON value (duplicate keys refused anywhere, nothing but blanks after it; those
// messages carry " at line L column C") and reads it as the record with its traits' options.
template <class R>
std::expected<R, std::string> read_ordered_json(std::string_view text) {
  auto value = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!value) return std::unexpected(value.error().text());
  return base::json::read_record<R>(*value);
}

}  // namespace kivo::app
