#include "kivo-base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>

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

class Writer {
 public:
  Writer(const WriteOptions& options, bool pretty) : options_(options), pretty_(pretty) {}

  std::string finish(const Value& value) {
    write(value, 0);
    return std::move(out_);
  }

 private:
  void write(const Value& value, std::size_t depth) {
    switch (value.type()) {
      case Value::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_unsigned:
        append_integer(out_, value.get<Value::number_unsigned_t>());
        break;
      case Value::value_t::number_integer:
        append_integer(out_, value.get<Value::number_integer_t>());
        break;
      case Value::value_t::number_float: {
        const double number = value.get<double>();
        out_ += std::isfinite(number) ? format_f64(number, options_.float_format) : "null";
        break;
      }
      case Value::value_t::string:
        append_quoted(out_, value.get_ref<const Value::string_t&>());
        break;
      case Value::value_t::array:
        write_array(value.get_ref<const Value::array_t&>(), depth);
        break;
      case Value::value_t::object:
        write_object(value.get_ref<const Value::object_t&>(), depth);
        break;
      case Value::value_t::null:
      case Value::value_t::binary:
      case Value::value_t::discarded:
        out_ += "null";
        break;
    }
  }

  void write_array(const Value::array_t& elements, std::size_t depth) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Value& element : elements) {
      begin_member(first, depth + 1);
      write(element, depth + 1);
    }
    end_members(depth);
    out_.push_back(']');
  }

  void write_object(const Value::object_t& members, std::size_t depth) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      begin_member(first, depth + 1);
      append_quoted(out_, key);
      out_ += pretty_ ? ": " : ":";
      write(member, depth + 1);
    }
    end_members(depth);
    out_.push_back('}');
  }

  void begin_member(bool& first, std::size_t depth) {
    if (!first) out_.push_back(',');
    first = false;
    new_line(depth);
  }

  void end_members(std::size_t depth) { new_line(depth); }

  void new_line(std::size_t depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  }

  const WriteOptions& options_;
  bool pretty_;
  std::string out_;
};

}  // namespace

std::string write_compact(const Value& value, const WriteOptions& options) {
  return Writer(options, /*pretty=*/false).finish(value);
}

std::string write_pretty(const Value& value, const WriteOptions& options) {
  return Writer(options, /*pretty=*/true).finish(value);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace kivo::base::json
