/*
 * Converts between system_clock time points and RFC 3339 text. Parsing walks the text once with a
 * shared position that the small readers advance, then checks ranges, applies the zone offset and
 * builds a nanosecond count. Formatting splits the time into whole seconds and a non-negative
 * fraction and writes it in UTC.
 */
#include "kivo-base/rfc3339.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace kivo::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Reads exactly `count` decimal digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // The subtraction cannot wrap, because pos moves only past characters known to exist. On failure
  // pos stays where it was.
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<system_clock::time_point> parse(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  const char separator = text[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;

  std::int64_t fraction_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // Each digit is worth a tenth of the one before: ".25" adds 2 * 100,000,000 and 5 *
    // 10,000,000, giving 250,000,000 ns. From the tenth digit on scale is 0, so further digits are
    // accepted but dropped.
    std::int64_t scale = kNanosPerSecond;
    const std::size_t first = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      scale /= 10;
      fraction_ns += (text[pos] - '0') * scale;
    }
    // A point must be followed by at least one digit.
    if (pos == first) return std::nullopt;
  }

  // The zone is mandatory; a local time without one is refused.
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    const auto offset_hours = digits(text, pos, 2);
    if (!offset_hours || !expect(text, pos, ':')) return std::nullopt;
    const auto offset_minutes = digits(text, pos, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset_s = (*offset_hours * 60 + *offset_minutes) * 60;
    if (zone == '-') offset_s = -offset_s;
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // date.ok() catches days that the month lacks, such as 30 February. Second 60 is let through for
  // leap seconds and rolls over in the sum below, so 23:59:60Z becomes 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has offset_s 7,200 and becomes
  // 10:00:00Z.
  const std::int64_t total_s = days * 86'400 + (*hour * 60 + *minute) * 60 + *second - offset_s;
  // The time point counts nanoseconds in 64 bits; keep a second of margin for the fraction.
  constexpr std::int64_t kLimitS = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  // This has to come before the multiplication by kNanosPerSecond, which could otherwise overflow.
  // The limit is 9,223,372,035 seconds either side of the epoch.
  if (total_s > kLimitS || total_s < -kLimitS) return std::nullopt;
  return system_clock::time_point{
      std::chrono::duration_cast<system_clock::duration>(nanoseconds{total_s * kNanosPerSecond + fraction_ns})};
}

}  // namespace

std::string format_rfc3339(system_clock::time_point time, Rfc3339Fraction fraction, Rfc3339Zone zone) {
  // floor, not truncation, keeps the fraction non-negative before 1970: half a second before the
  // epoch gives whole_s -1 and ns 500,000,000, printed as 23:59:59.500 with milliseconds.
  const auto whole_s = std::chrono::floor<seconds>(time);
  const auto days = std::chrono::floor<std::chrono::days>(whole_s);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock_time{whole_s - days};
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(time - whole_s).count();

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock_time.hours().count(), clock_time.minutes().count(),
                                clock_time.seconds().count());
  switch (fraction) {
    case Rfc3339Fraction::kNone:
      break;
    case Rfc3339Fraction::kMillis:
      // Extra precision is cut off, not rounded: 1,999,999 ns prints as ".001". Rounding up could
      // carry into the seconds already written.
      out += fmt::format(".{:03}", ns / 1'000'000);
      break;
    case Rfc3339Fraction::kMicros:
      out += fmt::format(".{:06}", ns / 1'000);
      break;
    case Rfc3339Fraction::kNanos:
      out += fmt::format(".{:09}", ns);
      break;
    case Rfc3339Fraction::kFewestExact:
      // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives ".250",
      // 2,000 ns gives ".000002" and 1,500 ns gives ".000001500".
      if (ns == 0) break;
      if (ns % 1'000'000 == 0) {
        out += fmt::format(".{:03}", ns / 1'000'000);
      } else if (ns % 1'000 == 0) {
        out += fmt::format(".{:06}", ns / 1'000);
      } else {
        out += fmt::format(".{:09}", ns);
      }
      break;
  }
  // Both spellings mean UTC; the choice does not shift the time.
  out += zone == Rfc3339Zone::kZ ? "Z" : "+00:00";
  return out;
}

Result<system_clock::time_point> parse_rfc3339(std::string_view text) {
  const auto time = parse(text);
  if (!time) return fail("invalid RFC 3339 timestamp");
  return *time;
}

}  // namespace kivo::base
