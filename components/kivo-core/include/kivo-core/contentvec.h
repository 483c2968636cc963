#pragma once
// The ContentVec embedder: 16 kHz audio in, content features out (one row per feature frame,
// 768 or 256 wide) for the voice model.
//
// Graph contract: input "audio" f32 [1, N]; outputs among "unit12" (768 wide), "unit12s" (768
// wide, legacy scaled) and "units9" (256 wide), of rank 1, 2 or 3. The embedder starts at target
// width 768; `enable_256_channels` switches it to 256 when the graph has a "units9" output (any
// letter case) or a final projection is loaded. Extraction picks its output by exact name: with
// target 256, "units9" first; then "unit12", then "unit12s". Features wider than wanted at target
// 256 go through the final projection, or are returned at 768 with a warning when none is loaded.
//
// The final_proj file (little-endian, no padding): u32 in, u32 out, in x out f32 weights row by
// row, out f32 bias; exactly 8 + 4 in out + 4 out bytes. Only 768 -> 256 is accepted.
//
// Records go to rvc_core::embedder::contentvec. Not synchronised: the pipeline uses the embedder
// from one thread at a time under its lock. Width and projection are set while the pipeline is
// built (projection first) and stay fixed afterwards.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/error.h"
#include "kivo-core/session.h"

namespace kivo::core {

// frames x width f32, row-major.
struct FeatureMatrix {
  std::size_t frames = 0;
  std::size_t width = 0;
  std::vector<float> values;
};

// How the embedder's chosen output is scaled; the voice model runner decides what it changes.
enum class FeatureScale { Normal = 0, LegacyScaled = 1 };
std::string_view to_string(FeatureScale scale);

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual RvcResult<FeatureMatrix> extract(std::span<const float> audio) = 0;
  virtual RvcResult<std::string> end_profiling() = 0;
};

class FinalProjection {
 public:
  // Reads and checks a final_proj file; ModelLoad errors in this order: "Cannot open final_proj:
  // {os}", "final_proj file too small", "final_proj size mismatch: got {bytes} expected {bytes}",
  // "final_proj shape {in}x{out} is not supported; expected 768x256", "Cannot read final_proj: {os}",
  // "final_proj {path} holds a non-finite weight at row {r} column {c}", "final_proj {path} holds a
  // non-finite bias at column {c}". Never reads more than the accepted file size.
  static RvcResult<FinalProjection> load(const std::filesystem::path& path);

  std::size_t in() const { return in_; }
  std::size_t out() const { return out_; }

  // features x weights + bias on every row. Inference "Projection input mismatch: got {} expected
  // {}" when the features' width is not `in`.
  RvcResult<FeatureMatrix> apply(const FeatureMatrix& features) const;

 private:
  FinalProjection(std::size_t in, std::size_t out, std::vector<float> weights, std::vector<float> bias);

  std::size_t in_;
  std::size_t out_;
  std::vector<float> weights_;  // in rows of out values
  std::vector<float> bias_;     // out values
};

class ContentVecEmbedder final : public Embedder {
 public:
  explicit ContentVecEmbedder(Session session);

  // Stores the projection used when 256-wide features must come from 768-wide ones.
  void set_final_projection(FinalProjection projection);
  // ModelLoad "[CONTENTVEC_FEATURE_DIMENSION_UNAVAILABLE] ContentVec cannot produce the
  // 256-channel features required by this RVC model" when neither "units9" nor a projection exists.
  RvcResult<void> enable_256_channels();
  std::uint32_t target_width() const { return target_width_; }
  FeatureScale feature_scale() const;

  RvcResult<FeatureMatrix> extract(std::span<const float> audio) override;
  // Inference "ContentVec profiling: {e}".
  RvcResult<std::string> end_profiling() override;

 private:
  bool has_output_ignoring_case(std::string_view name) const;

  Session session_;
  std::uint32_t target_width_ = 768;
  std::optional<FinalProjection> projection_;
};

}  // namespace kivo::core
