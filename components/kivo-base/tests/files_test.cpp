/*
 * Checks capped reads, atomic writes and copies, the sweep of leftover temporaries and the
 * creation of the program's own folders, on a real file system. FilesTest gives its tests a fresh
 * folder, and many of them end by comparing the folder's full listing, which is how a forgotten
 * temporary shows up. Some tests change state of the whole process, such as the umask or the file
 * size limit, and must put it back before anything else runs. Others fork children or start
 * threads to meet a save halfway through.
 */
#include "kivo-base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"

namespace kivo::base::files_test {
namespace {

namespace fs = std::filesystem;

// Owns one temporary folder per test, made in SetUp and deleted with its content in TearDown. The
// helpers use the standard library and plain system calls rather than the functions under test, so
// a fault there cannot hide itself.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "kivo-files-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable, and the finished
    // name is read from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, so a failed cleanup
    // does not fail the test.
    fs::remove_all(dir_, ignored);
  }

  // Creates the file or overwrites it whole. The stream is closed when the statement ends, so the
  // content can be read as soon as this returns; the mode is left to the umask.
  fs::path put(const std::string& name, const std::string& content) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A file that cannot be opened gives an empty string, so a comparison with "" does not prove
  // that the file exists.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified. Sorting by bytes puts the names that start with a dot, such
    // as temporaries, before those that start with a letter.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. Links are
  // followed. If stat fails the test is marked as failed and 0 comes back; an ASSERT would not
  // compile in a function that returns a value.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, CappedReadReturnsBytesUpToTheCapAndRefusesMore) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t cap;
    // Empty when the read should succeed; otherwise the cap, then the size found.
    std::optional<CappedReadError::TooLarge> too_large;
  };
  // The cap itself is still allowed: 16 bytes pass with cap 16, 17 do not. The last row shows that
  // the read neither strips a byte order mark, nor changes line ends, nor checks for UTF-8.
  const Case cases[] = {
      {"exactly the cap", std::string(16, 'x'), 16, std::nullopt},
      {"one over the cap", std::string(17, 'x'), 16, CappedReadError::TooLarge{16, 17}},
      {"empty", "", 16, std::nullopt},
      {"empty with cap 0", "", 0, std::nullopt},
      {"ten bytes with cap four", "0123456789", 4, CappedReadError::TooLarge{4, 10}},
      {"bytes as stored", "\xEF\xBB\xBF{\r\n}\xFF", 64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_file_capped(put("f", c.content), c.cap);
    if (c.too_large) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (CappedReadError{*c.too_large}));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.content);
    }
  }
}

TEST_F(FilesTest, CappedReadErrorTexts) {
  EXPECT_EQ(read_file_capped(put("ten", "0123456789"), 4).error().text(), "file is too large (10 bytes; maximum 4)");
  // Built by hand, because read_file_capped returns bytes that are not UTF-8 as they are.
  EXPECT_EQ((CappedReadError{CappedReadError::NotUtf8{}}).text(), "file is not valid UTF-8");

  const auto missing = read_file_capped(dir_ / "missing.json", 16);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().text(), "file read failed: No such file or directory");
}

// A /proc file reports size 0 at the check and then delivers more than the cap, like a file that
// grows between the size check and the read.
TEST_F(FilesTest, CappedReadStopsAtCapPlusOneWhenTheFileGrows) {
  const auto got = read_file_capped("/proc/self/status", 100);
  ASSERT_FALSE(got.has_value());
  // The 101 is the number of bytes read, not the file's size: one byte past the cap is enough to
  // know that it is exceeded.
  EXPECT_EQ(got.error(), (CappedReadError{CappedReadError::TooLarge{100, 101}}));
}

