#pragma once
// Field helpers for the graph document records and the documents that hold them whose members the JSON layer's generic readers do
// not cover. Their written forms come from the records' own writers, so these fields write nothing.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-base/json_record.h"

namespace kivo::dsp::document {

template <class T>
using ElementReader = std::expected<T, std::string> (*)(const base::json::Value&);

// A list member: a JSON array ("a sequence" otherwise), each element read by `read`, the first
// failing element failing the record. Required unless `empty_when_absent`.
template <class R, class T>
base::json::Field<R> list_field(std::string_view key, std::vector<T> R::*member, ElementReader<T> read,
                                bool empty_when_absent = false) {
  auto read_list = [member, read](const base::json::Value& value, R& record) -> std::expected<void, std::string> {
    if (!value.is_array()) return std::unexpected(base::json::invalid_type(value, "a sequence"));
    std::vector<T> elements;
    elements.reserve(value.size());
    for (const base::json::Value& element : value) {
      auto item = read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      elements.push_back(std::move(*item));
    }
    record.*member = std::move(elements);
    return {};
  };
  base::json::Field<R> field{key, {}, std::move(read_list), {}, [](const R&, base::json::Value&) { return false; }};
  if (empty_when_absent) field.set_absent = [member](R& record) { (record.*member).clear(); };
  return field;
}

// A member read by `read`, the reader of its record (VoiceGraph::deserialize, say). Required, or
// value-initialised when absent with `default_when_absent`.
template <class R, class T>
base::json::Field<R> reader_field(std::string_view key, T R::*member, ElementReader<T> read,
                                  bool default_when_absent = false) {
  auto read_member = [member, read](const base::json::Value& value, R& record) -> std::expected<void, std::string> {
    auto item = read(value);
    if (!item) return std::unexpected(std::move(item.error()));
    record.*member = std::move(*item);
    return {};
  };
  base::json::Field<R> field{key, {}, std::move(read_member), {}, [](const R&, base::json::Value&) { return false; }};
  if (default_when_absent) field.set_absent = [member](R& record) { record.*member = T{}; };
  return field;
}

}  // namespace kivo::dsp::document
