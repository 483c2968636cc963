/*
 * Drives SongLibrary through its public calls: adding, replacing, removing, listing and reading
 * songs, then filling a library from a manifest folder with load_bundled_songs. For the manifest
 * tests a song is serialized to bytes, those bytes are hashed, and the digest goes into a manifest
 * text saved beside the song in a temporary folder. Every test builds its own library, apart from
 * the last one, which looks at the process-wide instance.
 */
#include "kivo-dsp/song_library.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kivo-base/files.h"
#include "kivo-base/sha256.h"
#include "songs/song_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::dsp::song_library_test {
namespace {

using testing::minimal_song;

// Keeps the order that list() returns, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> listed_titles(const SongLibrary& library) {
  std::vector<std::string> titles;
  for (const SongSummary& summary : library.list()) titles.push_back(summary.title);
  return titles;
}

// Owns a folder on disk for the lifetime of the object. The process id separates test processes
// running at the same time, and the counter separates folders within one process. Tests pass
// path(), the parent of "songs", to the loader.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("kivo-songs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_ / "songs");
  }
  ~TempFolder() {
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor ends the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) const {
    // Binary mode keeps the bytes identical to those that were hashed. The temporary stream closes
    // at the end of the statement, so the file is complete before the loader opens it.
    std::ofstream(path_ / "songs" / name, std::ios::binary) << bytes;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

std::string written(const SongDocument& song) {
  std::string out;
  song.serialize(out);
  return out;
}

// Splices its arguments into the JSON without escaping, so callers pass text that is already
// escaped. The source literal "a\\\\b" puts a\\b in the manifest, which JSON decodes to a\b.
std::string manifest_entry(const std::string& id, const std::string& file, const std::string& digest) {
  return R"({"id":")" + id + R"(","file":")" + file + R"(","sha256":")" + digest +
         R"(","title":"T","provenance":{"author":"a","licence":"b","melody":"c"}})";
}

std::string manifest(const std::vector<std::string>& entries) {
  std::string out = R"({"schema":"kivo.songs.v1","songs":[)";
  // The comma goes before every entry but the first, so an empty list still gives valid JSON.
  for (std::size_t index = 0; index < entries.size(); ++index) out += (index ? "," : "") + entries[index];
  return out + "]}";
}

TEST(SongLibrary, AddsReplacesAndRefuses) {
  SongLibrary library;
  const SongDocument song = minimal_song("one");
  auto first = library.add_song(song);
  ASSERT_TRUE(first) << first.error();
  auto again = library.add_song(song);
  ASSERT_TRUE(again);
  // Compares the pointers: adding an equal document hands back the share that is already stored,
  // and the size stays 1.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(library.size(), 1u);

  SongDocument changed = song;
  changed.title = "Changed";
  auto replaced = library.add_song(changed);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(library.get("one")->title, "Changed");
  EXPECT_EQ((*first)->title, "Test Song");  // an old share stays intact

  // A refused song must leave the entry with the same id untouched, so "Changed" is still there
  // afterwards.
  SongDocument invalid = song;
  invalid.key = "H";
  EXPECT_EQ(library.add_song(invalid).error(), "bad key 'H'");
  EXPECT_EQ(library.get("one")->title, "Changed");

  // Registration takes the document together with its prepared form. The result of validate() is
  // dereferenced unchecked, so minimal_song has to stay valid.
  library.register_bundled(minimal_song("bundled"), *minimal_song("bundled").validate());
  EXPECT_TRUE(library.is_bundled("bundled"));
  EXPECT_FALSE(library.is_bundled("one"));
  EXPECT_FALSE(library.is_bundled("unknown"));
  // Adding a document equal to the bundled one succeeds, while one that differs under the same id
  // is refused.
  EXPECT_TRUE(library.add_song(minimal_song("bundled")));
  SongDocument other = minimal_song("bundled");
  other.style = "x";
  EXPECT_EQ(library.add_song(other).error(), "'bundled' is a bundled song id");
  // Removing a bundled id has no effect, unlike the removal of an added song below.
  library.remove("bundled");
  EXPECT_TRUE(library.prepared("bundled"));
  library.remove("one");
  EXPECT_FALSE(library.get("one"));
  EXPECT_FALSE(library.prepared("one"));
  EXPECT_FALSE(library.lookup("one"));
  library.remove("unknown");
}

