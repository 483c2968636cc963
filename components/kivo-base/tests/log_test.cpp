/*
 * Checks how a filter text turns into a level per target, how a malformed text is refused, and how
 * registry loggers obey the filter and sinks in force. The first two tests use parsed LogFilter
 * values alone. The last one sets the process-wide state and reads the output back from a string
 * stream, so it has to undo that state before the stream is destroyed.
 */
#include "kivo-base/log.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace kivo::base::log_test {
namespace {

using spdlog::level::level_enum;

TEST(LogFilterTest, GivesEachTargetTheLevelOfItsLongestMatchingDirective) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum want;
  };
  // A bare level applies to targets that no named directive matches; without one they are off.
  // "dsp.graph.node" matches both dsp and dsp.graph, and the longer name gives trace, wherever it
  // stands in the text. Of two bare levels the later one wins.
  const Case cases[] = {
      {"info,ort=warn", "app.studio", level_enum::info},
      {"info,ort=warn", "ort", level_enum::warn},
      {"info,ort=warn", "ort::session", level_enum::warn},
      {"debug", "ort", level_enum::debug},
      {"", "dsp.graph", level_enum::off},
      {"ort=warn", "dsp.graph", level_enum::off},
      {"info,dsp=debug,dsp.graph=trace", "dsp.graph.node", level_enum::trace},
      {"info,dsp=debug,dsp.graph=trace", "dsp.mixer", level_enum::debug},
      {"dsp.graph=trace,dsp=debug,info", "dsp.graph", level_enum::trace},
      {"error,info", "dsp", level_enum::info},
      {"WARN, ort = Error ,,", "ort", level_enum::err},
      {"info,ort=off", "ort", level_enum::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    const auto filter = LogFilter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << filter.error().text();
    EXPECT_EQ(filter->level_for(c.target), c.want);
  }
}

TEST(LogFilterTest, OneBadPieceRefusesTheWholeText) {
  struct Case {
    const char* filter;
    const char* text;
  };
  // The message quotes just the faulty piece: "info" is valid in the first row, yet no filter
  // comes back.
  const Case cases[] = {
      {"info,ort=verbose", "invalid log filter directive \"ort=verbose\""},
      {"ort", "invalid log filter directive \"ort\""},
      {"=warn", "invalid log filter directive \"=warn\""},
      {"info,dsp=", "invalid log filter directive \"dsp=\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const auto filter = LogFilter::parse(c.filter);
    ASSERT_FALSE(filter.has_value());
    EXPECT_EQ(filter.error().text(), c.text);
  }
}

// The registry is process-wide: this test uses its own targets and puts the default back.
TEST(LoggerTest, RegistryLoggersFollowTheFilterAndTheInstalledSinks) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Name, level and text without a time, so the output can be compared exactly.
  sink->set_pattern("%n %l %v");

  const auto graph = logger("logtest.graph");
  EXPECT_EQ(logger("logtest.graph"), graph);
  graph->info("before sinks");

  // graph was created before this call and other is created after it; both must pick up the new
  // sinks and filter.
  set_log_sinks({sink});
  set_log_filter(*LogFilter::parse("warn,logtest.graph=debug"));
  const auto other = logger("logtest.other");
  graph->debug("graph {}", 1);
  graph->trace("dropped");
  other->info("dropped");
  other->warn("other {}", 2);

  set_log_filter(*LogFilter::parse(kDefaultLogFilter));
  // The sink writes into the local stream, so the registry must let go of it before the test
  // returns.
  set_log_sinks({});
  graph->error("after sinks");

  EXPECT_EQ(out.str(), "logtest.graph debug graph 1\nlogtest.other warning other 2\n");
}

}  // namespace
}  // namespace kivo::base::log_test
