#pragma once
// A fast voice in the Beatrice format: a bundle folder with a manifest and three ONNX graphs
// (phone, pitch, acoustic) that turn 16 kHz input into 24 kHz output.
//
//   auto bundle = kivo::beatrice::load_beatrice_bundle("/voices/jett");
//   if (!bundle) return fail(bundle.error().display_alternate());
//
// Loading reads manifest.json (at most 1 MiB; undeclared keys are skipped, a repeated top-level
// key is refused), checks its schema, format, rates and frame count, verifies the SHA-256 digest
// of every file its `graphs` object lists, and opens phone.onnx, pitch.onnx and acoustic.onnx as
// ONNX Runtime sessions on the CPU (two intra-op threads, one inter-op thread, sequential). The
// first failure ends the load and nothing is kept. It blocks its thread for the reads, digests and
// graph optimisation. After loading the folder is never touched again; the bundle owns its
// sessions and the analysis and synthesis state one stream carries from block to block.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kivo-beatrice/error.h"

namespace kivo::beatrice {

inline constexpr std::string_view kBundleSchema = "kivo.beatrice.native-graph-bundle.v1";
inline constexpr std::string_view kBeatriceFormat = "2.0.0-rc.0";
inline constexpr std::uint64_t kInputSampleRate = 16000;
inline constexpr std::uint64_t kOutputSampleRate = 24000;

struct Manifest {
  std::string schema;
  std::string beatrice_format;
  std::uint64_t frames_per_call = 0;
  std::uint64_t input_sample_rate = 0;
  std::uint64_t output_sample_rate = 0;
  std::uint64_t speaker_count = 0;
  std::map<std::string, std::string> graphs;  // file name -> lower-case hex SHA-256, byte order of names
};

// Reads a manifest document (the JSON reader's messages, "missing field `x`", "duplicate field `x`").
Result<Manifest> parse_manifest(std::string_view text);

struct BeatriceBundle {
  Manifest manifest;

  // The sessions and the per-voice analysis and synthesis state, defined in src/.
  struct Impl;
  std::unique_ptr<Impl> impl;

  BeatriceBundle();
  BeatriceBundle(BeatriceBundle&&) noexcept;
  BeatriceBundle& operator=(BeatriceBundle&&) noexcept;
  ~BeatriceBundle();
};

Result<BeatriceBundle> load_beatrice_bundle(const std::filesystem::path& dir);

}  // namespace kivo::beatrice
