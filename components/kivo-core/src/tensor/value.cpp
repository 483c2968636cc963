/*
 * Wraps ONNX Runtime tensors in Value objects and gives typed, read-only access to their contents.
 * The factories f32, f16, i64 and borrow_f32 all go through make_tensor, which checks the shape
 * against the buffer before the runtime gets a pointer to it; adopt_value instead takes over a
 * value that the runtime made. The read functions go through read_tensor and return views that do
 * not own the elements, so a view must not outlive its Value. Runtime errors become RvcError
 * results, except in is_tensor and element_type, which fold them into their answer.
 */
#include "kivo-core/tensors.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tensor/value_impl.h"

namespace kivo::core {

namespace {

// A zero-element tensor still needs a non-null data pointer; nothing is ever read from it.
alignas(8) std::int64_t g_empty_tensor_storage = 0;

// The runtime does not copy the buffer, so `data` must stay valid as long as the Value. For owned
// tensors `storage` is the vector that `data` points into, and moving a vector keeps its heap
// block in place; for borrowed ones it is empty and the caller keeps the buffer alive.
template <class T>
RvcResult<Value> make_tensor(const T* data, std::size_t count, std::vector<std::int64_t> shape, ElementType type,
                             std::variant<std::monostate, std::vector<float>, std::vector<std::uint16_t>,
                                          std::vector<std::int64_t>>
                                 storage) {
  auto rt = ort::runtime();
  if (!rt) return std::unexpected(rt.error());
  // Starts at 1 so that an empty shape describes a scalar and needs exactly one element.
  std::uint64_t elements = 1;
  bool shape_ok = true;
  for (std::int64_t dim : shape) {
    if (dim < 0) {
      shape_ok = false;
      break;
    }
    // Without the overflow check, a shape such as [4294967296, 4294967296] would wrap to 0
    // elements and match an empty buffer.
    if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(dim), &elements)) {
      shape_ok = false;
      break;
    }
  }
  if (!shape_ok || elements != count) {
    return std::unexpected(
        RvcError::ort(fmt::format("shape {} does not fit a buffer of {} elements", shape_text(shape), count)));
  }
  auto impl = std::make_unique<Value::Impl>();
  impl->rt = *rt;
  impl->storage = std::move(storage);
  // The data pointer of an empty vector may be null, hence the stand-by address. The const_cast is
  // there because the runtime call takes a mutable pointer.
  void* p = count == 0 ? static_cast<void*>(&g_empty_tensor_storage) : const_cast<T*>(data);
  // The length is passed in bytes, not elements. ElementType is cast straight to the runtime's
  // enum, so its numbers must stay equal to those of ONNXTensorElementDataType.
  if (auto e = ort::take_error(**rt, (*rt)->api->CreateTensorWithDataAsOrtValue(
                                         (*rt)->cpu_memory, p, count * sizeof(T), shape.data(), shape.size(),
                                         static_cast<ONNXTensorElementDataType>(type), &impl->value))) {
    return std::unexpected(RvcError::ort(*e));
  }
  return Value(std::move(impl));
}

// The element type is compared before the data pointer is cast to T, so a mismatch gives an error
// and never a reinterpretation of the bytes. T and `wanted` must describe the same type; the
// callers pair them.
template <class T>
RvcResult<TensorView<T>> read_tensor(const Value::Impl& impl, ElementType wanted) {
  const ort::Runtime& rt = *impl.rt;
  int is_tensor = 0;
  if (auto e = ort::take_error(rt, rt.api->IsTensor(impl.value, &is_tensor))) return std::unexpected(RvcError::ort(*e));
  if (is_tensor == 0) return std::unexpected(RvcError::ort("the value is not a tensor"));
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = ort::take_error(rt, rt.api->GetTensorTypeAndShape(impl.value, &info))) {
    return std::unexpected(RvcError::ort(*e));
  }
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t rank = 0;
  std::size_t count = 0;
  TensorView<T> view;
  // From here errors are collected instead of returned, so that `info` is released at one place
  // whichever call fails. Each step runs only if the ones before it succeeded.
  std::optional<std::string> error = ort::take_error(rt, rt.api->GetTensorElementType(info, &type));
  if (!error) error = ort::take_error(rt, rt.api->GetDimensionsCount(info, &rank));
  if (!error) {
    // GetDimensions writes into the caller's array, so the shape needs its full length first.
    view.shape.resize(rank);
    error = ort::take_error(rt, rt.api->GetDimensions(info, view.shape.data(), rank));
  }
  if (!error) error = ort::take_error(rt, rt.api->GetTensorShapeElementCount(info, &count));
  rt.api->ReleaseTensorTypeAndShapeInfo(info);
  if (error) return std::unexpected(RvcError::ort(*error));
  if (static_cast<ElementType>(type) != wanted) {
    return std::unexpected(RvcError::ort(fmt::format("tensor holds {} elements, not {}",
                                                     element_type_name(static_cast<ElementType>(type)),
                                                     element_type_name(wanted))));
  }
  void* data = nullptr;
  // A tensor without elements skips the pointer query and yields an empty span over null.
  if (count > 0) {
    if (auto e = ort::take_error(rt, rt.api->GetTensorMutableData(impl.value, &data))) {
      return std::unexpected(RvcError::ort(*e));
    }
  }
  view.values = std::span<const T>(static_cast<const T*>(data), count);
  return view;
}

}  // namespace

