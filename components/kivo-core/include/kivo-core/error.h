#pragma once
// The error value of every operation of the inference core.
//
// An `RvcError` is a kind and the text it carries; `display()` puts the kind's fixed prefix in
// front ("Failed to load ONNX model: " for ModelLoad, ...). Callers outside the core show and
// classify failures by that display text, searching it lower-cased for bracketed stage codes
// such as "[PITCH_INFERENCE_FAILED]", so kinds, prefixes and codes are part of the interface.
//
// A stage that wraps an inner failure builds a new error whose text is its code, one blank and
// the inner error's whole display text, so display texts nest:
//   "Failed to load ONNX model: [PITCH_SESSION_CREATE_FAILED] Failed to load ONNX model: ..."
// `with_code` builds exactly that.
//
// Kind `Ort` is what the ONNX Runtime binding layer (session.h, tensors.h) returns: the runtime's
// own message, or the binding's, unchanged. The stages of the core normally re-wrap it as
// ModelLoad or Inference with a context text in front of `text`.
//
// Plain values; thread-safe.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kivo::core {

enum class RvcErrorKind {
  ModelLoad,
  Inference,
  InvalidAudio,
  PitchExtraction,
  FeatureExtraction,
  ModelNotInitialized,
  InvalidModelFormat,
  NoIndex,
  Retrieval,
  FeatureNotAvailable,
  Io,
  Ort,
};

struct RvcError {
  RvcErrorKind kind = RvcErrorKind::ModelLoad;
  // The carried text; for InvalidModelFormat the expected format. Empty for the kinds that
  // carry none (ModelNotInitialized, NoIndex).
  std::string text;
  // InvalidModelFormat only: the format that was found.
  std::string found;

  static RvcError model_load(std::string text);
  static RvcError inference(std::string text);
  static RvcError invalid_audio(std::string text);
  static RvcError pitch_extraction(std::string text);
  static RvcError feature_extraction(std::string text);
  static RvcError model_not_initialized();
  static RvcError invalid_model_format(std::string expected, std::string found);
  static RvcError no_index();
  static RvcError retrieval(std::string text);
  static RvcError feature_not_available(std::string text);
  // Carries the operating system's description of the error.
  static RvcError io(const std::error_code& error);
  static RvcError ort(std::string message);

  // A new error of `kind` whose text is "[code] " followed by `inner.display()`.
  // `code` is the bare upper-snake code, without brackets.
  static RvcError with_code(RvcErrorKind kind, std::string_view code, const RvcError& inner);

  // The kind's prefix and the carried text, nothing appended.
  std::string display() const;

  friend bool operator==(const RvcError&, const RvcError&) = default;
};

template <class T>
using RvcResult = std::expected<T, RvcError>;

}  // namespace kivo::core
