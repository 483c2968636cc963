// Saving the library: the backup, refusals over a broken main file, the atomic write, and saves
// killed at random moments.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::soundboard_saving_test {

namespace fs = std::filesystem;
using soundboard_testing::empty_document;
using soundboard_testing::read_file;
using soundboard_testing::user_sound;
using soundboard_testing::write_file;

// The content depends on the number alone, so a test that reads a document back can rebuild the
// expected one from its number. The size varies as well: number 16 gives 16 % 7 + 1 = 3 sounds,
// each with 16 % 13 = 3 tags of 16 letters.
SoundboardOverlayV2 numbered_document(std::uint32_t number) {
  SoundboardOverlayV2 document = empty_document();
  document.user_boards.push_back(BoardRecord{.id = "board", .name = "Board " + std::to_string(number), .order = 0});
  // The comparison includes the upper bound, so there is at least one sound even when number % 7
  // is 0. A test below relies on that when it takes the first one.
  for (std::uint32_t i = 0; i <= number % 7; ++i) {
    SoundRecord sound = user_sound("s" + std::to_string(i), "s" + std::to_string(i) + ".wav");
    sound.tags.assign(number % 13, std::string(number % 50, 't'));
    document.user_sounds.push_back(sound);
  }
  return document;
}

// Inverse of numbered_document: it skips the six characters of "Board " and reads the rest, so
// "Board 42" gives 42. A document without a board, or with a name that has no digits there, makes
// it throw.
std::uint32_t number_of(const SoundboardOverlayV2& document) {
  return static_cast<std::uint32_t>(std::stoul(document.user_boards.at(0).name.substr(6)));
}

// Lists the files that match the name pattern of the save's temporaries. A folder that cannot be
// opened gives an empty list, since the error code form of the iterator then starts at its end.
std::vector<fs::path> temporaries(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".soundboard-") && name.ends_with(".tmp")) found.push_back(entry.path());
  }
  return found;
}

class LibrarySaving : public soundboard_testing::SoundboardFolderTest {};

TEST_F(LibrarySaving, FirstSaveWritesTheSameBytesTwiceAndCreatesTheFolder) {
  // The folder must be missing at the start, otherwise the test would not show that the save
  // creates it.
  ASSERT_FALSE(fs::exists(user_dir()));
  ASSERT_TRUE(save_soundboard_library(locations(), numbered_document(1)).has_value());
  // A first save has no earlier document to keep, so the backup receives the new one as well.
  EXPECT_EQ(read_file(locations().library_path), read_file(locations().backup_path));
  EXPECT_EQ(read_file(locations().library_path), serialize_library_document(numbered_document(1)).value());
  EXPECT_TRUE(temporaries(user_dir()).empty());
}

// Each save moves the document in the main file to the backup before the new one takes its place.
// The second half shows that the backup is written from the parsed document and is no byte copy: a
// member the reader does not know is missing from it.
TEST_F(LibrarySaving, BackupHoldsThePreviousDocumentWithoutUnknownMembers) {
  ASSERT_TRUE(save_soundboard_library(locations(), numbered_document(1)).has_value());
  ASSERT_TRUE(save_soundboard_library(locations(), numbered_document(2)).has_value());
  EXPECT_EQ(read_library_document(locations().backup_path).value(), numbered_document(1));
  EXPECT_EQ(read_library_document(locations().library_path).value(), numbered_document(2));

  std::string with_unknown = read_file(locations().library_path);
  // Position 1 is right behind the opening brace, and the trailing comma joins the new member to
  // those that follow, so the file stays valid JSON.
  with_unknown.insert(1, "\"unknown_member\": [1, 2],");
  write_file(locations().library_path, with_unknown);
  ASSERT_TRUE(save_soundboard_library(locations(), numbered_document(3)).has_value());
  EXPECT_EQ(read_file(locations().backup_path), serialize_library_document(numbered_document(2)).value());
}