std::string element_type_name(ElementType type) {
  switch (type) {
    case ElementType::Undefined:
      return "undefined";
    case ElementType::F32:
      return "f32";
    case ElementType::U8:
      return "u8";
    case ElementType::I8:
      return "i8";
    case ElementType::U16:
      return "u16";
    case ElementType::I16:
      return "i16";
    case ElementType::I32:
      return "i32";
    case ElementType::I64:
      return "i64";
    case ElementType::String:
      return "string";
    case ElementType::Bool:
      return "bool";
    case ElementType::F16:
      return "f16";
    case ElementType::F64:
      return "f64";
    case ElementType::U32:
      return "u32";
    case ElementType::U64:
      return "u64";
    case ElementType::Complex64:
      return "complex64";
    case ElementType::Complex128:
      return "complex128";
    case ElementType::BF16:
      return "bf16";
  }
  // Reached for numbers without a case above, which can occur because the runtime's type is cast
  // unchecked; 99 prints as "type 99".
  return fmt::format("type {}", static_cast<int>(type));
}

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// The special members are defined here, where Value::Impl is a complete type, as unique_ptr needs
// to delete it. A moved-from Value has no Impl and must not be queried.
Value::Value(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Pointer and count are taken before the call because argument evaluation order is unspecified;
// inside the call they could be read from a vector already moved away.
RvcResult<Value> Value::f32(std::vector<float> values, std::vector<std::int64_t> shape) {
  const float* data = values.data();
  const std::size_t count = values.size();
  return make_tensor(data, count, std::move(shape), ElementType::F32, std::move(values));
}

RvcResult<Value> Value::f16(std::vector<std::uint16_t> bits, std::vector<std::int64_t> shape) {
  const std::uint16_t* data = bits.data();
  const std::size_t count = bits.size();
  return make_tensor(data, count, std::move(shape), ElementType::F16, std::move(bits));
}

RvcResult<Value> Value::i64(std::vector<std::int64_t> values, std::vector<std::int64_t> shape) {
  const std::int64_t* data = values.data();
  const std::size_t count = values.size();
  return make_tensor(data, count, std::move(shape), ElementType::I64, std::move(values));
}

// Stores no buffer: the caller must keep `values` alive for as long as the returned Value uses it.
RvcResult<Value> Value::borrow_f32(std::span<const float> values, std::vector<std::int64_t> shape) {
  return make_tensor(values.data(), values.size(), std::move(shape), ElementType::F32, std::monostate{});
}

bool Value::is_tensor() const {
  int is_tensor = 0;
  return !ort::take_error(*impl_->rt, impl_->rt->api->IsTensor(impl_->value, &is_tensor)) && is_tensor != 0;
}

// Failures and non-tensors both give Undefined, so a caller cannot tell them apart here.
ElementType Value::element_type() const {
  if (!is_tensor()) return ElementType::Undefined;
  const ort::Runtime& rt = *impl_->rt;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (ort::take_error(rt, rt.api->GetTensorTypeAndShape(impl_->value, &info))) return ElementType::Undefined;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  const bool failed = ort::take_error(rt, rt.api->GetTensorElementType(info, &type)).has_value();
  rt.api->ReleaseTensorTypeAndShapeInfo(info);
  return failed ? ElementType::Undefined : static_cast<ElementType>(type);
}

RvcResult<TensorView<float>> Value::read_f32() const { return read_tensor<float>(*impl_, ElementType::F32); }
RvcResult<TensorView<std::uint16_t>> Value::read_f16() const {
  return read_tensor<std::uint16_t>(*impl_, ElementType::F16);
}
RvcResult<TensorView<std::int64_t>> Value::read_i64() const {
  return read_tensor<std::int64_t>(*impl_, ElementType::I64);
}

// `storage` stays empty since the elements belong to the runtime's value, which Impl's destructor
// releases. Only the address of `rt` is kept, so it must outlive the Value.
Value adopt_value(const ort::Runtime& rt, OrtValue* value) {
  auto impl = std::make_unique<Value::Impl>();
  impl->rt = &rt;
  impl->value = value;
  return Value(std::move(impl));
}

void RunOutputs::add(std::string name, Value value) { entries_.emplace_back(std::move(name), std::move(value)); }

// With duplicate names the first one added wins. The pointer refers to an entry of this object and
// must not be used after it is gone.
const Value* RunOutputs::find(std::string_view name) const {
  for (const auto& [entry_name, value] : entries_) {
    if (entry_name == name) return &value;
  }
  return nullptr;
}

}  // namespace kivo::core
