/*
 * Fetches the files of one speech model in turn and puts each in place only once it is complete.
 * The catalogue entry becomes a flat list of items, which is checked as a whole before anything is
 * created or requested. Then the model's id is claimed in the download registry, and a guard
 * object gives it back on return. A running byte count over all items feeds the progress events,
 * and the registry's cancel flag is read before and after each transfer.
 */
#include "app/speech/tts/tts_download.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>
#include <utility>

#include "app/inference/core_models/download_sources.h"
#include "app/speech/tts/tts_store.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadLogTarget = "app.tts";

// Accepts lower-case digits only, so an upper-case digest is refused just like an empty one.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An absolute http(s) address; the catalogue's addresses are bare paths when the build names no hub.
bool has_host(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Compares against the room left, because the sum itself could wrap. With a at 5 below the maximum
// and b at 10, the result is the maximum, where plain addition would give 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Removes the registry entry of one download on every way out.
class RegistryEntry {
 public:
  explicit RegistryEntry(std::string model_id) : model_id_(std::move(model_id)) {}
  ~RegistryEntry() { tts_download_registry().end(model_id_); }
  // A copy would end the same entry a second time, possibly after another download had claimed the
  // id.
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;

 private:
  std::string model_id_;
};

}  // namespace

std::vector<TtsDownloadItem> tts_download_items(const tts::TtsModelSpec& model_entry) {
  std::vector<TtsDownloadItem> items;
  for (const tts::TtsArtifact& artifact : model_entry.artifacts) {
    items.push_back({artifact.filename, artifact.url, artifact.sizeBytes, artifact.sha256});
  }
  for (const tts::TtsVoiceSpec& voice : model_entry.voices) {
    // A voice that lacks any of the four values is left out, so it counts neither towards the
    // number of files nor towards the total size.
    if (voice.file && voice.url && voice.sizeBytes && voice.sha256) {
      items.push_back({*voice.file, *voice.url, *voice.sizeBytes, *voice.sha256});
    }
  }
  return items;
}

fs::path tts_partial_path(const fs::path& destination) {
  const std::string name = destination.filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot is not taken as the start of an extension: ".data" becomes ".data.part".
  // Otherwise the last dot decides, so "model.tar.gz" becomes "model.tar.part". Files that differ
  // only in their extension share one partial name, so the items of a model must not be fetched in
  // parallel.
  if (dot == std::string::npos || dot == 0) return destination.parent_path() / (name + ".part");
  return destination.parent_path() / (name.substr(0, dot) + ".part");
}

std::expected<void, std::string> download_tts_model(const platform::Paths& paths,
                                                    std::span<const tts::TtsModelSpec> catalogue,
                                                    const DownloadServices& services, const std::string& model_id) {
  const auto model_entry = tts::find_tts_model(catalogue, model_id);
  if (!model_entry) return std::unexpected(std::string(kUnknownTtsModelText));
  const std::vector<TtsDownloadItem> items = tts_download_items(*model_entry);
  // A file this build has no hub address or no digest for is never requested, and the refusal
  // touches no folder.
  for (const TtsDownloadItem& item : items) {
    // All items are checked before the first transfer, so a model is not left half downloaded
    // because a later file has no address.
    if (!is_sha256_hex(item.sha256) || !has_host(item.url)) {
      const auto app_data = paths.roaming_data_dir();
      const std::string folder_text =
          app_data ? (*app_data / "tts" / "models" / model_entry->id).string() : std::string("its TTS model folder");
      return std::unexpected(
          download_not_set_up_text(model_entry->name, "Place its files in " + folder_text + " instead."));
    }
  }
  auto folder = tts_model_dir(paths, model_entry->id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto client = download_http_client(services);
  if (!client) return std::unexpected(std::move(client.error()));

  // Gives null when the id is already claimed. The guard below must come after this test, or the
  // refusal would end the entry of the download that is still running.
  const auto cancel = tts_download_registry().begin(model_id);
  if (!cancel) return std::unexpected(std::string("This TTS model is already downloading."));
  const RegistryEntry entry(model_id);

  std::uint64_t total = 0;
  // Files already on disk count as well, so the progress runs over the whole model and not just
  // over what is missing.
  for (const TtsDownloadItem& item : items) total = saturating_add(total, item.size);
  std::uint64_t done = 0;
  const auto count = static_cast<std::uint32_t>(items.size());
  for (std::uint32_t index = 0; index < count; ++index) {
    const TtsDownloadItem& item = items[index];
    if (cancel->load()) return std::unexpected(std::string("Download cancelled"));
    const fs::path destination = *folder / item.file_name;
    const TtsProgress progress{model_id, item.file_name, index, count, done, total};
    struct stat info {};
    // lstat makes a link count as missing even when its target has the right size. A file of
    // another size is fetched again.
    if (::lstat(destination.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == item.size) {
      done = saturating_add(done, item.size);
      if (services.emit) {
        TtsProgress kept = progress;
        // `done` already includes this file and the ones before it, so the copy carries no earlier
        // bytes on top. With files of 100 and 50 bytes and the first one present, the event
        // reports 100 of 150.
        kept.bytes_before = 0;
        services.emit(std::string(download_progress_event(kept)),
                      download_progress_payload(kept, item.file_name, done, total));
      }
      continue;
    }
    std::error_code error;
    // The item's name may contain subfolders, so the parent of the destination is created, not
    // just the model folder.
    base::create_own_folders(destination.parent_path(), error);
    if (error) return std::unexpected("Failed to create TTS folder: " + platform::system_error_text(error.value()));
    const fs::path temporary = tts_partial_path(destination);
    DownloadRequest request{
        .url = item.url,
        .temporary_path = temporary,
        .display_name = item.file_name,
        .expected_size = item.size,
        .expected_sha256 = item.sha256,
        .progress = progress,
        .cancel = cancel,
        .progress_step_percent = 1.0f,
    };
    if (auto fetched = download_file_with_progress(services, *client, request); !fetched) {
      // The result of this removal is not looked at; the caller gets the reason the transfer
      // failed.
      fs::remove(temporary, error);
      return std::unexpected(std::move(fetched.error()));
    }
    // Catches a cancel that arrives as the transfer ends, before the existing file is touched.
    if (cancel->load()) {
      fs::remove(temporary, error);
      return std::unexpected(std::string("Download cancelled"));
    }
    // Whatever has the name is removed itself, including a link, whose target stays. A folder with
    // contents makes the removal fail and ends the download.
    if (::lstat(destination.c_str(), &info) == 0) {
      fs::remove(destination, error);
      if (error) {
        return std::unexpected("Failed to replace " + item.file_name + ": " + platform::system_error_text(error.value()));
      }
    }
    // The partial file lies in the same folder as its destination, so this is a rename within one
    // directory and the final name never shows a half-written file.
    fs::rename(temporary, destination, error);
    if (error) return std::unexpected("Failed to save " + item.file_name + ": " + platform::system_error_text(error.value()));
    done = saturating_add(done, item.size);
  }
  // Also reached when every file was already present and nothing was fetched.
  base::logger(kDownloadLogTarget)->info("TTS model {} ready in {}", model_id, folder->string());
  return {};
}

}  // namespace kivo::app
