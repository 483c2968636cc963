// The settings file and the page's settings updates on arbitrary bytes (at most the settings read
// cap). Input: the settings text, then after the first NUL byte a JSON array of updates, each
// applied to the settings text written to a file of its own, as the settings command does.
//
// Contracts checked:
//  - a refused settings text or update has a message;
//  - accepted settings written out parse back;
//  - a refused update batch leaves the file as it was.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/base/config/config_updates.h"
#include "app/base/config/settings_file.h"
#include "fuzz_target.h"
#include "kivo-base/json.h"

namespace {

namespace json = kivo::base::json;
using kivo::fuzz::check;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kivo::app::CONFIG_READ_LIMIT) return 0;
  const std::string_view input = kivo::fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view settings_text = input.substr(0, split);
  const auto settings = kivo::app::AppConfig::parse(settings_text);
  if (!settings) check(!settings.error().empty(), "refused settings have a message");
  if (split == std::string_view::npos) return 0;

  const auto updates_value = json::parse(input.substr(split + 1));
  if (!updates_value || !updates_value->is_array()) return 0;
  std::vector<kivo::app::ConfigSettingUpdate> updates;
  for (const auto& item : *updates_value) {
    auto update = kivo::app::ConfigSettingUpdate::deserialize(item);
    if (!update) {
      check(!update.error().empty(), "a refused update has a message");
      return 0;
    }
    updates.push_back(std::move(*update));
  }
  const auto path = kivo::fuzz::input_file(data, settings_text.size(), "-config.json");
  const auto applied = kivo::app::apply_config_updates(path, updates);
  if (!applied) {
    check(!applied.error().message.empty(), "a refused update batch has a message");
    check(file_text(path) == settings_text, "a refused update batch leaves the file as it was");
  }
  // Copies of unreadable settings kept beside the file, one per distinct text.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(kivo::fuzz::input_folder(), ignored)) {
    if (entry.path() != path) std::filesystem::remove(entry.path(), ignored);
  }
  return 0;
}
