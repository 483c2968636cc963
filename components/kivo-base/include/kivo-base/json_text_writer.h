#pragma once
// An ordered JSON text writer: members come out in the order the caller writes them.
//
//   TextWriter out(Layout::kPretty);
//   out.begin_object();
//   out.key("schema");      out.string("kivo-live:dsp-preset");
//   out.key("revision");    out.unsigned_integer(3);
//   out.key("gain_db");     out.f64(-6.0, kDocumentF64Format);   // "-6.0"
//   out.key("params");      out.value(params);                   // a stored value, keys sorted
//   out.end_object();
//   std::string text = out.take();
//
// Layouts: compact has no blank or line break outside strings; pretty indents two spaces per
// level, puts every member and element on its own line (`"key": value`), closes a container on a
// line of its opener's indentation and writes an empty one as `{}` or `[]`. There is no final line
// break. For a stored value both layouts give the same bytes as write_compact and write_pretty.
// Strings are escaped as `quote` does. Each float is written with the FloatFormat given for it;
// a float that is not finite is written as null.
//
// The caller writes a well-formed sequence: a key before each member value, containers closed in
// order. Writing into memory never fails. One writer belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"

namespace kivo::base::json {

// How the program's documents (preset files, settings) write their numbers:
// 120.0, 0.1, 1e+16, 1e-7 for 64-bit floats and 1e+13, 1e-6 for 32-bit ones.
inline constexpr FloatFormat kDocumentF64Format{16, -5, true, true};
inline constexpr FloatFormat kDocumentF32Format{13, -6, true, true};

enum class Layout : std::uint8_t { kCompact, kPretty };

class TextWriter {
 public:
  explicit TextWriter(Layout layout) : pretty_(layout == Layout::kPretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Names the next member of the innermost open object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void f64(double value, const FloatFormat& format = kF64Format);
  void f32(float value, const FloatFormat& format = kF32Format);
  // A stored value written whole: object members in ascending byte order of their keys, integers
  // as integers, floats with `format`.
  void value(const Value& value, const FloatFormat& format = kF64Format);

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  struct Open {
    bool is_object = false;
    std::size_t members = 0;
  };

  void before_value();
  void begin(bool is_object, char opener);
  void end(char closer);
  void new_line(std::size_t depth);

  bool pretty_;
  std::string out_;
  std::vector<Open> open_;
  bool key_pending_ = false;
};

}  // namespace kivo::base::json
