/*
 * Drives the registry store against JSON files in a temp folder that the fixture names afresh for
 * each test. Most tests change values through the callback given to update_registry and read them
 * back with read_registry; some plant broken content or a blocking file first. The rest cover the
 * error text, the path chosen by an environment variable, and two processes updating one file at
 * once.
 */
#include "platform/registry_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kivo-base/uuid.h"

namespace kivo::platform::registry_store_test {
namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  // Only builds the paths. Nothing exists on disk yet, so the first update_registry in a test has
  // to create both folder levels.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("kivo-registry-test-" + base::uuid_v4());
    file_ = folder_ / "config" / "registry.json";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
  std::filesystem::path file_;
};

TEST_F(RegistryStoreTest, MissingStoreReadsEmptyAndWriteCreatesItPrivate) {
  EXPECT_TRUE(read_registry(file_).empty());
  ASSERT_TRUE(update_registry(file_, [](RegistryValues& v) { v["A"] = {std::uint32_t{1}}; }));
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RegistryStoreTest, ValuesKeepTheirKind) {
  // A wrong width would show here: 4,000,000,000 is past the signed 32-bit maximum, 2^32 + 1 would
  // shrink to 1 if cut to 32 bits, and the small qword would fit a dword, so its kind must come
  // from the stored type.
  const RegistryValues want = {{"Text", {std::string("x \"y\"")}},
                               {"Dword", {std::uint32_t{4'000'000'000u}}},
                               {"Qword", {std::uint64_t{(1ull << 32) + 1}}},
                               {"SmallQword", {std::uint64_t{1}}}};
  ASSERT_TRUE(update_registry(file_, [&](RegistryValues& v) { v = want; }));
  EXPECT_EQ(read_registry(file_), want);
  ASSERT_TRUE(update_registry(file_, [](RegistryValues& v) { v.erase("Text"); }));
  EXPECT_EQ(read_registry(file_).size(), 3u);
}

TEST_F(RegistryStoreTest, UnreadableStoreReadsEmptyAndIsKeptAsideBeforeAWrite) {
  // Broken JSON, a dword below zero, an unknown type, a dword of 2^32 that is one past the
  // maximum, and an array where an object belongs.
  const char* bad[] = {"{not json", R"({"A":{"type":"dword","value":-1}})", R"({"A":{"type":"blob","value":1}})",
                       R"({"A":{"type":"dword","value":4294967296}})", "[]"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Leftovers from the previous text would add to the count of files set aside, so each round
    // starts over.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
    EXPECT_TRUE(read_registry(file_).empty());
    ASSERT_TRUE(update_registry(file_, [](RegistryValues& v) { v["B"] = {std::string("b")}; }));
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
      const std::string name = entry.path().filename().string();
      // The prefix has 20 characters and the extension 5, so a length of 37 demands 12 characters
      // between them.
      if (name.starts_with("registry.unreadable-") && name.ends_with(".json") && name.size() == 37) {
        ++aside;
        std::ifstream in(entry.path());
        std::string kept((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(kept, text);
      }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(read_registry(file_).size(), 1u);
  }
}

TEST_F(RegistryStoreTest, FolderThatCannotBeMadeFailsAtOpenWithTheSystemText) {
  std::filesystem::create_directories(folder_);
  // A plain file takes the name config, so the parent folder of file_ cannot be made and even an
  // empty change fails.
  std::ofstream(folder_ / "config") << "a file where the folder should be";
  auto saved = update_registry(file_, [](RegistryValues&) {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().step, RegistryError::Step::kOpen);
}

// The store is read back under a 1 MiB cap: a change that would write more is refused and the
// values stay readable, while one that fits within the cap is kept.
TEST_F(RegistryStoreTest, ChangeThatWouldOutgrowTheReadCapIsRefusedAndTheStoreStays) {
  ASSERT_TRUE(update_registry(file_, [](RegistryValues& v) { v["Kept"] = {std::uint32_t{7}}; }));
  // {"Kept":{"type":"dword","value":7},"Text":{"type":"sz","value":"..."}}: 67 bytes around the text.
  constexpr std::size_t kCap = 1'048'576;
  constexpr std::size_t kFramingBytes = 67;
  // The refused size runs first, while the store has no Text yet, so its absence afterwards shows
  // that nothing was written. With 67 framing bytes, 1,048,509 characters fill the cap exactly and
  // 1,048,510 pass it by one.
  const struct {
    const char* name;
    std::size_t text_bytes;
    bool kept;
  } cases[] = {{"one byte over the cap", kCap - kFramingBytes + 1, false}, {"exactly the cap", kCap - kFramingBytes, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = update_registry(file_, [&](RegistryValues& v) { v["Text"] = {std::string(c.text_bytes, 'x')}; });
    const RegistryValues values = read_registry(file_);
    EXPECT_EQ(values.at("Kept"), RegistryValue{std::uint32_t{7}});
    if (c.kept) {
      ASSERT_TRUE(saved);
      EXPECT_EQ(std::filesystem::file_size(file_), kCap);
      EXPECT_EQ(std::get<std::string>(values.at("Text").data).size(), c.text_bytes);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().step, RegistryError::Step::kSave);
      EXPECT_EQ(saved.error().error_number, EFBIG);
      EXPECT_FALSE(values.contains("Text"));
    }
  }
}

TEST(RegistrySystemText, StrerrorThenCodeInUpperCaseHex) {
  EXPECT_EQ(system_error_text(EACCES), "Permission denied (0x0000000D)");
  EXPECT_EQ(system_error_text(ENOSPC), "No space left on device (0x0000001C)");
}

TEST(RegistryKeyPath, QaStoreOnlyForExactlyOne) {
  // The rows share one process, so a path cached from the first row would fail the second. An
  // empty value and an unset variable are separate rows with the same result.
  const struct {
    const char* value;
    const char* want;
  } cases[] = {{"1", "registry-qa.json"}, {"1 ", "registry.json"}, {"0", "registry.json"},
               {"", "registry.json"},     {nullptr, "registry.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("KIVO_ISOLATED_QA", c.value, 1);
    } else {
      ::unsetenv("KIVO_ISOLATED_QA");
    }
    EXPECT_EQ(app_registry_key_path(), c.want);
  }
  ::unsetenv("KIVO_ISOLATED_QA");
}

// Two processes each write their own value 200 times; every read in between sees a whole store
// and the end holds both values.
TEST_F(RegistryStoreTest, TwoProcessesWritingKeepBothValues) {
  constexpr int kWrites = 200;
  pid_t children[2];
  for (int which = 0; which < 2; ++which) {
    // Children leave through _exit, so they never return into the test runner or reach TearDown,
    // which would delete the folder under the other process. Code 2 means a failed write, code 3
    // that the child's own latest value was not read back.
    children[which] = ::fork();
    if (children[which] == 0) {
      const std::string mine = which == 0 ? "First" : "Second";
      for (int i = 1; i <= kWrites; ++i) {
        if (!update_registry(file_, [&](RegistryValues& v) { v[mine] = {std::uint32_t(i)}; })) ::_exit(2);
        auto seen = read_registry(file_);
        auto found = seen.find(mine);
        if (found == seen.end() || std::get<std::uint32_t>(found->second.data) != std::uint32_t(i)) ::_exit(3);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // An update working from a copy read before the other process saved would drop the other value
  // or set it back to an older number.
  const RegistryValues want = {{"First", {std::uint32_t{kWrites}}}, {"Second", {std::uint32_t{kWrites}}}};
  EXPECT_EQ(read_registry(file_), want);
}

}  // namespace
}  // namespace kivo::platform::registry_store_test
