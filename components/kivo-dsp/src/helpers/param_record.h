#pragma once
// Reading and writing an effect's parameter record with its field table.
//
// A record is read from an object (unknown keys ignored) or from an array of the field values in
// declaration order, and a refusal carries the reader's message unchanged as the error text
// ("missing field `release_ms`", "invalid length 1, expected struct LimiterParams with 2
// elements"). Writing gives one member per field; a non-finite float becomes null.
//
// Control thread only: both allocate.

#include <string>
#include <utility>

#include "kivo-base/error.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"

namespace kivo::dsp {

template <class Record>
base::Result<Record> read_params(const base::json::Value& value) {
  auto record = base::json::read_record<Record>(value);
  if (!record) return base::fail(std::move(record.error()));
  return *std::move(record);
}

template <class Record>
base::json::Value write_params(const Record& record) {
  return base::json::write_record(record);
}

}  // namespace kivo::dsp