// Files users bring may be FIFOs: one without a writer would block the open, one with a silent
// writer the read. Both, and every other file that is not regular, are refused without waiting.
TEST_F(FilesTest, CappedReadRefusesWhatIsNotARegularFile) {
  const fs::path lonely = dir_ / "no-writer";
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
  const fs::path silent = dir_ / "silent-writer";
  ASSERT_EQ(::mkfifo(silent.c_str(), 0600), 0);
  // On Linux, opening a FIFO for reading and writing succeeds without a peer, where a write-only
  // non-blocking open would fail. The descriptor counts as a writer that sends nothing, so it must
  // stay open until the loop is done.
  const int writer = ::open(silent.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const fs::path link = dir_ / "link-to-fifo";
  fs::create_symlink(lonely, link);

  struct Case {
    const char* name;
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {"FIFO without a writer", lonely, "file read failed: not a regular file"},
      {"FIFO with a silent writer", silent, "file read failed: not a regular file"},
      {"link to a FIFO", link, "file read failed: not a regular file"},
      {"character device", "/dev/zero", "file read failed: not a regular file"},
      {"folder", dir_, "file read failed: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cap of 1 MiB keeps the size from being the reason for a refusal.
    const auto got = read_file_capped(c.path, 1 << 20);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<CappedReadError::Io>(got.error().kind));
    // Callers may treat "not found" as a normal first start, so a path that exists but cannot be
    // read must not look like that.
    EXPECT_FALSE(got.error().is_not_found());
    EXPECT_EQ(got.error().text(), c.text);
  }
  ::close(writer);

  const fs::path file_link = dir_ / "link-to-file";
  fs::create_symlink(put("plain.json", "{}"), file_link);
  // Links as such are accepted; what counts is the type of the file they lead to.
  const auto through_link = read_file_capped(file_link, 16);
  ASSERT_TRUE(through_link.has_value()) << through_link.error().text();
  EXPECT_EQ(*through_link, "{}");
}

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The three overlong rows are longer spellings of "/" (0x2F), which must not pass as a second
  // form of it. ED A0 80 would be U+D800, the first surrogate, and F4 90 80 80 would be U+110000,
  // one past the largest code point. In E2 28 A1 the second byte is a plain "(".
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "config.json", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated at the end", "ok\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"invalid lead", "\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST_F(FilesTest, AtomicWriteReplacesContentAndSetsExactMode) {
  const fs::path target = put("config.json", "old content");
  ::chmod(target.c_str(), 0644);

  ASSERT_TRUE(write_file_atomic(target, "new", 0600).has_value());
  EXPECT_EQ(slurp(target), "new");
  // The mode asked for wins over the 0644 that the replaced file had.
  EXPECT_EQ(mode_of(target), 0600u);

  // The umask does not narrow the mode asked for.
  const fs::path created = dir_ / "shared.json";
  ASSERT_TRUE(write_file_atomic(created, "", 0664).has_value());
  EXPECT_EQ(slurp(created), "");
  // With the common umask of 022 a plain open would have left 0644 here.
  EXPECT_EQ(mode_of(created), 0664u);

  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "shared.json"}));
}

TEST_F(FilesTest, AtomicWriteFailureLeavesTargetAndNoTemporaryFile) {
  fs::create_directory(dir_ / "folder");
  put("plain", "not a folder");
  struct Case {
    const char* name;
    fs::path target;
    AtomicWriteStep step;
    std::errc error;
  };
  // The step tells how far the save came. The temporary is created beside the target, so a bad
  // parent fails at once, while a target that is a folder is noticed at the final replace, when
  // the temporary has already been written.
  const Case cases[] = {
      {"target is a folder", dir_ / "folder", AtomicWriteStep::kReplace, std::errc::is_a_directory},
      {"parent is a file", dir_ / "plain" / "x.json", AtomicWriteStep::kCreateTemporary, std::errc::not_a_directory},
      {"parent is missing", dir_ / "missing" / "x.json", AtomicWriteStep::kCreateTemporary,
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write_file_atomic(c.target, "data", 0600);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_EQ(written.error().error, c.error);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_EQ(slurp(dir_ / "plain"), "not a folder");
  // For the folder case this also shows that the written temporary was removed again.
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "plain"}));
}

// A file size limit makes the write itself fail after the temporary file exists.
TEST_F(FilesTest, AtomicWriteFailingMidWayKeepsTheOldFile) {
  const fs::path target = put("voices.json", "old");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with "file too large" instead.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  // Lowering the soft limit alone keeps the hard limit, so an unprivileged process can raise it
  // back afterwards.
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);

  const auto written = write_file_atomic(target, "far more than four bytes", 0600);

  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are restored before the assertions, because a failing ASSERT leaves the
  // function and the 4-byte limit would stay for the tests that follow.
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, AtomicWriteStep::kWriteTemporary);
  EXPECT_EQ(written.error().error, std::errc::file_too_large);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"voices.json"}));
}

