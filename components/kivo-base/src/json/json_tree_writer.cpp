#include "kivo-base/json_tree_writer.h"

#include <cmath>
#include <utility>

#include "kivo-base/json_record.h"

namespace kivo::base::json {

void TreeWriter::put(Value value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return;
  }
  Value& container = open_.back();
  if (container.is_array()) {
    container.push_back(std::move(value));
  } else {
    container[std::move(key_)] = std::move(value);
    key_.clear();
  }
}

void TreeWriter::begin_object() {
  keys_.push_back(std::move(key_));
  key_.clear();
  open_.push_back(Value::object());
}

void TreeWriter::begin_array() {
  keys_.push_back(std::move(key_));
  key_.clear();
  open_.push_back(Value::array());
}

void TreeWriter::end_object() {
  Value done = std::move(open_.back());
  open_.pop_back();
  key_ = std::move(keys_.back());
  keys_.pop_back();
  put(std::move(done));
}

void TreeWriter::end_array() { end_object(); }

void TreeWriter::key(std::string_view name) { key_ = name; }

void TreeWriter::null() { put(Value(nullptr)); }
void TreeWriter::boolean(bool value) { put(Value(value)); }
void TreeWriter::string(std::string_view text) { put(Value(std::string(text))); }
void TreeWriter::unsigned_integer(std::uint64_t value) { put(Value(value)); }

void TreeWriter::signed_integer(std::int64_t value) {
  if (value >= 0) {
    put(Value(static_cast<std::uint64_t>(value)));
  } else {
    put(Value(value));
  }
}

void TreeWriter::f64(double value, const FloatFormat&) { put(number_or_null(value)); }

void TreeWriter::f32(float value, const FloatFormat&) {
  put(std::isfinite(value) ? Value(static_cast<double>(value)) : Value(nullptr));
}

void TreeWriter::value(const Value& value, const FloatFormat&) { put(value); }

Value TreeWriter::take() noexcept {
  Value done = std::move(root_);
  root_ = Value();
  return done;
}

}  // namespace kivo::base::json
