#pragma once
// Tensors handed to and read from ONNX Runtime, and the decoding of a voice model's audio output.
//
// A `Value` is one ONNX Runtime value. Tensors made here are f32, f16 (as raw binary16 bits) or
// i64, built from one contiguous row-major buffer and an explicit shape whose product is the
// buffer's length. A tensor made from a moved-in vector owns that buffer (no element copy); one
// made by `borrow_f32` wraps the caller's samples, which must outlive the `Value`. Outputs of a
// run are `Value`s too and are read back with the typed `read_*` views, valid while the `Value`
// lives.
//
// Every operation that needs ONNX Runtime loads it on first use (session.h says from where);
// their failures are `RvcError`s of kind `Ort` whose text is the runtime's or the binding's
// message, for the caller to put after its own context text ("Waveform tensor creation: ", ...).
//
// Half precision: `to_half_tensor` rounds to nearest, ties to even, overflows to infinity and
// keeps NaN payloads with the quiet bit set (IEEE 754 binary16); `half_to_f32` is exact. Both use
// the processor's F16C instructions when present (checked once per process), with identical
// results.
//
// The voice model's output decoding keeps the runner's current output rate in the `sample_rate`
// the caller passes and may correct it; records go to the target rvc_core::inferencer::rvc_onnx.
//
// A `Value` is used by one thread at a time; the free functions keep no state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-core/error.h"

namespace kivo::core {

// ONNX tensor element types, numbered as the ONNX format numbers them.
enum class ElementType : int {
  Undefined = 0,
  F32 = 1,
  U8 = 2,
  I8 = 3,
  U16 = 4,
  I16 = 5,
  I32 = 6,
  I64 = 7,
  String = 8,
  Bool = 9,
  F16 = 10,
  F64 = 11,
  U32 = 12,
  U64 = 13,
  Complex64 = 14,
  Complex128 = 15,
  BF16 = 16,
};

// "f32", "f16", "i64", "f64", ...; "type {n}" for a number outside the list.
std::string element_type_name(ElementType type);

// "[1, 16000]": dimensions as a bracketed, comma-separated list.
std::string shape_text(std::span<const std::int64_t> shape);

template <class T>
struct TensorView {
  std::span<const T> values;  // row-major
  std::vector<std::int64_t> shape;
};

class Value {
 public:
  static RvcResult<Value> f32(std::vector<float> values, std::vector<std::int64_t> shape);
  // `bits` are binary16 values as their 16-bit patterns.
  static RvcResult<Value> f16(std::vector<std::uint16_t> bits, std::vector<std::int64_t> shape);
  static RvcResult<Value> i64(std::vector<std::int64_t> values, std::vector<std::int64_t> shape);
  // Wraps the caller's samples without copying; they must outlive the Value and stay unchanged.
  static RvcResult<Value> borrow_f32(std::span<const float> values, std::vector<std::int64_t> shape);

  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool is_tensor() const;
  ElementType element_type() const;  // Undefined for a value that is not a tensor

  // The tensor's elements when it holds that element type; otherwise an `Ort` error naming both
  // types. The view points into the Value.
  RvcResult<TensorView<float>> read_f32() const;
  RvcResult<TensorView<std::uint16_t>> read_f16() const;
  RvcResult<TensorView<std::int64_t>> read_i64() const;

  // The binding's state, defined in src/; for the core's own code.
  struct Impl;
  explicit Value(std::unique_ptr<Impl> impl);
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The outputs of one run, in the session's output order, found by exact name.
class RunOutputs {
 public:
  void add(std::string name, Value value);
  std::size_t size() const { return entries_.size(); }
  const std::string& name(std::size_t index) const { return entries_[index].first; }
  const Value& value(std::size_t index) const { return entries_[index].second; }
  const Value* find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// f32 -> binary16 bits, element by element (shape unchanged, row-major).
std::vector<std::uint16_t> to_half_tensor(std::span<const float> values);
// binary16 bits -> f32, exact.
std::vector<float> half_to_f32(std::span<const std::uint16_t> bits);

// The voice model's audio as one sequence: [B, K, N] gives lane [0, 0, :] (warning when B or K is
// not 1), [1, N] row 0, [N] everything, any other rank every element in row-major order (error
// record). A lane that does not exist (a zero dimension) gives no samples.
std::vector<float> flatten_audio_output(const TensorView<float>& audio);

// Corrects `sample_rate` to the standard rate (16000, 32000, 40000, 48000) nearest to
// samples x 100 / frames when it lies within 1 % of it; nothing when either count is 0.
void reconcile_sample_rate(std::uint32_t& sample_rate, std::size_t samples, std::size_t frames);

// Inference errors "RVC model returned an empty audio tensor" and
// "RVC model returned non-finite audio".
RvcResult<void> check_rvc_audio(std::span<const float> samples);

// Turns a voice model run into samples at `sample_rate` as it stands after the call: an "sr"
// output (i64) naming a standard rate corrects the rate; the output named `audio_output` is read
// as f32 or else f16 and flattened; the sample count per frame may correct the rate again; empty
// or non-finite audio is refused. A correction stays when a later step fails.
RvcResult<std::vector<float>> decode_rvc_output(const RunOutputs& outputs, std::string_view audio_output,
                                                std::size_t frames, std::uint32_t& sample_rate);

}  // namespace kivo::core