// The temporary name adds 42 bytes to the target's; every name the file system takes must still
// be writable, also one whose cut falls inside a multi-byte character.
TEST_F(FilesTest, AtomicWriteTakesEveryNameUpToTheLimit) {
  const std::size_t limit = static_cast<std::size_t>(::pathconf(dir_.c_str(), _PC_NAME_MAX));
  ASSERT_GE(limit, 214u);
  // With a limit of 255, the 42 added bytes leave 213 for the target's part. The leading "x"
  // shifts the characters: 213 is 71 times 3, so without it a cut there would fall between two
  // characters, and with it the cut falls inside one. The string ends at 1 + 84 * 3 = 253 bytes.
  std::string three_byte_characters = "x";
  while (three_byte_characters.size() + 3 <= limit) three_byte_characters += "\xE2\x82\xAC";
  // At a limit of 255, 213 is the longest name whose temporary name still fits unshortened, and
  // 214 is the first that does not.
  const std::string names[] = {
      std::string(213, 'a'),
      std::string(214, 'b'),
      std::string(limit - 5, 'c') + ".json",
      three_byte_characters,
  };
  std::vector<std::string> want;
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    const fs::path target = dir_ / name;
    const auto created = write_file_atomic(target, "first", 0600);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    const auto replaced = write_file_atomic(target, "second", 0600);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(slurp(target), "second");
    want.push_back(name);
  }
  // The variant that does not replace needs the same shortening, so it gets a name of the full
  // length too.
  const auto fresh = write_file_atomic_no_replace(dir_ / std::string(limit, 'd'), "only", 0600);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  want.push_back(std::string(limit, 'd'));

  // One byte more is too long for the target itself, so no choice of temporary name could help.
  const auto too_long = write_file_atomic(dir_ / std::string(limit + 1, 'e'), "x", 0600);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().error, std::errc::filename_too_long);

  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
}

TEST_F(FilesTest, AtomicWriteNoReplaceCreatesButNeverReplaces) {
  const fs::path fresh = dir_ / "preset.json";
  ASSERT_TRUE(write_file_atomic_no_replace(fresh, "first", 0644).has_value());
  EXPECT_EQ(slurp(fresh), "first");
  EXPECT_EQ(mode_of(fresh), 0644u);

  const auto again = write_file_atomic_no_replace(fresh, "second", 0644);
  ASSERT_FALSE(again.has_value());
  // An existing target is reported under the replace step, although this function does not
  // replace; callers tell the case apart by file_exists.
  EXPECT_EQ(again.error().step, AtomicWriteStep::kReplace);
  EXPECT_EQ(again.error().error, std::errc::file_exists);
  EXPECT_EQ(again.error().text(), "failed to replace file: File exists");
  EXPECT_EQ(slurp(fresh), "first");
  // The refused second save has removed its own temporary.
  EXPECT_EQ(entries(), (std::vector<std::string>{"preset.json"}));
}


// A writer never leaves a file its own reader turns away: bytes over the reader's cap are refused
// before anything is created, and bytes up to it read back whole.
TEST_F(FilesTest, AtomicWriteRefusesWhatItsReaderWouldRefuse) {
  const fs::path target = put("config.json", "old");
  struct Case {
    const char* name;
    bool replace;
    fs::path target;
    std::string bytes;
    bool refused;
  };
  // The order of the rows matters. The refused creation runs while fresh.json is still absent, and
  // the accepted one after it would fail with file_exists if the refusal had left a file.
  const Case cases[] = {
      {"replacing, one byte over the cap", true, target, "12345", true},
      {"replacing, at the cap", true, target, "1234", false},
      {"creating, one byte over the cap", false, dir_ / "fresh.json", "12345", true},
      {"creating, at the cap", false, dir_ / "fresh.json", "1234", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional keeps "no file" apart from "empty file", which slurp alone would not.
    const std::optional<std::string> before = fs::exists(c.target) ? std::optional(slurp(c.target)) : std::nullopt;
    const auto written = c.replace ? write_file_atomic(c.target, c.bytes, 0600, 4)
                                   : write_file_atomic_no_replace(c.target, c.bytes, 0600, 4);
    if (c.refused) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().step, AtomicWriteStep::kCheckSize);
      EXPECT_EQ(written.error().error, std::errc::file_too_large);
      // The cap given to the writer is 4 and the text has 5 bytes; both numbers appear in the
      // message.
      EXPECT_EQ(written.error().text(), "file would be too large to read back (5 bytes; maximum 4)");
      EXPECT_EQ(fs::exists(c.target) ? std::optional(slurp(c.target)) : std::nullopt, before);
    } else {
      ASSERT_TRUE(written.has_value()) << written.error().text();
      // Read back with the same cap of 4, which is the promise that the writer's limit makes.
      EXPECT_EQ(read_file_capped(c.target, 4), c.bytes);
    }
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "fresh.json"}));
}

