/*
 * Builds preset documents and their JSON text with small, known contents. The version-1 helpers
 * start from the old voice text and run it through the real import and finalise steps, while the
 * graph text is formatted directly. IDs and names are pasted in without escaping, so they must not
 * contain quotes or backslashes.
 */
#pragma once
// What the preset library and store tests share: preset files of every kind, written as text.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/presets/preset_library/preset_store.h"
#include "kivo-base/json.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "kivo-dsp/preset_document.h"

namespace kivo::app::testing {

// Replaces an existing file and writes the bytes unchanged. The stream is a temporary, so it is
// closed before the function returns.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An old voice file with one gain effect.
inline std::string legacy_voice_text(std::string_view name, double gain_db = -3.0) {
  return fmt::format(R"({{"name":"{}","icon":"x","effects":[{{"type":"gain","enabled":true,"params":{{"gain_db":{}}}}}]}})",
                     name, gain_db);
}

// A finalised version-1 document with one gain effect.
inline dsp::DspPresetDocumentV1 v1_document(std::string_view id, std::uint32_t revision, std::string_view name,
                                            double gain_db = -3.0, std::string_view minimum = "1.0.0") {
  auto legacy = dsp::LegacyVoicePreset::deserialize(legacy_voice_text(name, gain_db));
  EXPECT_TRUE(legacy.has_value());
  auto document = dsp::import_legacy_voice_preset(*legacy, id, minimum);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message);
  // The default document lets the helper return something after a failed import, which is already
  // recorded as a failure.
  dsp::DspPresetDocumentV1 result = document.value_or(dsp::DspPresetDocumentV1{});
  // The revision has to be in place before finalising, which updates result itself; the returned
  // value is only checked for errors.
  result.revision = revision;
  auto finalized = finalize_user_preset_document(result);
  EXPECT_TRUE(finalized.has_value()) << (finalized ? "" : finalized.error());
  return result;
}

// Uses the indented layout, the one the store writes for documents of ordinary size.
inline std::string v1_text(std::string_view id, std::uint32_t revision, std::string_view name, double gain_db = -3.0,
                           std::string_view minimum = "1.0.0") {
  return v1_document(id, revision, name, gain_db, minimum).serialize(base::json::Layout::kPretty);
}

// A graph document (schema version 3) with one gain node.
inline std::string graph_text(std::string_view id, std::string_view name, std::string_view minimum = "1.0.0",
                              double gain_db = -6.0, std::uint32_t revision = 1) {
  // The root "g" must match the ID of the single node. Doubled braces come out as single ones.
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":{},)"
      R"("metadata":{{"name":"{}"}},"compatibility":{{"minimum_app_version":"{}","required_effects":["gain"]}},)"
      R"("graph":{{"root":"g","nodes":[{{"kind":"effect","id":"g","type":"gain","params":{{"gain_db":{}}}}}]}}}})",
      id, revision, name, minimum, gain_db);
}

}  // namespace kivo::app::testing
