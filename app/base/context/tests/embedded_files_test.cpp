/*
 * Tests the compressed front-end table and the path lookup on top of it. Most tests use a small
 * table built in memory, compressed with brotli like the real one, and placed into an otherwise
 * real context. The last two use the table linked into the program and compare it with the build's
 * output folder, so that folder must exist when they run. Compressed data, table and context refer
 * to one another, and each has to outlive the next.
 */
#include "app/base/context/embedded_files.h"

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "kivo-base/files.h"
#include "kivo_test_paths.h"

namespace kivo::app::embedded_files_test {
using namespace context;
namespace {

std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // On entry size holds the buffer's capacity; the encoder overwrites it with the compressed
  // length, to which the string is then cut.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const std::string kPage =
    "<html><head><style nonce=\"__KIVO_STYLE_NONCE__\">body{}</style>"
    "<script nonce=\"__KIVO_SCRIPT_NONCE__\">boot()</script></head><body></body></html>";
// At namespace scope because the table rows keep only a span over it.
const std::string_view kPageHashes[] = {"'sha256-AAAA'"};

// A small table with one file of every kind the front end has, built the way the generator does.
class FixtureTable {
 public:
  FixtureTable() {
    add("/about.html", "<p>about</p>");
    add("/app.js", "export {};");
    // The length is given because the data holds NUL bytes; built from the bare literal, the
    // string would end at the first one.
    add("/assets/font.woff2", std::string("wOF2\0\1\0\0", 8));
    add("/assets/photo.jpg", "\xff\xd8\xff\xe0 jpeg");
    add("/assets/pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
    add("/data.json", "{}");
    add("/docs/index.html", "<p>docs</p>");
    add("/icon.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    add("/index.html", kPage, kPageHashes);
    add("/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    add("/my file.js", "space");
    add("/raw.bin", "\x01\x02\x03");
    add("/style.css", "body{}");
    // The entries hold views into the strings in rows_, so they are made only after the last row
    // is added. A later add could reallocate rows_ and leave them dangling.
    for (const auto& row : rows_) entries_.push_back({row.key, std::as_bytes(std::span(row.packed)), row.size, row.hashes});
    // Puts the entries in key order, so files can be added above in any order.
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    files_.emplace(entries_);
  }
  const EmbeddedFiles& files() const { return *files_; }

 private:
  struct Row {
    std::string key;
    std::string packed;
    std::uint64_t size;
    std::span<const std::string_view> hashes;
  };
  // The recorded size is that of the content before compression.
  void add(std::string key, std::string_view content, std::span<const std::string_view> hashes = {}) {
    rows_.push_back({std::move(key), brotli(content), content.size(), hashes});
  }
  // Must stay unchanged once the constructor is done, since entries_ points into it.
  std::vector<Row> rows_;
  std::vector<EmbeddedFile> entries_;
  std::optional<EmbeddedFiles> files_;
};

// The context stores a plain pointer to the table's files, so the table must outlive it; the tests
// declare the table first for that reason.
ApplicationContext fixture_context(const FixtureTable& table) {
  ApplicationContext context = build_application_context();
  context.files = &table.files();
  return context;
}

TEST(ServeFrontEndPath, ResolvesPathsWithFallbacks) {
  FixtureTable table;
  const auto context = fixture_context(table);
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string_view key;
  };
  // "/my%2520file.js" decodes once to "/my%20file.js", which is no key, so the main page answers.
  // A second decoding would wrongly find "/my file.js". A path that cannot be decoded falls back
  // in the same way instead of failing.
  const Case cases[] = {
      {"root is the main page", "/", "/index.html"},
      {"empty path is the main page", "", "/index.html"},
      {"exact key", "/app.js", "/app.js"},
      {"query and fragment dropped", "/app.js?v=2#top", "/app.js"},
      {"html extension added", "/about", "/about.html"},
      {"folder index", "/docs", "/docs/index.html"},
      {"folder index with slash", "/docs/", "/docs/index.html"},
      {"unknown path gets the main page", "/voices/robot/settings", "/index.html"},
      {"percent-decoded", "/my%20file.js", "/my file.js"},
      {"decoded once only", "/my%2520file.js", "/index.html"},
      {"malformed escape is unknown", "/app%zz.js", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = context.serve_front_end_path(c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    // Only HTML files come with a policy, and that depends on the file found rather than the path
    // asked for: "/about" has one, "/app.js" has none.
    EXPECT_EQ(served->content_security_policy.has_value(), c.key.ends_with(".html"));
  }
}

TEST(ServeFrontEndPath, GivesMediaTypesByContentThenExtension) {
  FixtureTable table;
  const auto context = fixture_context(table);
  // Script, style and JSON files carry no signature, so their extension decides, while the images
  // and the font are given real leading bytes. "/raw.bin" has neither and gets the general binary
  // type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/data.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/assets/pic.webp", "image/webp"},
      {"/assets/photo.jpg", "image/jpeg"},
      {"/assets/font.woff2", "application/font-woff"},
      {"/raw.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    auto served = context.serve_front_end_path(path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->media_type, type);
  }
  // The extension ".svg" wins over content that looks like another format.
  EXPECT_EQ(front_end_media_type("/x.svg", "\x89PNG\r\n\x1a\n"), "image/svg+xml");
}

TEST(ServeFrontEndPath, MainPageGetsFreshNoncesAndItsHashes) {
  FixtureTable table;
  const auto context = fixture_context(table);
  auto first = context.serve_front_end_path("/");
  auto second = context.serve_front_end_path("/index.html");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->content_security_policy && second->content_security_policy);
  EXPECT_EQ(first->body.find("__KIVO_"), std::string::npos);
  // Both paths give the same file, so only the nonces can make the two bodies differ; equal bodies
  // would mean that a nonce was reused.
  EXPECT_NE(first->body, second->body);
  EXPECT_NE(*first->content_security_policy, *second->content_security_policy);
  EXPECT_NE(first->content_security_policy->find("'sha256-AAAA'"), std::string::npos);
  // The nonce in the page is the one the policy allows.
  const auto at = first->body.find("<script nonce=\"") + 15;
  // Takes the text up to the closing quote, which is the nonce a browser would compare with the
  // header.
  const std::string nonce = first->body.substr(at, first->body.find('"', at) - at);
  EXPECT_NE(first->content_security_policy->find("'nonce-" + nonce + "'"), std::string::npos);
}

TEST(EmbeddedFiles, UnknownKeyAndCorruptDataGiveNothing) {
  const std::string garbage = "not brotli";
  // The key exists and claims 100 bytes, but its data is no brotli stream; the lookup must come
  // back empty instead of returning partial content.
  const EmbeddedFile rows[] = {{"/broken.js", std::as_bytes(std::span(garbage)), 100, {}}};
  EmbeddedFiles files(rows);
  EXPECT_FALSE(files.get_embedded_file("/broken.js").has_value());
  EXPECT_FALSE(files.get_embedded_file("/missing.js").has_value());
}

TEST(EmbeddedFiles, PercentDecodeRefusesMalformedEscapes) {
  EXPECT_EQ(percent_decode("/a%2Fb%20c"), "/a/b c");
  // Hex digits of either case are accepted: 41 is "A", and both 4a and 4A are "J".
  EXPECT_EQ(percent_decode("%41%4a%4A"), "AJJ");
  // In turn: no digits, one digit, a digit that is not hexadecimal, and an escape cut off by the
  // end of the text.
  for (std::string_view bad : {"%", "%4", "%g0", "abc%2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(percent_decode(bad).has_value());
  }
}

// The table linked into the program holds exactly Vite's build output.
TEST(BuiltInFrontEndFiles, MatchTheBuildOutput) {
  const std::filesystem::path dist = KIVO_FRONT_END_DIST;
  const auto& files = built_in_front_end_files();
  std::size_t on_disk = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    ++on_disk;
    // Keys are paths relative to the output folder, with forward slashes and one in front:
    // assets/a.js becomes "/assets/a.js".
    const std::string key = "/" + item.path().lexically_relative(dist).generic_string();
    SCOPED_TRACE(key);
    // The cap is 64 MiB; a larger build file would fail the test here.
    auto expected = base::read_file_capped(item.path(), 64 << 20);
    ASSERT_TRUE(expected.has_value());
    auto embedded = files.get_embedded_file(key);
    ASSERT_TRUE(embedded.has_value());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(*embedded == *expected);
  }
  // The loop shows that each file on disk is in the table; equal counts then rule out table
  // entries with no file behind them.
  EXPECT_EQ(files.entries().size(), on_disk);
}

TEST(BuiltInFrontEndFiles, ServeTheMainPageAndScript) {
  const auto context = build_application_context();
  auto page = context.serve_front_end_path("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->media_type, "text/html");
  ASSERT_TRUE(page->content_security_policy.has_value());
  EXPECT_NE(page->content_security_policy->find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos);

  // The main script the page loads.
  const auto src_at = page->body.find("src=\"/assets/");
  ASSERT_NE(src_at, std::string::npos);
  // The offset 5 skips src=" so that the key starts at its slash. The name is read from the page
  // because it is not known in advance.
  const std::string key = page->body.substr(src_at + 5, page->body.find('"', src_at + 5) - src_at - 5);
  auto script = context.serve_front_end_path(key);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->media_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy.has_value());
  // The leading slash has to go, since joining a path with an absolute one would discard the
  // output folder.
  EXPECT_EQ(script->body.size(), std::filesystem::file_size(std::filesystem::path(KIVO_FRONT_END_DIST) / key.substr(1)));
}

}  // namespace
}  // namespace kivo::app::embedded_files_test
