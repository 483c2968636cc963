// The model manifests the model check exchanges with its child process, on arbitrary bytes: the
// request naming the voice models and their contracts, and the report that comes back.
//
// Contracts checked:
//  - a refused document has a message;
//  - an accepted document is written in a form that reads back.

#include <string_view>

#include "app/gpu_runtime/runtime_preflight/model_preflight_documents.h"
#include "fuzz_target.h"

namespace {

using kivo::fuzz::check;

// The child's documents travel as one control payload.
constexpr std::size_t kMaxDocumentBytes = 524'288;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxDocumentBytes) return 0;
  const std::string_view text = kivo::fuzz::as_text(data, size);
  if (const auto request = kivo::app::read_model_preflight_request(text)) {
    check(kivo::app::read_model_preflight_request(kivo::app::write_model_preflight_request(*request)).has_value(),
          "a written request reads back");
  } else {
    check(!request.error().empty(), "a refused request has a message");
  }
  if (const auto report = kivo::app::read_model_preflight_report(text)) {
    check(kivo::app::read_model_preflight_report(kivo::app::write_model_preflight_report(*report)).has_value(),
          "a written report reads back");
  } else {
    check(!report.error().empty(), "a refused report has a message");
  }
  return 0;
}
