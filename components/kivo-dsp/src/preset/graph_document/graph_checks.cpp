#include "preset/graph_document/graph_checks.h"

#include "kivo-base/json_write.h"

namespace kivo::dsp::document {

std::string plain_number(double value) {
  // Plain form over the whole double range; checked values are at most 1000000 in magnitude.
  constexpr base::json::FloatFormat kPlain{309, -324, false, false};
  return base::json::format_f64(value, kPlain);
}

}  // namespace kivo::dsp::document
