/*
 * Pins the exact text of a JSON log line, the names of numeric levels, and how a Logger filters
 * records and adds its bound attributes. Whole lines are compared byte for byte, so member order,
 * number format, escaping and the final newline are all part of the contract. The local time zone
 * is set in the tests that print times, because the offset appears in the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "core/scheduler.h"
#include "logging/logger.h"
#include "support/capturing_sink.h"
#include "support/time_zone.h"

namespace brenvault {
namespace {

using namespace std::chrono;

// The fraction is 123456700 ns, which prints as .1234567 because trailing zeros are dropped.
const SystemTime kInstant = SystemTime(sys_days(2026y / 12 / 14).time_since_epoch() + hours(11) +
                                       minutes(37) + seconds(23) + nanoseconds(123456700));

TEST(LogLineTest, MembersInOrderWithEveryKindOfAttribute) {
  // POSIX zone strings count west as positive, so IST-5:30 is UTC+05:30 and 11:37:23Z prints as
  // 17:07:23+05:30.
  testing::ScopedTimeZone zone("IST-5:30");
  const std::string line = FormatLogLine(
      kInstant, static_cast<int>(Level::kWarn), "[LOGS] Retention cleanup failed", {{"stream", "service"}},
      {{"error", Error("permission denied").Wrap("remove service-2026-12-11.log")},
       {"count", 42},
       {"big", uint64_t{18446744073709551615u}},
       {"ratio", 0.1 + 0.2},
       {"huge", 1e21},
       {"ok", true},
       {"took", milliseconds(1500)},
       {"at", kInstant},
       {"", AttrValue{}},
       {"html", "<a&b>\xE2\x80\xA8\xFF"},
       {"raw", RawJson{R"({"a":[1,2]})"}},
       {"bad", std::nan("")}});
  EXPECT_EQ(
      line,
      R"({"time":"2026-12-14T17:07:23.1234567+05:30","level":"WARN","msg":"[LOGS] Retention cleanup failed",)"
      R"("stream":"service","error":"remove service-2026-12-11.log: permission denied","count":42,)"
      R"("big":18446744073709551615,"ratio":0.30000000000000004,"huge":1e+21,"ok":true,"took":1500000000,)"
      R"("at":"2026-12-14T17:07:23.1234567+05:30","html":"<a&b>\u2028\ufffd","raw":{"a":[1,2]},)"
      R"("bad":"!ERROR:json: unsupported value: NaN"})"
      "\n");
}

TEST(LogLineTest, LevelNames) {
  // Named levels sit at -4, 0, 4 and 8. A value between them is shown as an offset from the named
  // level below, so 2 is INFO+2, while -6 lies under the lowest name and becomes DEBUG-2.
  const std::pair<int, const char*> cases[] = {{-4, "DEBUG"},   {-2, "DEBUG+2"}, {0, "INFO"},
                                               {2, "INFO+2"},   {4, "WARN"},     {8, "ERROR"},
                                               {10, "ERROR+2"}, {-6, "DEBUG-2"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelText(level), name) << level;
}

TEST(LoggerTest, FiltersByTheCurrentLevelAndCarriesAttributes) {
  testing::ScopedTimeZone zone("UTC0");
  auto sink = std::make_shared<testing::CapturingSink>();
  ManualScheduler clock(kInstant);
  const Logger logger =
      Logger(sink, std::make_shared<FixedLevel>(Level::kInfo), clock.AsClock()).With({{"stream", "service"}});
  // Attributes add up in binding order: stream, then component, then those of the single call.
  const Logger component = logger.With({{"component", "ConfigStore"}});

  component.Debug("hidden");
  component.Info("Config loaded", {{"path", "/x"}});
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(
      sink->Lines()[0],
      R"({"time":"2026-12-14T11:37:23.1234567Z","level":"INFO","msg":"Config loaded","stream":"service",)"
      R"("component":"ConfigStore","path":"/x"})"
      "\n");
}

}  // namespace
}  // namespace brenvault