TEST(SongLibrary, HoldsAtMost256Songs) {
  SongLibrary library;
  for (int index = 0; index < 256; ++index) ASSERT_TRUE(library.add_song(minimal_song("s" + std::to_string(index))));
  EXPECT_EQ(library.add_song(minimal_song("new")).error(), "the song library is full");
  // Replacing an existing id needs no new slot, so it still works when the library is full.
  SongDocument changed = minimal_song("s7");
  changed.title = "Changed";
  EXPECT_TRUE(library.add_song(changed));
}

// Puts two faults in one song, a melody over its limit and a size at or over the cap, so the error
// text tells which check ran first.
TEST(SongLibrary, MeasuresTheWrittenFormBeforeValidating) {
  SongLibrary library;
  SongDocument song = minimal_song("big");
  const std::size_t base = written(song).size();
  // The melody text is over its limit, so only the size check can pass or fail first.
  song.provenance.melody = std::string(kMaxSongBytes - base + song.provenance.melody.size(), 'm');
  ASSERT_EQ(written(song).size(), kMaxSongBytes);
  EXPECT_EQ(library.add_song(song).error(), "melody must be at most 160 printable characters");
  // One byte more moves the song past the cap, and the size error now replaces the melody error.
  // Each 'm' adds exactly one byte because JSON does not escape it.
  song.provenance.melody.push_back('m');
  EXPECT_EQ(library.add_song(song).error(), "song exceeds 32768 bytes");
}

TEST(SongLibrary, ListsBundledFirstThenByLowerCaseTitleThenId) {
  SongLibrary library;
  ASSERT_TRUE(library.add_song(minimal_song("b", "beta")));
  ASSERT_TRUE(library.add_song(minimal_song("a2", "Alpha")));
  ASSERT_TRUE(library.add_song(minimal_song("a1", "alpha")));
  ASSERT_TRUE(library.add_song(minimal_song("al", "Al")));
  library.register_bundled(minimal_song("z", "Zed"), *minimal_song("z", "Zed").validate());
  // "Zed" leads because it is bundled. "Al" is a prefix of "alpha" and sorts before it; "alpha"
  // and "Alpha" are equal in lower case, so id a1 goes before a2.
  EXPECT_EQ(listed_titles(library), (std::vector<std::string>{"Zed", "Al", "alpha", "Alpha", "beta"}));
  const auto summary = library.lookup("z");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->bundled);
  EXPECT_EQ(summary->variations.front().id, "main");
  EXPECT_EQ(summary->timbres[0], Timbre::kPad);
  EXPECT_EQ(summary->tempo_bpm, 120.0f);
}

TEST(SongLibrary, ConcurrentReadersShareOneEntry) {
  SongLibrary library;
  ASSERT_TRUE(library.add_song(minimal_song("one")));
  std::thread readers[4];
  for (auto& reader : readers) {
    reader = std::thread([&] {
      // EXPECT rather than ASSERT, since a fatal assertion here would return from the lambda alone
      // and not from the test.
      for (int index = 0; index < 50; ++index) EXPECT_TRUE(library.prepared("one"));
    });
  }
  // Joining must come before the threads and the library go out of scope; destroying a joinable
  // std::thread terminates the process.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(library.list().size(), 1u);
}

