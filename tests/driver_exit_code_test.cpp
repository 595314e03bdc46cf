// The process exit codes: every command's outcome and every error kind, from one function.

#include <gtest/gtest.h>

#include "run/exit_code.h"

namespace korrin::driver {
namespace {

// Checks the codes that exit_code gives for an Outcome and for an Error against fixed numbers. A
// partial failure and a full one share 1, so a calling script cannot tell them apart by code,
// while a usage mistake has 2 to itself.
TEST(ExitCode, OutcomesKeepTheDocumentedCodes) {
  struct Case {
    const char* name;
    Outcome outcome;
    int code;
  };
  const Case cases[] = {
      {"done", Outcome::Done, 0},
      {"a replay job or the dashboard's ledger failed", Outcome::PartlyFailed, 1},
      {"stopped on an error", Outcome::Failed, 1},
      {"no --config", Outcome::Usage, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit_code(c.outcome), c.code);
  }
}

TEST(ExitCode, EveryErrorKindIsAFailure) {
  const Error errors[] = {
      Error::not_found("m"),    Error::invalid_input("m"),
      Error::unavailable("m"),  Error::rate_limited("m"),
      Error::busy("m"),         Error::io("m"),
      Error::internal("m"),     Error::sqlite(5, "database is locked"),
      Error::http(503, "down"), Error::os(2, "No such file or directory"),
  };
  for (const Error& e : errors) {
    SCOPED_TRACE(as_str(e.kind));
    // The first check ties errors to the failed outcome; the second pins the number, so both
    // cannot move together unnoticed.
    EXPECT_EQ(exit_code(e), exit_code(Outcome::Failed));
    EXPECT_EQ(exit_code(e), 1);
  }
}

}  // namespace
}  // namespace korrin::driver