TEST_F(LibrarySaving, BrokenMainFileIsNeverOverwritten) {
  ASSERT_TRUE(save_soundboard_library(locations(), numbered_document(1)).has_value());
  const std::string backup = read_file(locations().backup_path);
  // A schema version other than 2, a file one byte larger than 4 MiB (4,194,304 + 1), and JSON
  // that breaks off. The save must refuse each with the same text.
  const std::vector<std::string> broken = {
      std::string(R"({"schema_version": 3, "legacy_migration_completed": true})"),
      std::string(4'194'305, ' '),
      std::string("{"),
  };
  for (const std::string& bytes : broken) {
    // Only the first 40 characters go into the trace, as one of the texts is over four million
    // characters long.
    SCOPED_TRACE(bytes.substr(0, 40));
    write_file(locations().library_path, bytes);
    auto saved = save_soundboard_library(locations(), numbered_document(2));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "Soundboard metadata is corrupt; recover it before saving new changes");
    // The refusal has to leave both files as they were: the broken one for recovery, the backup
    // because it holds the last good document.
    EXPECT_EQ(read_file(locations().library_path), bytes);
    EXPECT_EQ(read_file(locations().backup_path), backup);
  }
}

TEST_F(LibrarySaving, DocumentThatFailsTheCheckWritesNothing) {
  SoundboardOverlayV2 document = numbered_document(1);
  // A copy of the first sound repeats its id, which is enough for the check to refuse the
  // document.
  document.user_sounds.push_back(document.user_sounds.front());
  auto saved = save_soundboard_library(locations(), document);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "Soundboard library contains an invalid or duplicate sound ID");
  // Even the folder is absent afterwards, so the check runs before anything is created on disk.
  EXPECT_FALSE(fs::exists(user_dir()));
}

TEST_F(LibrarySaving, BackupThatIsAFolderStopsTheSaveBeforeTheMainFile) {
  ASSERT_TRUE(save_soundboard_library(locations(), numbered_document(1)).has_value());
  fs::remove(locations().backup_path);
  // A plain file cannot be renamed over a directory, so replacing the backup is bound to fail.
  fs::create_directories(locations().backup_path / "inside");
  auto saved = save_soundboard_library(locations(), numbered_document(2));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "Failed to replace soundboard metadata atomically");
  // The main file still holds document 1 because the backup is written first and its failure ends
  // the save. The temporary made for the backup must be gone too.
  EXPECT_EQ(read_library_document(locations().library_path).value(), numbered_document(1));
  EXPECT_TRUE(temporaries(user_dir()).empty());
}

// Goes through the refusals in turn: a bare file name without a folder, a parent that cannot be
// created because a plain file stands in the path, and content one byte over 4 MiB. The last call
// shows that several missing folder levels are created.
TEST_F(LibrarySaving, AtomicWriteTexts) {
  EXPECT_EQ(write_soundboard_file_atomically("library.v2.json", "x").error().text(),
            "Soundboard metadata path has no parent directory");
  write_file(folder_ / "plain", "x");
  EXPECT_EQ(write_soundboard_file_atomically(folder_ / "plain" / "sub" / "f.json", "x").error().text(),
            "Failed to create the soundboard data directory");
  EXPECT_EQ(write_soundboard_file_atomically(folder_ / "f.json", std::string(4'194'305, ' ')).error().text(),
            "Soundboard metadata exceeds the supported size");
  EXPECT_FALSE(fs::exists(folder_ / "f.json"));
  ASSERT_TRUE(write_soundboard_file_atomically(folder_ / "a" / "b" / "f.json", "bytes").has_value());
  EXPECT_EQ(read_file(folder_ / "a" / "b" / "f.json"), "bytes");
}

TEST_F(LibrarySaving, ReplaceMovesTheFileOverItsTarget) {
  write_file(folder_ / "from", "new");
  write_file(folder_ / "to", "old");
  ASSERT_TRUE(replace_file_atomically(folder_ / "from", folder_ / "to").has_value());
  EXPECT_EQ(read_file(folder_ / "to"), "new");
  EXPECT_FALSE(fs::exists(folder_ / "from"));
  // The first call moved the source away, so repeating it has nothing to rename and must report an
  // error.
  EXPECT_EQ(replace_file_atomically(folder_ / "from", folder_ / "to").error().text(),
            "Failed to replace soundboard metadata atomically");
}

// ---- saves killed with SIGKILL -------------------------------------------------------------------

constexpr const char* kChildFolderVariable = "KIVO_SOUNDBOARD_SAVE_CHILD_HOME";
// Carries the number of the pipe's write end as decimal text. The descriptor itself stays open
// across execv because pipe sets no close-on-exec flag.
constexpr const char* kChildReadyVariable = "KIVO_SOUNDBOARD_SAVE_CHILD_READY_FD";
constexpr int kKillRounds = 20;

