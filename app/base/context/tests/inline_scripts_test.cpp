/*
 * Feeds small pages to inline_script_hashes and expects one policy hash per inline script, in page
 * order. Elements with src, look-alike tags and a script without an end tag must add nothing.
 */
#include "inline_scripts.h"

#include <gtest/gtest.h>

#include "kivo-base/base64.h"
#include "kivo-base/sha256.h"

namespace kivo::app::inline_scripts_test {
using namespace context;
namespace {

// Builds the policy's source form, single quotes included. The base64 covers the raw digest bytes,
// not their hex text.
std::string hash_of(std::string_view text) {
  const auto digest = base::sha256(text);
  return "'sha256-" + base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

TEST(InlineScriptHashes, HashesEachInlineScriptInPageOrder) {
  struct Case {
    std::string_view name;
    std::string_view page;
    std::vector<std::string> want;
  };
  // Whitespace belongs to the hashed text, and tag names match in either case. A data block counts
  // as inline, since it has no src.
  const Case cases[] = {
      {"none", "<html><body></body></html>", {}},
      {"one", "<script>boot()</script>", {hash_of("boot()")}},
      {"exact text with whitespace", "<script>\n  a();\n</script>", {hash_of("\n  a();\n")}},
      {"data block and script",
       "<script type=\"application/json\" id=\"t\">{\"a\":1}</script><SCRIPT nonce=\"x\">b()</SCRIPT>",
       {hash_of("{\"a\":1}"), hash_of("b()")}},
      {"external scripts skipped", "<script type=\"module\" crossorigin src=\"/a.js\"></script><script>c()</script>",
       {hash_of("c()")}},
      {"data-src is not src", "<script data-src=\"x\">d()</script>", {hash_of("d()")}},
      {"other elements skipped", "<scripts>no</scripts><noscript>x</noscript>", {}},
      {"unclosed script ignored", "<script>e()", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inline_script_hashes(c.page), c.want);
  }
}

}  // namespace
}  // namespace kivo::app::inline_scripts_test
