/*
 * Turns audio samples into a frames x width feature matrix by running a ContentVec session and
 * picking one of its outputs. When the target width is 256 and the model gives no 256-wide output,
 * the 768-wide features go through a linear projection read from a binary file. A projection is
 * loaded and set before the 256 width is enabled, because enabling checks that something can
 * supply that width. The target width set there then steers both which output is extracted and
 * which scale is reported.
 */
#include "kivo-core/contentvec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "log_target.h"

namespace kivo::core {

namespace {

// The header words and the floats are read straight into memory without byte swapping, so a
// big-endian build has to stop here instead of loading scrambled numbers.
static_assert(std::endian::native == std::endian::little, "final_proj files are little-endian f32");

constexpr std::uint32_t kContentVecWidth = 768;
constexpr std::uint32_t kNarrowWidth = 256;
// Two 32-bit words, input width then output width. The weights start right after them.
constexpr std::size_t kHeaderBytes = 8;

// The marker keeps pedantic builds from complaining about a 128-bit type that is not standard C++.
__extension__ using Bytes128 = unsigned __int128;

// Folds only A to Z, so other bytes must match exactly; names of different length are never equal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Takes the number by value, so callers have to read errno before another call can change it.
std::string os_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Owns one descriptor and closes it on every return path of load. Copying is deleted, since two
// owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // A negative number is a failed open, with nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `size` bytes at `offset`; false with errno set on failure, errno 0 at end of file.
bool read_exact(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, at, size, offset);
    // An interrupted read moved no bytes, so the same range is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // pread leaves errno alone at end of file, so it is cleared here to keep a stale value from
      // being reported as the cause.
      if (got == 0) errno = 0;
      return false;
    }
    // A read may return fewer bytes than asked; buffer, remaining size and offset advance together
    // so that the next pass continues where this one stopped.
    at += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// Collects digits lowest first and then reverses them. The loop body runs once even for zero,
// which gives "0" and not an empty string.
std::string decimal(Bytes128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string_view to_string(FeatureScale scale) { return scale == FeatureScale::Normal ? "Normal" : "LegacyScaled"; }

// Weights are row-major with one row per input: the factor from input i to output j is at i * out
// + j. The bias holds one value per output.
FinalProjection::FinalProjection(std::size_t in, std::size_t out, std::vector<float> weights, std::vector<float> bias)
    : in_(in), out_(out), weights_(std::move(weights)), bias_(std::move(bias)) {}

// Checks run from cheap to costly: the file size against the header, then the supported shape, and
// only then the buffers are allocated and filled. A bad header therefore cannot cause a huge
// allocation. For 768 x 256 the size must be 8 + 786432 + 1024 = 787464 bytes.
RvcResult<FinalProjection> FinalProjection::load(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(RvcError::model_load("Cannot open final_proj: " + os_error_text(errno)));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(RvcError::model_load("Cannot read final_proj: " + os_error_text(errno)));
  }
  const auto actual = static_cast<std::uint64_t>(info.st_size);
  if (actual < kHeaderBytes) return std::unexpected(RvcError::model_load("final_proj file too small"));

  std::array<std::uint32_t, 2> header{};
  if (!read_exact(file.get(), header.data(), kHeaderBytes, 0)) {
    // Saved at once, because building the message may change errno. Zero means the file became
    // shorter after its size was taken.
    const int error = errno;
    if (error == 0) return std::unexpected(RvcError::model_load("final_proj file too small"));
    return std::unexpected(RvcError::model_load("Cannot read final_proj: " + os_error_text(error)));
  }
  const std::uint32_t in = header[0];
  const std::uint32_t out = header[1];
  // Exact in 128 bits for any header: at most 8 + 4 (2^32 - 1)(2^32 - 1) + 4 (2^32 - 1) < 2^67.
  const Bytes128 expected = Bytes128{kHeaderBytes} + Bytes128{4} * in * out + Bytes128{4} * out;
  // Compared in 128 bits: in 64 bits a large header could wrap round to the size of a small file
  // and pass.
  if (Bytes128{actual} != expected) {
    return std::unexpected(
        RvcError::model_load(fmt::format("final_proj size mismatch: got {} expected {}", actual, decimal(expected))));
  }
  if (in != kContentVecWidth || out != kNarrowWidth) {
    return std::unexpected(RvcError::model_load(fmt::format(
        "final_proj shape {}x{} is not supported; expected {}x{}", in, out, kContentVecWidth, kNarrowWidth)));
  }
  base::logger(kLogContentVec)->info("Loading final_proj: {} -> {} dimensions", in, out);

  std::vector<float> weights(static_cast<std::size_t>(in) * out);
  std::vector<float> bias(out);
  const std::size_t weight_bytes = weights.size() * sizeof(float);
  // Weights come first and the bias follows at byte 786440. The second read is skipped when the
  // first fails, so errno belongs to the read that failed.
  if (!read_exact(file.get(), weights.data(), weight_bytes, kHeaderBytes) ||
      !read_exact(file.get(), bias.data(), bias.size() * sizeof(float), static_cast<off_t>(kHeaderBytes + weight_bytes))) {
    const int error = errno;
    return std::unexpected(
        RvcError::model_load("Cannot read final_proj: " + (error == 0 ? std::string("the file shrank while it was read")
                                                                       : os_error_text(error))));
  }
  // A NaN or infinity would turn every projected frame into non-finite features on every block;
  // such a file is refused here, where the file can still be named.
  const auto weight = std::ranges::find_if_not(weights, [](float w) { return std::isfinite(w); });
  if (weight != weights.end()) {
    // The flat index splits by the output width: 1000 is row 3, column 232.
    const auto index = static_cast<std::size_t>(weight - weights.begin());
    return std::unexpected(RvcError::model_load(fmt::format("final_proj {} holds a non-finite weight at row {} column {}",
                                                            path.string(), index / out, index % out)));
  }
  const auto offset = std::ranges::find_if_not(bias, [](float b) { return std::isfinite(b); });
  if (offset != bias.end()) {
    return std::unexpected(RvcError::model_load(fmt::format("final_proj {} holds a non-finite bias at column {}",
                                                            path.string(), offset - bias.begin())));
  }
  base::logger(kLogContentVec)->info("Loaded final_proj for 256-dim support");
  return FinalProjection(in, out, std::move(weights), std::move(bias));
}

// Computes x * W + b for each frame. Only the width is checked here, so the matrix must really
// hold frames x width values, as extract ensures. Zero frames give an empty matrix of the output
// width.
RvcResult<FeatureMatrix> FinalProjection::apply(const FeatureMatrix& features) const {
  if (features.width != in_) {
    return std::unexpected(
        RvcError::inference(fmt::format("Projection input mismatch: got {} expected {}", features.width, in_)));
  }
  FeatureMatrix result{.frames = features.frames, .width = out_, .values = {}};
  result.values.resize(features.frames * out_);
  for (std::size_t r = 0; r < features.frames; ++r) {
    float* row = result.values.data() + r * out_;
    // The row starts as the bias, and the products are added on top of it.
    std::copy(bias_.begin(), bias_.end(), row);
    const float* x = features.values.data() + r * in_;
    // Going through inputs outside and outputs inside walks the weights in memory order.
    for (std::size_t i = 0; i < in_; ++i) {
      const float xi = x[i];
      const float* w = weights_.data() + i * out_;
      for (std::size_t j = 0; j < out_; ++j) row[j] += xi * w[j];
    }
  }
  base::logger(kLogContentVec)
      ->debug("Applied final_proj: ({}, {}) -> ({}, {})", features.frames, in_, features.frames, out_);
  return result;
}

ContentVecEmbedder::ContentVecEmbedder(Session session) : session_(std::move(session)) {}

// Replaces any earlier projection but leaves the target width as it is.
void ContentVecEmbedder::set_final_projection(FinalProjection projection) { projection_ = std::move(projection); }

bool ContentVecEmbedder::has_output_ignoring_case(std::string_view name) const {
  return std::ranges::any_of(session_.outputs(),
                             [&](const ValueInfo& output) { return equals_ignoring_ascii_case(output.name, name); });
}

// On failure the target width stays unchanged. A model without units9 needs its projection set
// before this call.
RvcResult<void> ContentVecEmbedder::enable_256_channels() {
  if (!projection_ && !has_output_ignoring_case("units9")) {
    return std::unexpected(RvcError::model_load(
        "[CONTENTVEC_FEATURE_DIMENSION_UNAVAILABLE] ContentVec cannot produce the 256-channel features required by "
        "this RVC model"));
  }
  target_width_ = kNarrowWidth;
  base::logger(kLogContentVec)->info("ContentVec target dimension set to {}", target_width_);
  return {};
}

// Tests the names in the order extract prefers them. A model with units9 and unit12s but no unit12
// is Normal at width 256 and LegacyScaled at any other width.
FeatureScale ContentVecEmbedder::feature_scale() const {
  if (target_width_ == kNarrowWidth && has_output_ignoring_case("units9")) return FeatureScale::Normal;
  if (has_output_ignoring_case("unit12")) return FeatureScale::Normal;
  if (has_output_ignoring_case("unit12s")) return FeatureScale::LegacyScaled;
  return FeatureScale::Normal;
}

RvcResult<FeatureMatrix> ContentVecEmbedder::extract(std::span<const float> audio) {
  // The tensor wraps the caller's samples, which have to stay alive and unchanged until the run
  // has returned.
  auto input = Value::borrow_f32(audio, {1, static_cast<std::int64_t>(audio.size())});
  if (!input) return std::unexpected(RvcError::inference("Input tensor: " + input.error().text));
  const std::array<NamedValue, 1> inputs = {NamedValue{"audio", &*input}};
  auto outputs = session_.run(inputs);
  if (!outputs) {
    return std::unexpected(RvcError::inference("[CONTENTVEC_INFERENCE_FAILED] ContentVec run: " + outputs.error().text));
  }

  const Value* chosen = nullptr;
  bool chose_units9 = false;
  std::size_t expected_width = kContentVecWidth;
  // The assignment inside the condition is deliberate control flow: when units9 is not wanted or
  // not found, the next branch looks up unit12 and overwrites the pointer, and unit12s comes last.
  if (target_width_ == kNarrowWidth && (chosen = outputs->find("units9")) != nullptr) {
    chose_units9 = true;
    expected_width = kNarrowWidth;
  } else if ((chosen = outputs->find("unit12")) == nullptr) {
    chosen = outputs->find("unit12s");
  }
  if (chosen == nullptr) {
    return std::unexpected(
        RvcError::feature_extraction("ContentVec model has no usable units9/unit12/unit12s output"));
  }

  auto values = chosen->read_f32();
  if (!values) return std::unexpected(RvcError::feature_extraction("Extract: " + values.error().text));
  const auto& shape = values->shape;
  FeatureMatrix features;
  // Rank 1 carries no width, so the expected one divides the length: 1600 values at 768 give 2
  // frames. Rank 3 skips its first dimension, the batch.
  switch (shape.size()) {
    case 1:
      features.frames = values->values.size() / expected_width;
      features.width = expected_width;
      break;
    case 2:
      features.frames = static_cast<std::size_t>(shape[0]);
      features.width = static_cast<std::size_t>(shape[1]);
      break;
    case 3:
      features.frames = static_cast<std::size_t>(shape[1]);
      features.width = static_cast<std::size_t>(shape[2]);
      break;
    default:
      return std::unexpected(RvcError::feature_extraction("Invalid shape: " + shape_text(shape)));
  }
  const std::size_t wanted = features.frames * features.width;
  // Taking the last values of a span is undefined when more are asked for than it holds, so this
  // check must come first.
  if (wanted > values->values.size()) {
    return std::unexpected(RvcError::feature_extraction(fmt::format(
        "Reshape: {} frames of {} values need {} values, the output has {}", features.frames, features.width, wanted,
        values->values.size())));
  }
  // The last frames x width values: for a batch of several items, the last item.
  const auto kept = values->values.last(wanted);
  // Copied because the view points into the run's outputs, which end with this call. For shape [2,
  // 10, 768] the last 7680 of 15360 values are kept.
  features.values.assign(kept.begin(), kept.end());

  // Features from units9 skip the projection, which accepts only 768-wide input.
  if (target_width_ == kNarrowWidth && !chose_units9) {
    if (projection_) return projection_->apply(features);
    base::logger(kLogContentVec)->warn("256-dim requested but no final_proj loaded, returning 768-dim");
  }
  return features;
}

RvcResult<std::string> ContentVecEmbedder::end_profiling() {
  auto name = session_.end_profiling();
  if (!name) return std::unexpected(RvcError::inference("ContentVec profiling: " + name.error().text));
  return name;
}

}  // namespace kivo::core
