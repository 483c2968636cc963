#pragma once
// Downloading one speech model file by file into its model folder through the shared downloader,
// with "tts-download-progress" events and cancellation through the download registry.
//
//   auto done = download_tts_model(paths, catalogue, services, "kokoro-fp32");   // blocks for minutes
//
// Files already present at their exact size are kept unchecked; others are fetched to a ".part"
// file (size and SHA-256 checked) and renamed into place. A model with a file whose digest this
// build does not carry is refused before any request. The registry entry of the id is removed on
// every way out. Run on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/inference/model_downloader/model_downloader.h"
#include "kivo-tts/catalogue.h"
#include "platform/paths.h"

namespace kivo::app {

struct TtsDownloadItem {
  std::string file_name{};  // relative to the model folder
  std::string url{};
  std::uint64_t size = 0;
  std::string sha256{};
};

// The artifacts in order, then every voice with file, url, size and digest.
std::vector<TtsDownloadItem> tts_download_items(const tts::TtsModelSpec& model_entry);

// The destination with its extension replaced by "part" ("model.onnx" -> "model.part"), or
// ".part" added when the name has none.
std::filesystem::path tts_partial_path(const std::filesystem::path& destination);

std::expected<void, std::string> download_tts_model(const platform::Paths& paths,
                                                    std::span<const tts::TtsModelSpec> catalogue,
                                                    const DownloadServices& services, const std::string& model_id);

}  // namespace kivo::app
