#pragma once
// The record form of RuntimeDeviceSelection, shared by the state file and the preflight documents:
// an object of exactly `adapterLuid`, `directmlDeviceId` and `cudaDeviceId`, unknown keys refused.

#include "app/inference/runtime_package/runtime_selection_state.h"
#include "kivo-base/json_record.h"

namespace kivo::base::json {

template <>
struct RecordTraits<kivo::app::RuntimeDeviceSelection> {
  using R = kivo::app::RuntimeDeviceSelection;
  static constexpr std::string_view kName = "RuntimeDeviceSelection";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("adapterLuid", &R::adapter_luid),
                                     field("directmlDeviceId", &R::directml_device_id),
                                     field("cudaDeviceId", &R::cuda_device_id)};
    return table;
  }
};

}  // namespace kivo::base::json
