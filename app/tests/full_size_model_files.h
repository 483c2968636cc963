#pragma once
// Model files at the exact sizes of the published ones, made from the small generated graphs, so
// that a test can place them where a user places the real files and the program's own size checks
// (the one rule every reader of the core models follows) take them as installed.
//
//   ASSERT_TRUE(write_full_size_onnx(fixture("contentvec_unit12.onnx"), models / "contentvec.onnx",
//                                    378'550'151));
//
// The written file is the generated model followed by one more occurrence of the model's graph
// field holding a single initializer that no node reads. Protocol Buffers merge repeated
// occurrences of a message field, so the graph gains that initializer, and ONNX Runtime drops an
// initializer no node uses when it resolves the graph: the file loads and runs as the small graph
// does. The initializer's bytes are the file's tail and are left as a hole, so the file takes
// little room on disk.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "app/inference/inference_runtime/runtime_selection.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app::testing {

inline std::string protobuf_varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// The bytes appended before the initializer's data of `data_bytes` bytes.
inline std::string unused_initializer_head(std::uint64_t data_bytes) {
  constexpr std::string_view kName = "unused_filling";
  std::string tensor;
  tensor += '\x08' + protobuf_varint(data_bytes);                                   // dims
  tensor += "\x10\x02";                                                             // data_type UINT8
  tensor += '\x42' + protobuf_varint(kName.size()) + std::string(kName);            // name
  tensor += '\x4a' + protobuf_varint(data_bytes);                                   // raw_data
  const std::string initializer = '\x2a' + protobuf_varint(tensor.size() + data_bytes) + tensor;  // GraphProto.initializer
  return '\x3a' + protobuf_varint(initializer.size() + data_bytes) + initializer;  // ModelProto.graph
}

// Writes the ONNX model `source` to `target` grown to exactly `size_bytes`.
inline std::expected<void, std::string> write_full_size_onnx(const std::filesystem::path& source,
                                                             const std::filesystem::path& target,
                                                             std::uint64_t size_bytes) {
  std::ifstream in(source, std::ios::binary);
  const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return std::unexpected(fmt::format("cannot read {}", source.string()));
  if (model.empty() || size_bytes < model.size() + 64) return std::unexpected(fmt::format("{} does not fit", source.string()));
  std::uint64_t data = size_bytes - model.size() - 64;
  for (int step = 0; step < 16; ++step) {
    const std::uint64_t total = model.size() + unused_initializer_head(data).size() + data;
    if (total == size_bytes) break;
    data = total > size_bytes ? data - (total - size_bytes) : data + (size_bytes - total);
  }
  const std::string head = unused_initializer_head(data);
  if (model.size() + head.size() + data != size_bytes) return std::unexpected("no filling reaches the size");
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  base::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.is_open()) return std::unexpected(fmt::format("cannot create {}", target.string()));
  const std::string bytes = model + head;
  if (::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::ftruncate(file.get(), static_cast<off_t>(size_bytes)) != 0) {
    return std::unexpected(fmt::format("cannot write {}", target.string()));
  }
  return {};
}

// Both default core models in `folder` at their published sizes, made from the generated graphs
// `contentvec_graph` and `rmvpe_graph`: what a voice's worker loads and runs.
inline std::expected<void, std::string> write_full_size_core_models(const std::filesystem::path& folder,
                                                                    const std::filesystem::path& contentvec_graph,
                                                                    const std::filesystem::path& rmvpe_graph) {
  if (auto written = write_full_size_onnx(contentvec_graph, folder / kContentVecModelFile.filename,
                                          kContentVecModelFile.size_bytes);
      !written) {
    return written;
  }
  return write_full_size_onnx(rmvpe_graph, folder / kRmvpeModelFile.filename, kRmvpeModelFile.size_bytes);
}

// Both default core models in `folder` as files of their published sizes that hold no model and
// take no room on disk: for a voice whose worker never opens them (a scripted worker, the tone
// voice).
inline std::expected<void, std::string> write_core_model_stand_ins(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (const CoreModelFile& file : kDefaultCoreModelFiles) {
    const std::filesystem::path path = folder / file.filename;
    base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.is_open() || ::ftruncate(out.get(), static_cast<off_t>(file.size_bytes)) != 0) {
      return std::unexpected(fmt::format("cannot write {}", path.string()));
    }
  }
  return {};
}

}  // namespace kivo::app::testing
