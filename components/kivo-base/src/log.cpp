/*
 * Hands out one spdlog logger per target name and sets its level from a filter text such as
 * "info,net=debug". A single registry, built on first use, holds the current filter, the shared
 * sink and the loggers created so far. LogFilter::parse turns the text into directives and
 * level_for picks the one that applies. Both logger() and set_log_filter() go through level_for,
 * so loggers made before and after a filter change follow the same rules.
 */
#include "kivo-base/log.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include <spdlog/sinks/dist_sink.h>

namespace kivo::base {
namespace {

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    spdlog::level::level_enum level;
  };
  // The names must stay lower-case, since the comparison below lowers only the input.
  static constexpr Name kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const Name& entry : kLevels) {
    const bool same = std::ranges::equal(text, entry.name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (same) return entry.level;
  }
  return std::nullopt;
}

// Every logger writes through this one sink, whose set of inner sinks the host replaces under the
// sink's own lock; a logger's sink list itself is never touched after creation.
using SharedSink = spdlog::sinks::dist_sink_mt;

struct Registry {
  // Guards filter and loggers; the sink relies on its own lock.
  std::mutex mutex;
  // The result is dereferenced at once, so kDefaultLogFilter must be a text that parses.
  LogFilter filter = *LogFilter::parse(kDefaultLogFilter);
  std::shared_ptr<SharedSink> sink = std::make_shared<SharedSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

Result<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece.empty()) continue;

    const std::size_t equals = piece.find('=');
    // A piece without "=" gets an empty target, which is a prefix of every name and so acts as the
    // fallback level.
    const std::string_view target = equals == std::string_view::npos ? std::string_view() : trim(piece.substr(0, equals));
    const std::string_view level_text = equals == std::string_view::npos ? piece : trim(piece.substr(equals + 1));
    const auto level = parse_level(level_text);
    if (!level || (equals != std::string_view::npos && target.empty())) {
      return fail("invalid log filter directive \"" + std::string(piece) + "\"");
    }
    filter.directives_.push_back(Directive{std::string(target), *level});
  }
  return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  // With "info,net=debug", the target "net.dns" gets debug because a match of 3 characters beats
  // one of 0, while "ui" gets info. A target that nothing matches is off.
  const Directive* best = nullptr;
  for (const Directive& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    // The longest matching target wins; among equals, the later directive.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best == nullptr ? spdlog::level::off : best->level;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  // Lookup and creation share one lock, so two threads asking for the same target get the same
  // logger.
  std::lock_guard guard(r.mutex);
  if (const auto found = r.loggers.find(target); found != r.loggers.end()) return found->second;
  auto created = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  created->set_level(r.filter.level_for(target));
  r.loggers.emplace(std::string(target), created);
  return created;
}

void set_log_filter(const LogFilter& filter) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  r.filter = filter;
  // Runs under the same lock as creation, so a logger made concurrently is either in the map by
  // now or will read the new filter.
  for (const auto& [target, log] : r.loggers) log->set_level(filter.level_for(target));
}

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) { registry().sink->set_sinks(std::move(sinks)); }

}  // namespace kivo::base
