/*
 * Turns a record's parts into one line of text. The label has to be taken on the emitting thread,
 * since it comes from that thread's own state; widening the column with it gives the width that
 * format_log_record pads to. The column never shrinks, so lines formatted earlier may be narrower
 * than later ones.
 */
#include "app/base/logging/log_record_format.h"

#include <atomic>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "kivo-base/named_thread.h"

namespace kivo::app {
namespace {

std::atomic<std::size_t> g_thread_column_width{0};
std::atomic<std::uint64_t> g_next_thread_number{1};

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  // Floor rather than truncation keeps the fraction non-negative before 1970: a quarter second
  // before the epoch gives second -1 and 750000 microseconds.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  if (::gmtime_r(&whole, &utc) == nullptr) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, (micros - seconds).count());
}

}  // namespace

std::string_view log_level_column(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "";
  }
}

const std::string& log_thread_label() {
  const std::string& name = base::current_thread_name();
  if (!name.empty()) return name;
  // Drawn once per thread, on the first call made without a name, and kept until the thread ends.
  // The returned reference is valid no longer than that.
  thread_local const std::string number = std::to_string(g_next_thread_number.fetch_add(1));
  return number;
}

std::size_t widen_thread_column(std::string_view label) {
  std::size_t width = g_thread_column_width.load(std::memory_order_relaxed);
  // A failed exchange reloads width, so the loop ends if another thread has meanwhile stored a
  // width at least as long. From 4, labels of 6 and 9 racing leave 9 in either order.
  while (label.size() > width &&
         !g_thread_column_width.compare_exchange_weak(width, label.size(), std::memory_order_relaxed)) {
  }
  return std::max(width, label.size());
}

std::string format_log_record(std::optional<std::chrono::system_clock::time_point> time,
                              spdlog::level::level_enum level, std::string_view thread_label,
                              std::size_t thread_width, std::string_view target, std::string_view message) {
  return fmt::format("{} {} {:>{}} {}: {}\n", time ? utc_time_text(*time) : std::string("<unknown time>"),
                     log_level_column(level), thread_label, thread_width, target, message);
}

}  // namespace kivo::app
