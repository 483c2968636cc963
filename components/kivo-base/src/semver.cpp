/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right, build part
 * first, then pre-release, and requires exactly three numbers in what remains. Two orders are
 * offered: compare_precedence ignores the build part, and compare_versions uses it to break ties.
 * Both rest on the same comparison of dot-separated identifiers.
 */
#include "kivo-base/semver.h"

#include <algorithm>
#include <charconv>

namespace kivo::base {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> read_number(std::string_view text) {
  // "0" is fine but "01" is refused.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits makes from_chars report an error, so it is refused instead of
  // wrapping.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives at least one piece and keeps empty ones, so "1..2" yields "1", "" and "2". The callers
// rely on this to reject stray dots, since neither an identifier nor a number may be empty.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

std::optional<std::vector<std::string>> read_identifiers(std::string_view text, bool numeric_without_zeros) {
  std::vector<std::string> identifiers;
  for (const std::string_view piece : split_dots(text)) {
    if (!is_identifier(piece)) return std::nullopt;
    // Applies to pre-release parts only: "1.0.0-01" is refused while "1.0.0+01" parses. "01a"
    // passes in both, as it is not purely digits.
    if (numeric_without_zeros && is_digits(piece) && piece.size() > 1 && piece.front() == '0') return std::nullopt;
    identifiers.emplace_back(piece);
  }
  return identifiers;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Numbers of any length without leading zeros: the longer one is larger.
    const std::string_view a_trim = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    // Zeros are stripped because build identifiers may carry them. The min keeps the last digit of
    // an all-zero text, so "000" becomes "0". Comparing sizes first puts "9" below "10" without
    // converting, so no length can overflow.
    const std::string_view b_trim = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (a_trim.size() != b_trim.size()) return a_trim.size() <=> b_trim.size();
    return a_trim.compare(b_trim) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t index = 0; index < common; ++index) {
    if (const auto order = compare_identifier(a[index], b[index]); order != 0) return order;
  }
  // When the common part is equal the shorter list is smaller, so "alpha" comes before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t index = 0; index < pre_release.size(); ++index) {
    text += index == 0 ? "-" : ".";
    text += pre_release[index];
  }
  for (std::size_t index = 0; index < build.size(); ++index) {
    text += index == 0 ? "+" : ".";
    text += build[index];
  }
  return text;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  // The plus is handled before the dash because build identifiers may contain hyphens: in
  // "1.0.0+a-b" the dash must not start a pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = read_identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, as in "1.0.0-a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre_release = read_identifiers(rest.substr(dash + 1), true);
    if (!pre_release) return std::nullopt;
    version.pre_release = std::move(*pre_release);
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return std::nullopt;
  const auto major = read_number(core[0]);
  const auto minor = read_number(core[1]);
  const auto patch = read_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // A release ranks above its own pre-releases: 1.0.0-rc is less than 1.0.0. The list comparison
  // alone would say the opposite, since an empty list is the shorter one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifier_lists(a.pre_release, b.pre_release);
}

// A version without a build part comes before the same one with it. Equal here does not mean equal
// text: "1.0.0+1" and "1.0.0+01" compare equal.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto order = compare_precedence(a, b); order != 0) return order;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace kivo::base
