// When the live scheduler runs each job: the configuration's intervals as times.

#include <gtest/gtest.h>

#include <optional>

#include "jobs/scheduler.h"
#include "korrin/store.h"

namespace korrin::driver {
namespace {

// Holds next_due to a table of cases, each giving a schedule, a job, the scheduler's start and the
// job's last run, if it had one. Scan and settle fall due at the start and then an interval after
// the last run, while calibration keeps to a fixed hour of the day. `at` reads the UTC text of the
// table, so that a case can be written and compared as timestamps.
clock::WallTime at(const char* text) { return store::parse_timestamp(text).value(); }

TEST(LiveSchedule, NextDueOfEachJob) {
  using std::chrono::minutes;
  const LiveSchedule every{minutes(15), minutes(30), 6};
  // The lower edges: with an interval of 0 a scan still moves on by one second, and hour 0 puts
  // calibration on midnight.
  const LiveSchedule back_to_back{minutes(0), minutes(30), 0};
  struct Case {
    const char* name;
    LiveSchedule schedule;
    JobKind job;
    const char* started;
    // Empty when the job has not run yet, which leaves `started` as the reference. Calibration
    // must fall strictly after it: with hour 6, a start at 05:59:59 is due one second later, a
    // start at 06:00:00 the next day.
    std::optional<const char*> last;
    const char* due;
  };
  const Case cases[] = {
      {"a scan runs at the start",
       every,
       JobKind::Scan,
       "2026-07-18T10:07:00Z",
       {},
       "2026-07-18T10:07:00Z"},
      {"then every interval after the last began", every, JobKind::Scan, "2026-07-18T10:07:00Z",
       "2026-07-18T10:22:30Z", "2026-07-18T10:37:30Z"},
      {"an interval of 0 runs scans a second apart", back_to_back, JobKind::Scan,
       "2026-07-18T10:07:00Z", "2026-07-18T10:09:00Z", "2026-07-18T10:09:01Z"},
      {"settle runs at once",
       every,
       JobKind::Settle,
       "2026-07-18T10:07:00Z",
       {},
       "2026-07-18T10:07:00Z"},
      {"then every settle interval", every, JobKind::Settle, "2026-07-18T10:07:00Z",
       "2026-07-18T10:07:00Z", "2026-07-18T10:37:00Z"},
      {"calibration waits for its hour the next day once past it",
       every,
       JobKind::Calibrate,
       "2026-07-18T10:07:00Z",
       {},
       "2026-07-19T06:00:00Z"},
      {"calibration before its hour runs the same day",
       every,
       JobKind::Calibrate,
       "2026-07-18T05:59:59Z",
       {},
       "2026-07-18T06:00:00Z"},
      {"a start at the hour itself waits a day",
       every,
       JobKind::Calibrate,
       "2026-07-18T06:00:00Z",
       {},
       "2026-07-19T06:00:00Z"},
      {"after a calibration, the next day", every, JobKind::Calibrate, "2026-07-17T10:00:00Z",
       "2026-07-18T06:00:00Z", "2026-07-19T06:00:00Z"},
      {"hour 0 across the month's end",
       back_to_back,
       JobKind::Calibrate,
       "2026-07-31T23:30:00Z",
       {},
       "2026-08-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches are spelled as optionals because a time and nullopt have no common type.
    const std::optional<clock::WallTime> last =
        c.last ? std::optional<clock::WallTime>(at(*c.last)) : std::nullopt;
    EXPECT_EQ(store::format_timestamp(next_due(c.schedule, c.job, at(c.started), last)),
              store::format_timestamp(at(c.due)));
  }
}

}  // namespace
}  // namespace korrin::driver
