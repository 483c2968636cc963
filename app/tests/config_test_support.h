#pragma once
// What the settings tests share: a temporary folder per test and sections written back as text.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"

namespace kivo::app::testing {

// A fresh folder under the system's temporary folder, removed after the test.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("kivo-app-test-" + base::uuid_v4());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

// Paths whose home is `folder`, with every folder of the program under it: the roaming data
// folder is <folder>/data/daze.marlquist.app, the executable <folder>/bin/kivo-daze.
inline platform::Paths paths_under(const std::filesystem::path& folder) {
  platform::PathEnvironment environment;
  environment.home = folder.string();
  environment.xdg_data_home = (folder / "data").string();
  environment.xdg_state_home = (folder / "state").string();
  environment.xdg_config_home = (folder / "config").string();
  environment.executable = folder / "bin" / "kivo-daze";
  return platform::Paths(environment);
}

template <class Section>
std::string written(const Section& section) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  section.serialize(out);
  return out.take();
}

// The section read from `text` and written back compactly, or the reader's message.
template <class Section>
std::string round_trip(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto section = Section::deserialize(value.value_or(base::json::Value()));
  return section ? written(*section) : section.error();
}

// `text` with its first `replaced` put as `by`.
inline std::string with(std::string_view text, std::string_view replaced, std::string_view by) {
  std::string result(text);
  const std::size_t at = result.find(replaced);
  EXPECT_NE(at, std::string::npos) << replaced;
  return at == std::string::npos ? result : result.replace(at, replaced.size(), by);
}

}  // namespace kivo::app::testing
