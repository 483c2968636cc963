#include "kivo-base/json_text_writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace kivo::base::json {
namespace {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void TextWriter::new_line(std::size_t depth) {
  if (!pretty_) return;
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void TextWriter::before_value() {
  if (key_pending_) {
    key_pending_ = false;
    return;
  }
  if (open_.empty()) return;
  Open& array = open_.back();
  if (array.members++ > 0) out_.push_back(',');
  new_line(open_.size());
}

void TextWriter::key(std::string_view name) {
  Open& object = open_.back();
  if (object.members++ > 0) out_.push_back(',');
  new_line(open_.size());
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  key_pending_ = true;
}

void TextWriter::begin(bool is_object, char opener) {
  before_value();
  out_.push_back(opener);
  open_.push_back(Open{is_object, 0});
}

void TextWriter::end(char closer) {
  const bool had_members = open_.back().members > 0;
  open_.pop_back();
  if (had_members) new_line(open_.size());
  out_.push_back(closer);
}

void TextWriter::begin_object() { begin(true, '{'); }
void TextWriter::end_object() { end('}'); }
void TextWriter::begin_array() { begin(false, '['); }
void TextWriter::end_array() { end(']'); }

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void TextWriter::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void TextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void TextWriter::signed_integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void TextWriter::f64(double value, const FloatFormat& format) {
  before_value();
  out_ += std::isfinite(value) ? format_f64(value, format) : "null";
}

void TextWriter::f32(float value, const FloatFormat& format) {
  before_value();
  out_ += std::isfinite(value) ? format_f32(value, format) : "null";
}

void TextWriter::value(const Value& value, const FloatFormat& format) {
  switch (value.type()) {
    case Value::value_t::boolean:
      boolean(value.get<bool>());
      break;
    case Value::value_t::number_unsigned:
      unsigned_integer(value.get<Value::number_unsigned_t>());
      break;
    case Value::value_t::number_integer:
      signed_integer(value.get<Value::number_integer_t>());
      break;
    case Value::value_t::number_float:
      f64(value.get<double>(), format);
      break;
    case Value::value_t::string:
      string(value.get_ref<const Value::string_t&>());
      break;
    case Value::value_t::array:
      begin_array();
      for (const Value& element : value.get_ref<const Value::array_t&>()) this->value(element, format);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
        key(name);
        this->value(member, format);
      }
      end_object();
      break;
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      null();
      break;
  }
}

}  // namespace kivo::base::json