TEST(BundledSongs, LoadsTheGeneratedSetAndChecksEachEntry) {
  SongLibrary library;
  ASSERT_TRUE(load_bundled_songs(library, std::string(KIVO_SONG_FIXTURES_DIR) + "/bundled"));
  EXPECT_EQ(listed_titles(library), (std::vector<std::string>{"Amber", "Zed Walk"}));
  EXPECT_TRUE(library.is_bundled("amber"));

  TempFolder empty;
  // A folder with no "songs" directory counts as having no bundled songs and is not an error.
  std::filesystem::remove_all(empty.path() / "songs");
  EXPECT_TRUE(load_bundled_songs(library, empty.path()));

  const std::string good = written(minimal_song("good"));
  const std::string digest = base::sha256_hex(base::sha256(good));
  // The same digest in capitals must be refused, so the digest text is compared case-sensitively.
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string manifest;
    std::string want;  // empty: loads
    // Ids expected in the library after the load, including after a failed one.
    std::vector<std::string> registered;
  };
  // Entries are registered as they are read: when the second is broken, the first stays in the
  // library. Repeating an identical entry loads and leaves one song. In the unknown key case,
  // column 43 is the closing brace of the manifest, counting from 1.
  const Case cases[] = {
      {"unknown key", R"({"schema":"kivo.songs.v1","songs":[],"x":1})",
       "song manifest: unknown field `x`, expected `schema` or `songs` at line 1 column 43", {}},
      {"not json", "{", "song manifest: EOF while parsing an object at line 1 column 1", {}},
      {"schema", R"({"schema":"kivo.songs.v2","songs":[]})", "song manifest schema must be 'kivo.songs.v1'", {}},
      {"dot-dot file", manifest({manifest_entry("good", "../good.json", digest)}), "song 'good': bad file name", {}},
      {"backslash file", manifest({manifest_entry("good", "a\\\\b", digest)}), "song 'good': bad file name", {}},
      {"missing file", manifest({manifest_entry("good", "none.json", digest)}),
       "song 'good': file read failed: No such file or directory", {}},
      {"upper-case digest", manifest({manifest_entry("good", "good.json", upper)}), "song 'good': SHA-256 mismatch", {}},
      {"id differs", manifest({manifest_entry("other", "good.json", digest)}), "song file good.json has id 'good'", {}},
      {"second entry broken",
       manifest({manifest_entry("good", "good.json", digest), manifest_entry("good", "bad.json", digest)}),
       "song 'good': SHA-256 mismatch", {"good"}},
      {"twice the same id",
       manifest({manifest_entry("good", "good.json", digest), manifest_entry("good", "good.json", digest)}), "", {"good"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    folder.write("good.json", good);
    // Listed with the digest of good.json, so it fails on the hash before its missing fields could
    // matter.
    folder.write("bad.json", "{}");
    folder.write("manifest.json", c.manifest);
    SongLibrary fresh;
    auto loaded = load_bundled_songs(fresh, folder.path());
    if (c.want.empty()) {
      EXPECT_TRUE(loaded) << loaded.error();
    } else {
      // Stops the test here if the load succeeded, because reading error() from a result that
      // holds a value is undefined.
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.want);
    }
    EXPECT_EQ(fresh.size(), c.registered.size());
    for (const std::string& id : c.registered) EXPECT_TRUE(fresh.is_bundled(id));
  }
}

TEST(SongLibrary, ImportedMidiListsAfterTheBundledSongsAndReadsBack) {
  SongLibrary library;
  ASSERT_TRUE(load_bundled_songs(library, std::string(KIVO_SONG_FIXTURES_DIR) + "/bundled"));
  // The cap of 2,097,152 bytes equals the largest file size the importer accepts.
  auto bytes = base::read_file_capped(std::string(KIVO_SONG_FIXTURES_DIR) + "/three_parts.mid", 2'097'152);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto imported = SongDocument::from_midi(*bytes, "three-parts", "Aardvark");
  ASSERT_TRUE(imported) << imported.error();
  auto prepared = library.add_song(*imported);
  ASSERT_TRUE(prepared) << prepared.error();
  // "Aardvark" would come first by title but follows the bundled songs.
  EXPECT_EQ(listed_titles(library), (std::vector<std::string>{"Amber", "Zed Walk", "Aardvark"}));
  // This reference points into the song owned by prepared, which has to outlive it. Layers 1, 2
  // and 4 are bass, lead and noise.
  const PreparedVariation& main = (*prepared)->variations.front();
  EXPECT_EQ(main.id, "main");
  EXPECT_FALSE(main.layers[1].notes.empty());
  EXPECT_FALSE(main.layers[2].notes.empty());
  EXPECT_FALSE(main.layers[4].notes.empty());
  const std::string text = written(*imported);
  auto read_back = parse_song_document(text);
  ASSERT_TRUE(read_back) << read_back.error();
  // Serializing and parsing again must give an equal document, so no field may be lost or rounded
  // in the written form.
  EXPECT_EQ(*read_back, *imported);
  EXPECT_EQ(library.lookup("three-parts")->origin, SongOrigin::kMidiImport);
}

TEST(SongLibrary, ProcessWideInstanceIsOne) { EXPECT_EQ(&SongLibrary::instance(), &SongLibrary::instance()); }

}  // namespace
}  // namespace kivo::dsp::song_library_test