// Only the writer's own temporaries of the target go, and only those no writer holds: a writer
// holds its temporary's lock until the rename.
TEST_F(FilesTest, StaleTemporariesOfTheTargetGoAndHeldOnesStay) {
  const std::string id = uuid_v4();
  const fs::path target = put("config.json", "settings");
  const std::string stale = ".config.json." + id + ".tmp";
  const std::string held = ".config.json." + uuid_v4() + ".tmp";
  // Near misses of the pattern "." + target name + "." + uuid + ".tmp". Most reuse the valid id,
  // so that one other part of the name is what rules them out: the leading dot, the target's name,
  // the dot before the id or the ending.
  const std::vector<std::string> others = {
      ".config.json." + std::string(36, 'x') + ".tmp",  // no uuid
      ".config.json.notauuid.tmp",
      ".config.json." + id + ".tmp.bak",
      "config.json." + id + ".tmp",
      ".voices.json." + id + ".tmp",
      ".config.json" + id + ".tmp",
      ".config.json." + id.substr(0, 35) + "G.tmp",
  };
  put(stale, "left by a killed save");
  put(held, "being written");
  for (const std::string& other : others) put(other, "not a temporary of config.json");
  fs::create_directory(dir_ / (".config.json." + uuid_v4() + ".tmp"));  // not a regular file
  // The name fits, but it is a link; the sweep has to leave it, as it does the folder above.
  fs::create_symlink(target, dir_ / (".config.json." + uuid_v4() + ".tmp"));

  const UniqueFd writer(::open((dir_ / held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.is_open());
  // flock ties the lock to this open of the file, not to the process, so the sweep's own attempt
  // conflicts with it even though both run in one process. A read-only descriptor is enough to
  // lock.
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  const std::vector<std::string> before = entries();

  // The result counts the files removed; here it is the unlocked one.
  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  std::vector<std::string> want = before;
  std::erase(want, stale);
  EXPECT_EQ(entries(), want);

  // The next save of the target sweeps too; the held temporary outlives it.
  put(stale, "left by another killed save");
  ASSERT_TRUE(write_file_atomic(target, "new settings", 0600).has_value());
  // Neither the stale file nor the save's own temporary is left. The target was in the list
  // before, so the expected names do not change.
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(slurp(dir_ / held), "being written");

  // Once the lock is gone nothing marks the file as in use, and the next sweep takes it.
  ASSERT_EQ(::flock(writer.get(), LOCK_UN), 0);
  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  std::erase(want, held);
  EXPECT_EQ(entries(), want);
  // A missing folder has nothing to sweep and counts as 0.
  EXPECT_EQ(remove_stale_temporaries(dir_ / "missing" / "config.json"), 0u);
}

// A caller's own temporary names: the write creates prefix + uuid + ".tmp" and sweeps nothing, so
// leftovers under that name and the default sweep's names stay for the caller.
TEST_F(FilesTest, AtomicWriteWithTheCallersTemporaryNamesRemovesNoLeftovers) {
  const fs::path target = dir_ / "library.v2.json";
  const std::string own_leftover = ".soundboard-" + uuid_v4() + ".tmp";
  const std::string default_leftover = ".library.v2.json." + uuid_v4() + ".tmp";
  put(own_leftover, "left by a killed save");
  put(default_leftover, "left by another writer");
  // With a read cap of 8, "document" just fits with its 8 bytes, while "too long!" has 9 and is
  // refused.
  const AtomicWriteOptions options{.mode = 0640, .read_cap = 8, .temporary_prefix = ".soundboard-", .folder_sync_required = true};
  ASSERT_TRUE(write_file_atomic(target, "document", options).has_value());
  EXPECT_EQ(slurp(target), "document");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{default_leftover, own_leftover, "library.v2.json"}));
  const auto refused = write_file_atomic(target, "too long!", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, AtomicWriteStep::kCheckSize);
  EXPECT_EQ(slurp(target), "document");
}

