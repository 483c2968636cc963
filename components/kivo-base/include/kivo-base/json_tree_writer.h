#pragma once
// A JSON value built with the verbs of the ordered text writer, so that one record writer,
// templated on its output, gives both a value and a text:
//
//   template <class Out> void write_gain(Out& out, double gain_db) {
//     out.begin_object();
//     out.key("gain_db");  out.f64(gain_db, kDocumentF64Format);
//     out.end_object();
//   }
//   TreeWriter tree;  write_gain(tree, -6.0);  Value value = tree.take();     // {"gain_db": -6.0}
//   TextWriter text(Layout::kPretty);  write_gain(text, -6.0);
//
// The value keeps an object's members in ascending key order, as every value does; the order of
// the calls shows only in text. Floats become numbers with exactly their value: an f32 is widened
// to the f64 that holds it (0.1f is 0.10000000149011612), the format arguments are ignored, and a
// value that is not finite becomes null. A non-negative signed integer is stored as an unsigned
// one, as the parser would read it.
//
// The caller writes a well-formed sequence, as for TextWriter: a key before each member value,
// containers closed in order, then exactly one value in all. One writer belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"

namespace kivo::base::json {

class TreeWriter {
 public:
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
  // A stored value, copied whole.
  void value(const Value& value, const FloatFormat& format = kF64Format);

  // The value written; the writer is empty afterwards.
  Value take() noexcept;

 private:
  void put(Value value);

  Value root_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;  // for each open container, its key in its parent ("" in an array)
  std::string key_;
};

}  // namespace kivo::base::json
