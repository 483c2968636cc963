#pragma once
// Helpers for the tests of the graph document records: parsing test texts, writing a record in
// either layout, and checking that every written form reads back to the record.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::dsp::testing {

inline base::json::Value parse_value(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().text());
  return value.value_or(base::json::Value());
}

// One refused input of a reader table and the reader's message.
struct Refusal {
  std::string_view name;
  std::string_view json;
  std::string_view message;
};

// The message `read` (a record's deserialize) gives for the parsed text, or "" when it reads.
template <class Read>
std::string refusal_of(Read read, std::string_view text) {
  auto record = read(parse_value(text));
  return record ? std::string() : record.error();
}

// The record `read` gives for the parsed text (a failure, or none, fails the test and gives R{}).
template <class R, class Read>
R read_ok(Read read, std::string_view text) {
  auto record = read(parse_value(text));
  EXPECT_TRUE(record.has_value()) << text << ": " << (record ? "" : record.error());
  if (!record) return R{};
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*record)>, std::optional<R>>) {
    EXPECT_TRUE(record->has_value()) << text;
    return record->value_or(R{});
  } else {
    return *record;
  }
}

template <class R>
std::string written_text(const R& record, base::json::Layout layout) {
  base::json::TextWriter out(layout);
  record.serialize(out);
  return out.take();
}

// The record's value form, its compact text and its pretty text each read back with `read`
// (a record's deserialize, whose result may be an optional) to a record equal to `record`.
template <class R, class Read>
void expect_written_forms_read_back(const R& record, Read read) {
  const auto check = [&](const base::json::Value& value, std::string_view form) {
    SCOPED_TRACE(form);
    auto back = read(value);
    ASSERT_TRUE(back.has_value()) << back.error();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*back)>, std::optional<R>>) {
      ASSERT_TRUE(back->has_value());
      EXPECT_EQ(**back, record);
    } else {
      EXPECT_EQ(*back, record);
    }
  };
  check(record.to_value(), "value");
  check(parse_value(written_text(record, base::json::Layout::kCompact)), "compact text");
  check(parse_value(written_text(record, base::json::Layout::kPretty)), "pretty text");
}

// The record read from `json` is written compact as exactly `text`, as a value equal to `text`
// parsed, and each of its written forms reads back to it.
template <class R, class Read>
void expect_written_as(Read read, std::string_view json, std::string_view text) {
  const R record = read_ok<R>(read, json);
  EXPECT_EQ(written_text(record, base::json::Layout::kCompact), text);
  EXPECT_EQ(record.to_value(), parse_value(text));
  expect_written_forms_read_back(record, read);
}

}  // namespace kivo::dsp::testing
