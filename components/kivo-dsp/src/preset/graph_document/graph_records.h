#pragma once
// The enumeration and branch tables of the voice graph records, shared by their reader and the readers that
// embed them. Private to the graph document code.

#include <array>
#include <string_view>

#include "kivo-base/json_record.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::base::json {

template <>
struct EnumTraits<dsp::GraphOrdering> {
  static constexpr std::array<std::string_view, 2> kNames{"authored", "v1_stages"};
};

// Read inside a node, where {"equal_power": {}} names the curve as {"equal_power": null} does.
template <>
struct EnumTraits<dsp::BlendCurve> {
  static constexpr std::array<std::string_view, 2> kNames{"linear", "equal_power"};
  static constexpr bool kEmptyMapIsUnit = true;
};

template <>
struct RecordTraits<dsp::ParallelBranch> {
  using R = dsp::ParallelBranch;
  static constexpr std::string_view kName = "ParallelBranch";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("node", &R::node), field("gain_db", &R::gain_db, 0.0),
                                     field("pan", &R::pan, 0.0)};
    return table;
  }
};

}  // namespace kivo::base::json