// The child: saves numbered documents, continuing after the one the main file holds, until killed.
[[noreturn]] void save_until_killed(const fs::path& home, int ready_fd) {
  const SoundboardLibraryPaths locations = soundboard_library_paths(testing::paths_under(home)).value();
  auto current = read_library_document(locations.library_path);
  // The outer result says whether reading worked, the inner one whether there was a document. With
  // document 41 in the main file the child goes on with 42, without a file it starts at 0, so
  // numbers keep rising from round to round.
  std::uint32_t number = current && *current ? number_of(**current) + 1 : 0;
  bool announced = false;
  while (true) {
    {
      // The guard lives in its own block, so the lock is held for one save at a time. A failed
      // save ends the process with code 3, which the parent tells apart from a kill.
      const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
      if (!save_soundboard_library(locations, numbered_document(number))) std::_Exit(3);
    }
    // The byte is sent once, after the first complete save. From then on the parent may count on
    // both the main file and the backup being there.
    if (!announced) {
      const char byte = 1;
      if (::write(ready_fd, &byte, 1) != 1) std::_Exit(4);
      announced = true;
    }
    ++number;
  }
}

// Starts this test program again with a filter naming the running test, so the new process reaches
// the same test body and takes the child's path there. The caller gets the process id, or -1 if
// fork failed.
pid_t start_child(const fs::path& home, int ready_fd) {
  const std::string filter = "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildFolderVariable, home.c_str(), 1);
    ::setenv(kChildReadyVariable, std::to_string(ready_fd).c_str(), 1);
    // execv takes pointers to non-const characters but does not change the strings, which is what
    // makes the casts acceptable.
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    ::execv("/proc/self/exe", argv);
    // Reached only when execv fails. Returning instead would leave a second copy of the test run
    // going.
    std::_Exit(127);
  }
  return pid;
}

TEST_F(LibrarySaving, KilledSavesLeaveTheLastDocumentAndItsPredecessor) {
  // The variable is set only in the restarted process. The call never returns, so the code below
  // runs in the parent alone; the child saves into the parent's folder, taken from the variable.
  if (const char* home = std::getenv(kChildFolderVariable)) {
    save_until_killed(home, std::atoi(std::getenv(kChildReadyVariable)));
  }
  fs::create_directories(user_dir());
  // A temporary some earlier process left behind.
  const fs::path planted = user_dir() / ".soundboard-00000000-0000-4000-8000-000000000000.tmp";
  write_file(planted, "left behind");
  // Temporaries known so far, with their content. Saves must neither reuse nor alter files left by
  // other processes, so each round compares them again.
  std::map<fs::path, std::string> leftovers{{planted, "left behind"}};

  // The fixed seed repeats the same delays on each run, but the point a save has reached when the
  // signal arrives still varies with scheduling.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> delay_us(0, 20'000);
  for (int round = 0; round < kKillRounds; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = start_child(folder_, ready[1]);
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char byte = 0;
    // Waits for the child's first save. The parent has closed its own write end, so if the child
    // dies earlier the read returns 0 at once and does not hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child saved nothing";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The files are examined only after the child has been reaped, when it can no longer write. An
    // exit code such as 3 or 127 fails the next check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    auto main = read_library_document(locations().library_path);
    ASSERT_TRUE(main.has_value()) << main.error().text();
    ASSERT_TRUE(main->has_value());
    const std::uint32_t number = number_of(**main);
    // Rebuilding the document from its number and comparing it whole shows that the main file is
    // never a mixture of two saves.
    EXPECT_EQ(**main, numbered_document(number));
    auto backup = read_library_document(locations().backup_path);
    ASSERT_TRUE(backup.has_value() && backup->has_value());
    // Between a save's two writes the backup already holds the main file's document.
    const bool predecessor = number > 0 && **backup == numbered_document(number - 1);
    // If the kill falls between the writes of save 8, the main file and the backup both hold 7;
    // after a complete save 8 the backup holds 7 beside 8. The test for number > 0 keeps number -
    // 1 from wrapping round at 0.
    EXPECT_TRUE(predecessor || **backup == numbered_document(number)) << number_of(**backup) << " beside " << number;

    // Known temporaries are compared first, then new ones are added. emplace leaves an existing
    // entry alone, so the content first recorded remains the reference.
    for (const auto& [path, bytes] : leftovers) EXPECT_EQ(read_file(path), bytes) << path;
    for (const fs::path& path : temporaries(user_dir())) leftovers.emplace(path, read_file(path));
  }
}

}  // namespace kivo::app::soundboard_saving_test
