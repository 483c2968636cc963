/*
 * Opens ONNX fixtures through the text-to-speech wrapper and through the core session functions,
 * and pins the failure texts of both. The first test covers a good graph, an absent file and a
 * file that is no ONNX graph. The second shows where the wrapper's text comes from:
 * onnx_error_text puts a prefix before the error of the unwrapped opener.
 */
#include "kivo-tts/model_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo-core/session.h"
#include "tts_test_support.h"

namespace kivo::tts::model_session_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(OpenModelSession, OpensGraphsAndWordsFailuresWithTheRuntimesOwnText) {
  const auto opened = open_model_session(testing::fixture("kokoro/model.onnx"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_EQ((*opened)->inputs().size(), 3u);
  EXPECT_EQ((*opened)->inputs()[0].name, "input_ids");

  const auto missing = testing::fixture("absent.onnx");
  const auto absent = open_model_session(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message, "model file is missing: " + missing.string());

  // The runtime's own message has to arrive with the file name in it but without the phrases
  // another layer might put around it, so two such phrases are asserted absent.
  const auto broken = open_model_session(testing::fixture("not_onnx.onnx"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message, StartsWith("ONNX runtime error: "));
  EXPECT_THAT(broken.error().message, Not(HasSubstr("Session builder error")));
  EXPECT_THAT(broken.error().message, Not(HasSubstr("Failed to load")));
  EXPECT_THAT(broken.error().message, HasSubstr("not_onnx.onnx"));
}

TEST(OpenCpuSessionUnwrapped, CarriesTheRuntimesMessageAsItIs) {
  const auto broken = core::open_cpu_session_unwrapped(testing::fixture("not_onnx.onnx").string());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, core::RvcErrorKind::Ort);
  const auto wrapped = core::create_session(testing::fixture("not_onnx.onnx").string(), core::ExecutionBackend::Cpu,
                                            core::GpuPreference::CpuOnly, 0);
  ASSERT_FALSE(wrapped.has_value());
  // Containment together with inequality shows that create_session adds words around the same
  // runtime message, so a caller that needs the bare text has to use the unwrapped opener.
  EXPECT_THAT(wrapped.error().text, HasSubstr(broken.error().text));
  EXPECT_NE(wrapped.error().text, broken.error().text);
  EXPECT_EQ(onnx_error_text(broken.error()), "ONNX runtime error: " + broken.error().text);
}

}  // namespace kivo::tts::model_session_test
