#pragma once
// The JSON table of DxgiAdapter (gpu_adapter.h) for readers and writers of the worker protocol.

#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/gpu/ordered_record.h"

template <>
struct kivo::app::OrderedRecordTraits<kivo::app::DxgiAdapter> {
  static const OrderedTable<DxgiAdapter>& table();
};

template <>
struct kivo::base::json::RecordTraits<kivo::app::DxgiAdapter> {
  static constexpr std::string_view kName = "DxgiAdapter";
  // Unlike the protocol's other records, an adapter skips keys it does not know.
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, true};
  static const FieldTable<kivo::app::DxgiAdapter>& fields() {
    return kivo::app::OrderedRecordTraits<kivo::app::DxgiAdapter>::table().fields;
  }
};
