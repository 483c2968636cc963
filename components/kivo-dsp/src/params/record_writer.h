#pragma once
// Shared by the writers of the graph document records: every record has one writer templated on
// its output, a TextWriter (the saved text, members in declared order) or a TreeWriter (a JSON
// value, keys sorted), so both forms come from the same rules.

#include <concepts>
#include <type_traits>

#include "kivo-base/json_text_writer.h"
#include "kivo-base/json_tree_writer.h"

namespace kivo::dsp::document {

template <class Out>
concept RecordOutput = std::same_as<Out, base::json::TextWriter> || std::same_as<Out, base::json::TreeWriter>;

// A record that has its own `serialize(TextWriter&)` and `to_value()`, written at the current
// position of either output.
template <RecordOutput Out, class R>
void write_record_member(Out& out, const R& record) {
  if constexpr (std::is_same_v<Out, base::json::TextWriter>) {
    record.serialize(out);
  } else {
    out.value(record.to_value());
  }
}

template <RecordOutput Out>
void write_f64(Out& out, double value) {
  out.f64(value, base::json::kDocumentF64Format);
}

}  // namespace kivo::dsp::document
