#include "kivo-base/json_write.h"

#include <string>

#include "kivo-base/json_text_writer.h"

namespace kivo::base::json {

std::string write_compact(const Value& value, const WriteOptions& options) {
  TextWriter out(Layout::kCompact);
  out.value(value, options.float_format);
  return out.take();
}

std::string write_pretty(const Value& value, const WriteOptions& options) {
  TextWriter out(Layout::kPretty);
  out.value(value, options.float_format);
  return out.take();
}

std::string quote(std::string_view text) {
  TextWriter out(Layout::kCompact);
  out.string(text);
  return out.take();
}

}  // namespace kivo::base::json
