#pragma once
// One table per settings section: each entry names a key once and carries both its reader (with
// the value a missing key takes) and its writer, so a section is read, written and named from the
// same table.
//
// Reading takes an object (keys outside the table are skipped, missing keys take their defaults)
// or the positional form, an array of the values in table order with missing trailing values
// defaulted; the reader messages are the JSON layer's, naming the section as "struct <Name>".
// Writing emits the keys in table order through the ordered text writer, so the layout is the
// embedding writer's. Numbers keep their stored type: f32 members are written shortest as f32,
// f64 members as f64, integers in decimal.

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app::config_detail {

template <class R>
struct Entry {
  base::json::Field<R> field;
  std::function<void(const R&, base::json::TextWriter&)> write;
};

template <class T>
void write_plain(base::json::TextWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, float>) {
    out.f32(value, base::json::kDocumentF32Format);
  } else if constexpr (std::is_same_v<T, double>) {
    out.f64(value, base::json::kDocumentF64Format);
  } else if constexpr (std::is_signed_v<T>) {
    out.signed_integer(value);
  } else {
    out.unsigned_integer(value);
  }
}

// A member that always has a value, or an optional one written as null when it holds none.
template <class R, class T, class D>
Entry<R> member(std::string_view key, T R::*pointer, D absent_default) {
  return Entry<R>{base::json::field(key, pointer, std::move(absent_default)),
                  [key, pointer](const R& record, base::json::TextWriter& out) {
                    out.key(key);
                    if constexpr (base::json::detail::kIsOptional<T>) {
                      if (record.*pointer) {
                        write_plain(out, *(record.*pointer));
                      } else {
                        out.null();
                      }
                    } else {
                      write_plain(out, record.*pointer);
                    }
                  }};
}

// An optional member whose key is left out while it holds none; missing or null reads as none.
template <class R, class T>
Entry<R> left_out_when_none(std::string_view key, std::optional<T> R::*pointer) {
  return Entry<R>{base::json::field(key, pointer, std::optional<T>()),
                  [key, pointer](const R& record, base::json::TextWriter& out) {
                    if (!(record.*pointer)) return;
                    out.key(key);
                    write_plain(out, *(record.*pointer));
                  }};
}

// A 32-bit float member. A number beyond the f32 range would read as infinity and be written as
// null, which no reader takes back; such a value stores the member's default instead.
template <class R>
Entry<R> finite_f32(std::string_view key, float R::*pointer, float absent_default) {
  Entry<R> entry = member(key, pointer, absent_default);
  entry.field.read = [pointer, absent_default](const base::json::Value& value,
                                               R& record) -> std::expected<void, std::string> {
    auto number = base::json::read_value<float>(value);
    if (!number) return std::unexpected(std::move(number.error()));
    record.*pointer = std::isfinite(*number) ? *number : absent_default;
    return {};
  };
  return entry;
}

template <class R>
struct Section {
  std::string_view name;
  std::vector<Entry<R>> entries;
  base::json::FieldTable<R> fields;

  Section(std::string_view section_name, std::vector<Entry<R>> table)
      : name(section_name), entries(std::move(table)) {
    for (const Entry<R>& entry : entries) fields.push_back(entry.field);
  }

  std::expected<R, std::string> read(const base::json::Value& value) const {
    return base::json::read_record_with<R>(value, name, fields, {base::json::UnknownFields::kIgnore, true});
  }

  void write(const R& record, base::json::TextWriter& out) const {
    out.begin_object();
    for (const Entry<R>& entry : entries) entry.write(record, out);
    out.end_object();
  }
};

}  // namespace kivo::app::config_detail
