/*
 * Walks an HTML page from left to right and turns the text of its inline scripts into CSP hash
 * sources. Tags are looked for in a lower-cased copy, while the hashed text is cut from the
 * caller's page. The two share offsets because lowering works byte by byte and keeps the length.
 */
#include "inline_scripts.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kivo-base/base64.h"
#include "kivo-base/sha256.h"

namespace kivo::app::context {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool has_src_attribute(std::string_view tag) {
  // A match counts only after a blank and before an equals sign, so data-src="x" is passed over
  // while src = "x" is found.
  for (auto at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 3)) {
    const bool starts_name = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n');
    auto after = tag.find_first_not_of(" \t\n", at + 3);
    if (starts_name && after != std::string_view::npos && tag[after] == '=') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> inline_script_hashes(std::string_view page) {
  const std::string folded = lower(page);
  std::vector<std::string> hashes;
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const std::size_t name_end = at + 7;
    if (name_end >= folded.size()) break;
    const char next = folded[name_end];
    // A longer name such as <scripts> is another element, so the search resumes after the seven
    // matched characters.
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '/') {
      at = name_end;
      continue;
    }
    const std::size_t tag_end = folded.find('>', name_end);
    if (tag_end == std::string::npos) break;
    const std::size_t close = folded.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(std::string_view(folded).substr(at, tag_end - at))) {
      // For <script>A</script> tag_end is 7 and close is 9, so the one byte at offset 8 is hashed,
      // in its original case.
      const auto digest = kivo::base::sha256(page.substr(tag_end + 1, close - tag_end - 1));
      const std::string_view raw(reinterpret_cast<const char*>(digest.data()), digest.size());
      hashes.push_back(fmt::format("'sha256-{}'", kivo::base::base64_encode(raw)));
    }
    at = close + 8;
  }
  return hashes;
}

}  // namespace kivo::app::context