// Writers in child processes are killed with SIGKILL in the middle of their saves: each save
// sweeps what the kills before it left, and the next start (remove_stale_temporaries) leaves none
// of a kill's temporaries; the target always holds one whole save.
TEST_F(FilesTest, TemporariesOfKilledWritersAreGoneAfterTheNextStart) {
  const fs::path target = dir_ / "config.json";
  const std::string payload(256 * 1024, 'k');
  // A fixed seed repeats the same series of delays, though the moment at which a kill lands still
  // depends on scheduling.
  std::mt19937 random(20261218);
  // Counts by name, whatever the state of the file. The loop below uses it to stop once a kill has
  // left something to sweep, and gives up after 200 rounds.
  const auto temporaries = [&] {
    std::size_t count = 0;
    for (const std::string& name : entries()) count += name.starts_with(".config.json.") && name.ends_with(".tmp");
    return count;
  };
  // At least 12 kills, the last of them inside a save (most kills are: the save's write and sync
  // take most of a loop).
  for (int round = 0; round < 200 && !(round >= 12 && temporaries() > 0); ++round) {
    std::error_code ignored;
    // With the old target gone, its return proves that this round's child has finished a save.
    // Otherwise the wait below would end at once on the file of the round before.
    fs::remove(target, ignored);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        // _exit ends the child without running exit handlers or destructors. A normal return would
        // run the fixture's TearDown and delete the folder under the parent.
        if (!write_file_atomic(target, payload, 0600)) ::_exit(1);
      }
    }
    while (!fs::exists(target)) std::this_thread::yield();
    // Up to 19999 yields spread the kills over different points of the child's loop.
    for (std::uint32_t spin = random() % 20000; spin > 0; --spin) std::this_thread::yield();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure the child is gone, and its locks with it, before the folder is examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that stopped by itself after a failed save would show an exit code here, not a
    // signal.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::size_t left = temporaries();
    // One is allowed: the temporary of the save that the kill cut off.
    EXPECT_LE(left, 1u) << "a save left the temporaries of earlier kills";
    EXPECT_EQ(slurp(target), payload);
  }
  ASSERT_GT(temporaries(), 0u) << "no kill fell inside a save";
  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  EXPECT_EQ(temporaries(), 0u);
}

// Writers of one target in several threads while another thread sweeps: the sweeper never takes
// a temporary a writer is still writing, so every save succeeds.
TEST_F(FilesTest, SweepingNeverTakesALiveWritersTemporary) {
  const fs::path target = dir_ / "registry.json";
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::jthread sweeper([&] {
    while (writing.load()) remove_stale_temporaries(target);
  });
  {
    // The scope ends by joining the writers, since std::jthread joins when destroyed. So the
    // sweeper keeps running through all 3 * 60 = 180 saves, and the flag is cleared after the last
    // one.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 3; ++w) {
      // The index is copied because the loop changes it while the thread runs; the rest is shared
      // by reference and outlives the threads.
      writers.emplace_back([&, w] {
        const std::string bytes(4096, static_cast<char>('a' + w));
        for (int i = 0; i < 60; ++i) {
          // Failures are counted in an atomic and checked once after the threads have ended.
          if (!write_file_atomic(target, bytes, 0600)) failures.fetch_add(1);
        }
      });
    }
  }
  writing.store(false);
  // The sweeper watches the flag, not a stop token, so the flag has to be cleared before this join
  // can return.
  sweeper.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"registry.json"}));
}

// Sets the process's umask for the life of a scope.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call, which is what the destructor
  // needs. The mask belongs to the process, so other threads see the change as well.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  // A copy would restore the old mask a second time, possibly in the middle of another scope.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

TEST_F(FilesTest, AtomicCopyPublishesTheWholeSourceWithTheModeAskedFor) {
  // With no bits masked, 0600 on the copy can come only from the mode asked for.
  const ScopedUmask open_umask(0);
  std::string payload(300 * 1024, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before it
  // repeats; a copy that stopped at a zero byte would show.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const fs::path source = put("source.onnx", payload);
  const fs::path target = put("model.onnx", "an older model");
  const UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.is_open());
  ASSERT_TRUE(copy_file_atomic(fd.get(), target, AtomicWriteOptions{.mode = 0600}).has_value());
  EXPECT_EQ(slurp(target), payload);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"model.onnx", "source.onnx"}));

  // A source that cannot be read leaves the target as it was and no temporary.
  const UniqueFd unreadable(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
  // Reading from a write-only descriptor fails even for root, whom file permissions would not
  // stop.
  auto failed = copy_file_atomic(unreadable.get(), target, AtomicWriteOptions{.mode = 0600});
  ASSERT_FALSE(failed.has_value());
  // A failed read of the source is reported under the step that writes the temporary, as the two
  // happen together.
  EXPECT_EQ(failed.error().step, AtomicWriteStep::kWriteTemporary);
  EXPECT_EQ(slurp(target), payload);
  EXPECT_EQ(entries(), (std::vector<std::string>{"model.onnx", "source.onnx"}));
}

