#pragma once
// What a `Value` holds: the runtime value and, for tensors we made, the buffer it borrows.

#include <cstdint>
#include <variant>
#include <vector>

#include "kivo-core/tensors.h"
#include "session/ort_runtime.h"

namespace kivo::core {

struct Value::Impl {
  const ort::Runtime* rt = nullptr;
  OrtValue* value = nullptr;
  std::variant<std::monostate, std::vector<float>, std::vector<std::uint16_t>, std::vector<std::int64_t>> storage;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (value != nullptr) rt->api->ReleaseValue(value);
  }
};

// Takes ownership of a value the runtime produced (a run's output).
Value adopt_value(const ort::Runtime& rt, OrtValue* value);

}  // namespace kivo::core
