/*
 * Builds error values and renders them as text. The factories store a kind with the bare detail,
 * and the prefix for that kind is added only when the error is displayed. Wrapping an error under
 * a code renders the inner one first, so its prefix becomes part of the outer detail.
 */
#include "kivo-core/error.h"

#include <utility>

namespace kivo::core {

namespace {

// Leaves `found` empty; only the invalid-format error fills it.
RvcError make(RvcErrorKind kind, std::string text) {
  return RvcError{.kind = kind, .text = std::move(text), .found = {}};
}

}  // namespace

RvcError RvcError::model_load(std::string text) { return make(RvcErrorKind::ModelLoad, std::move(text)); }
RvcError RvcError::inference(std::string text) { return make(RvcErrorKind::Inference, std::move(text)); }
RvcError RvcError::invalid_audio(std::string text) { return make(RvcErrorKind::InvalidAudio, std::move(text)); }
RvcError RvcError::pitch_extraction(std::string text) {
  return make(RvcErrorKind::PitchExtraction, std::move(text));
}
RvcError RvcError::feature_extraction(std::string text) {
  return make(RvcErrorKind::FeatureExtraction, std::move(text));
}
// Carries no text, since display has a fixed sentence for this kind.
RvcError RvcError::model_not_initialized() { return make(RvcErrorKind::ModelNotInitialized, {}); }
// The expected format travels in `text`, so display must read both fields for this kind.
RvcError RvcError::invalid_model_format(std::string expected, std::string found) {
  return RvcError{.kind = RvcErrorKind::InvalidModelFormat, .text = std::move(expected), .found = std::move(found)};
}
RvcError RvcError::no_index() { return make(RvcErrorKind::NoIndex, {}); }
RvcError RvcError::retrieval(std::string text) { return make(RvcErrorKind::Retrieval, std::move(text)); }
RvcError RvcError::feature_not_available(std::string text) {
  return make(RvcErrorKind::FeatureNotAvailable, std::move(text));
}
// Keeps only the message; the numeric code cannot be recovered from the result.
RvcError RvcError::io(const std::error_code& error) { return make(RvcErrorKind::Io, error.message()); }
RvcError RvcError::ort(std::string message) { return make(RvcErrorKind::Ort, std::move(message)); }

// Kind Inference, code "X" and an inner Ort error "bad shape" give the text "[X] ORT error: bad
// shape", which display shows as "ONNX inference failed: [X] ORT error: bad shape".
RvcError RvcError::with_code(RvcErrorKind kind, std::string_view code, const RvcError& inner) {
  std::string text;
  // The 3 covers the brackets and the space; the inner text may still make the string grow.
  text.reserve(code.size() + 3);
  text += '[';
  text += code;
  text += "] ";
  text += inner.display();
  return make(kind, std::move(text));
}

std::string RvcError::display() const {
  // Without a default case, compilers can warn when a new kind has no prefix here.
  switch (kind) {
    case RvcErrorKind::ModelLoad:
      return "Failed to load ONNX model: " + text;
    case RvcErrorKind::Inference:
      return "ONNX inference failed: " + text;
    case RvcErrorKind::InvalidAudio:
      return "Invalid audio data: " + text;
    case RvcErrorKind::PitchExtraction:
      return "Pitch extraction failed: " + text;
    case RvcErrorKind::FeatureExtraction:
      return "Feature extraction failed: " + text;
    case RvcErrorKind::ModelNotInitialized:
      return "Model not initialized";
    case RvcErrorKind::InvalidModelFormat:
      return "Invalid model format: expected " + text + ", got " + found;
    case RvcErrorKind::NoIndex:
      return "No feature index loaded (index_rate > 0 requires an index file)";
    case RvcErrorKind::Retrieval:
      return "Feature retrieval failed: " + text;
    case RvcErrorKind::FeatureNotAvailable:
      return "Feature not available: " + text;
    case RvcErrorKind::Io:
      return "IO error: " + text;
    case RvcErrorKind::Ort:
      return "ORT error: " + text;
  }
  // Reached only if kind holds a number outside the cases above.
  return text;
}

}  // namespace kivo::core