TEST_F(FilesTest, OwnFoldersHaveTheirModeWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    mode_t mode;
  };
  // A umask of 0777 would leave a new folder with no permissions at all, and an ordinary user
  // could then not create the next level inside it. The mode therefore has to be set level by
  // level, not once at the end.
  const Case cases[] = {
      {"an open umask", 0000, 0700},
      {"the usual umask", 0022, 0700},
      {"a umask that takes the owner's bits", 0777, 0700},
      {"another mode asked for", 0000, 0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = dir_ / c.name;
    const fs::path folder = top / "state" / "logs";
    {
      const ScopedUmask umask(c.umask);
      std::error_code error;
      ASSERT_TRUE(create_own_folders(folder, error, c.mode)) << error.message();
      // Again: nothing to create, and nothing changes.
      ASSERT_TRUE(create_own_folders(folder, error, c.mode)) << error.message();
    }
    // The mode applies to the parents made on the way, not just to the last folder.
    for (const fs::path& made : {top, top / "state", folder}) EXPECT_EQ(mode_of(made), c.mode) << made;
  }
  // A folder given with a trailing separator is the same folder.
  std::error_code error;
  // Appending "" makes the path end in a separator, so its last component is empty. The call also
  // relies on the default mode, 0700.
  ASSERT_TRUE(create_own_folders(dir_ / "trailing" / "", error)) << error.message();
  EXPECT_EQ(mode_of(dir_ / "trailing"), 0700u);
}

TEST_F(FilesTest, OwnFoldersOthersCouldChangeAreNarrowedAndOthersFoldersRefused) {
  // Folders that were there before: the given one is checked, its parents are not the program's.
  const fs::path parent = dir_ / "home";
  const fs::path writable = parent / "data";
  fs::create_directories(writable);
  ::chmod(parent.c_str(), 0777);
  ::chmod(writable.c_str(), 0777);
  std::error_code error;
  ASSERT_TRUE(create_own_folders(writable, error)) << error.message();
  // Write access for others is what triggers the narrowing, and it goes down to the default mode;
  // the folder at 0755 below keeps its bits.
  EXPECT_EQ(mode_of(writable), 0700u);
  EXPECT_EQ(mode_of(parent), 0777u);

  // Readable by others but not writable: left as it is.
  const fs::path readable = dir_ / "readable";
  fs::create_directories(readable);
  ::chmod(readable.c_str(), 0755);
  ASSERT_TRUE(create_own_folders(readable, error)) << error.message();
  EXPECT_EQ(mode_of(readable), 0755u);

  // A folder of another user is refused, and left as it is.
  fs::path foreign = "/";
  // An ordinary user cannot give a folder away, but "/" already belongs to someone else. Root owns
  // "/", so it has to make a folder and hand it to another id.
  if (::geteuid() == 0) {
    foreign = dir_ / "foreign";
    fs::create_directories(foreign);
    ::chmod(foreign.c_str(), 0777);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const mode_t before = mode_of(foreign);
  EXPECT_FALSE(create_own_folders(foreign, error));
  // The error compares equal to the standard condition, so callers can test for it, and still
  // carries a message of its own that names the cause.
  EXPECT_EQ(error, std::errc::permission_denied);
  EXPECT_EQ(error.message(), "the folder belongs to another user");
  EXPECT_EQ(mode_of(foreign), before);
  // Ownership counts for a folder that has to be created too: the existing folder above it is what
  // gets refused.
  EXPECT_FALSE(create_own_folders(foreign / "below", error));
  if (::geteuid() == 0) {
    // Another user's folder is refused before anything is made in it.
    EXPECT_FALSE(fs::exists(foreign / "below"));
  }

  // Something that is not a folder.
  const fs::path file = put("file", "x");
  EXPECT_FALSE(create_own_folders(file, error));
  // An existing file is refused both as the folder itself and, below, as the parent of one.
  EXPECT_EQ(error, std::errc::not_a_directory);
  EXPECT_FALSE(create_own_folders(file / "below", error));
}

}  // namespace
}  // namespace kivo::base::files_test
