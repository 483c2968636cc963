/*
 * Pins the exact text that errors display, for each kind listed and for an error wrapped in
 * another. Other tests compare whole messages, so a changed prefix breaks them as well.
 */
#include "kivo-core/error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace kivo::core::error_test {
namespace {

TEST(RvcErrorTest, DisplayTextsCarryTheKindPrefix) {
  struct Case {
    RvcError error;
    std::string want;
  };
  // Most kinds put a fixed prefix before the caller's text. The two built without arguments have a
  // fixed sentence, the format error fills in two values, and the IO error appends the message of
  // its error code.
  const Case cases[] = {
      {RvcError::model_load("x"), "Failed to load ONNX model: x"},
      {RvcError::inference("x"), "ONNX inference failed: x"},
      {RvcError::invalid_audio("x"), "Invalid audio data: x"},
      {RvcError::pitch_extraction("x"), "Pitch extraction failed: x"},
      {RvcError::feature_extraction("x"), "Feature extraction failed: x"},
      {RvcError::model_not_initialized(), "Model not initialized"},
      {RvcError::invalid_model_format("f32", "f64"), "Invalid model format: expected f32, got f64"},
      {RvcError::no_index(), "No feature index loaded (index_rate > 0 requires an index file)"},
      {RvcError::retrieval("x"), "Feature retrieval failed: x"},
      {RvcError::feature_not_available("x"), "Feature not available: x"},
      {RvcError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "IO error: No such file or directory"},
      {RvcError::ort("x"), "ORT error: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error.display(), c.want);
  }
}

TEST(RvcErrorTest, WrappedErrorsNestTheirDisplayTexts) {
  const auto inner = RvcError::model_load("Failed to load model m.onnx: File at `m.onnx` does not exist");
  // The wrapper's text is the code in brackets followed by the inner error's full display text, so
  // the inner prefix stays and appears twice when both kinds are ModelLoad.
  const auto outer = RvcError::with_code(RvcErrorKind::ModelLoad, "RVC_SESSION_CREATE_FAILED", inner);
  EXPECT_EQ(outer.kind, RvcErrorKind::ModelLoad);
  EXPECT_EQ(outer.display(),
            "Failed to load ONNX model: [RVC_SESSION_CREATE_FAILED] Failed to load ONNX model: Failed to load model "
            "m.onnx: File at `m.onnx` does not exist");
}

}  // namespace
}  // namespace kivo::core::error_test
