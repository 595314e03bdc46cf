// Error kinds: the kind each library's code maps to, the factories that keep a code apart
// from the others, and re-wrapping that keeps both.

#include "korrin/error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "korrin/file.h"
#include "korrin/store.h"

namespace korrin {
namespace {

// Checks that a failure keeps its meaning from the library that raised it up to the caller. Tables
// of codes go through the three mapping functions and the matching factories, which must agree on
// the kind and fill in only their own code field. Further tests cover equality between errors, the
// factories that take no code, and context added in front of a message. The last test provokes
// real failures in the store and the file reader, to show that they report through the same
// scheme.
struct CodeCase {
  const char* name;
  // Read as a SQLite result code, an HTTP status or an errno value, depending on the table the row
  // stands in.
  int code;
  ErrorKind kind;
};

// An extended SQLite code carries its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
// and 517 & 0xff is 5, SQLITE_BUSY. Extended rows therefore expect the kind of their primary code.
TEST(ErrorKinds, SqliteCodesByPrimaryCode) {
  const CodeCase cases[] = {
      {"busy", SQLITE_BUSY, ErrorKind::Busy},
      {"busy, extended", SQLITE_BUSY_SNAPSHOT, ErrorKind::Busy},
      {"locked", SQLITE_LOCKED, ErrorKind::Busy},
      {"locked, extended", SQLITE_LOCKED_SHAREDCACHE, ErrorKind::Busy},
      {"I/O", SQLITE_IOERR, ErrorKind::Io},
      {"I/O, extended", SQLITE_IOERR_READ, ErrorKind::Io},
      {"disk full", SQLITE_FULL, ErrorKind::Io},
      {"cannot open", SQLITE_CANTOPEN, ErrorKind::Io},
      {"read-only", SQLITE_READONLY, ErrorKind::Io},
      {"permission", SQLITE_PERM, ErrorKind::Io},
      {"corrupt", SQLITE_CORRUPT, ErrorKind::Io},
      {"not a database", SQLITE_NOTADB, ErrorKind::Io},
      {"constraint", SQLITE_CONSTRAINT, ErrorKind::InvalidInput},
      {"constraint, extended", SQLITE_CONSTRAINT_UNIQUE, ErrorKind::InvalidInput},
      {"mismatch", SQLITE_MISMATCH, ErrorKind::InvalidInput},
      {"too big", SQLITE_TOOBIG, ErrorKind::InvalidInput},
      {"range", SQLITE_RANGE, ErrorKind::InvalidInput},
      {"SQL error", SQLITE_ERROR, ErrorKind::Internal},
      {"out of memory", SQLITE_NOMEM, ErrorKind::Internal},
      {"misuse", SQLITE_MISUSE, ErrorKind::Internal},
      // SQLite's NOTFOUND is an unknown file-control opcode, not missing data.
      {"unknown opcode", SQLITE_NOTFOUND, ErrorKind::Internal},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqlite_kind(c.code), c.kind);
    const Error e = Error::sqlite(c.code, "m");
    EXPECT_EQ(e.kind, c.kind);
    // The error keeps the code as given, so an extended code is not cut down to its primary one
    // even though the kind is chosen by it.
    EXPECT_EQ(e.sqlite_code, c.code);
    EXPECT_EQ(e.http_status, std::nullopt);
    EXPECT_EQ(e.errno_value, std::nullopt);
  }
}

TEST(ErrorKinds, HttpStatuses) {
  // The kind does not follow the hundreds digit alone: 408 is a 4xx status but counts as
  // Unavailable, like the 5xx rows, while 429, 404 and 410 differ from the InvalidInput of 400,
  // 401 and 403.
  const CodeCase cases[] = {
      {"too many requests", 429, ErrorKind::RateLimited},
      {"not found", 404, ErrorKind::NotFound},
      {"gone", 410, ErrorKind::NotFound},
      {"bad request", 400, ErrorKind::InvalidInput},
      {"unauthorized", 401, ErrorKind::InvalidInput},
      {"forbidden", 403, ErrorKind::InvalidInput},
      {"request timeout", 408, ErrorKind::Unavailable},
      {"server error", 500, ErrorKind::Unavailable},
      {"bad gateway", 502, ErrorKind::Unavailable},
      {"service unavailable", 503, ErrorKind::Unavailable},
      {"gateway timeout", 504, ErrorKind::Unavailable},
      {"redirect not followed", 302, ErrorKind::Unavailable},
      {"no answer status", 0, ErrorKind::Unavailable},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_kind(c.code), c.kind);
    const Error e = Error::http(c.code, "m");
    EXPECT_EQ(e.kind, c.kind);
    // For the row with status 0 this means the field is set and holds 0, which is different from
    // an empty field.
    EXPECT_EQ(e.http_status, c.code);
    EXPECT_EQ(e.sqlite_code, std::nullopt);
    EXPECT_EQ(e.errno_value, std::nullopt);
  }
}

TEST(ErrorKinds, ErrnoValues) {
  // The Io rows are failures of the storage or its permissions, while a path that leads nowhere is
  // NotFound and a path of the wrong sort is InvalidInput.
  const CodeCase cases[] = {
      {"no such file", ENOENT, ErrorKind::NotFound},
      {"not a folder on the path", ENOTDIR, ErrorKind::NotFound},
      {"would block", EAGAIN, ErrorKind::Busy},
      {"busy", EBUSY, ErrorKind::Busy},
      {"invalid argument", EINVAL, ErrorKind::InvalidInput},
      {"is a directory", EISDIR, ErrorKind::InvalidInput},
      {"name too long", ENAMETOOLONG, ErrorKind::InvalidInput},
      {"timed out", ETIMEDOUT, ErrorKind::Unavailable},
      {"connection refused", ECONNREFUSED, ErrorKind::Unavailable},
      {"network unreachable", ENETUNREACH, ErrorKind::Unavailable},
      {"out of memory", ENOMEM, ErrorKind::Internal},
      {"permission denied", EACCES, ErrorKind::Io},
      {"no space left", ENOSPC, ErrorKind::Io},
      {"read-only file system", EROFS, ErrorKind::Io},
      {"I/O error", EIO, ErrorKind::Io},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errno_kind(c.code), c.kind);
    const Error e = Error::os(c.code, "m");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.errno_value, c.code);
    EXPECT_EQ(e.sqlite_code, std::nullopt);
    EXPECT_EQ(e.http_status, std::nullopt);
  }
}

TEST(ErrorKinds, OneLibraryCodeNeverReadsAsAnother) {
  // One number from two libraries: SQLite's BUSY and errno's EIO are both 5.
  EXPECT_NE(Error::sqlite(5, "m"), Error::os(5, "m"));
  // The same number has to pass through its own library's mapping, or a disk failure would look
  // like a lock that may clear by itself.
  EXPECT_EQ(Error::sqlite(5, "m").kind, ErrorKind::Busy);
  EXPECT_EQ(Error::os(5, "m").kind, ErrorKind::Io);
  // 429 is a rate limit only as an HTTP status.
  EXPECT_EQ(Error::http(429, "m").kind, ErrorKind::RateLimited);
  EXPECT_NE(Error::os(429, "m").kind, ErrorKind::RateLimited);
}

TEST(ErrorKinds, FactoriesWithoutCodeSetTheirKindOnly) {
  struct Case {
    Error error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Error::not_found("m"), ErrorKind::NotFound},
      {Error::invalid_input("m"), ErrorKind::InvalidInput},
      {Error::unavailable("m"), ErrorKind::Unavailable},
      {Error::rate_limited("m"), ErrorKind::RateLimited},
      {Error::busy("m"), ErrorKind::Busy},
      {Error::io("m"), ErrorKind::Io},
      {Error::internal("m"), ErrorKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(as_str(c.kind));
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.message, "m");
    // An optional converts to true when it holds a value, even 0, so this checks that no code is
    // present at all.
    EXPECT_FALSE(c.error.sqlite_code || c.error.http_status || c.error.errno_value);
    // The generic helper must build the same error as the named factory, message and empty codes
    // included.
    EXPECT_EQ(fail(c.kind, "m").value(), c.error);
  }
}

TEST(ErrorKinds, ContextIsPutBeforeTheMessageAndKeepsKindAndCode) {
  const Error limited = Error::http(429, "https://x/y: HTTP status 429");
  // with_context returns a new error and leaves its source alone, which the check on limited below
  // relies on.
  const Error wrapped = limited.with_context("forecast for KLGA");
  EXPECT_EQ(wrapped.message, "forecast for KLGA: https://x/y: HTTP status 429");
  EXPECT_EQ(wrapped.kind, ErrorKind::RateLimited);
  EXPECT_EQ(wrapped.http_status, 429);
  EXPECT_EQ(limited.message, "https://x/y: HTTP status 429");  // the original is unchanged
  // Each call puts its text in front, so the context added last is read first: "scan" ends up
  // before "writing snapshots".
  const Error twice = Error::sqlite(SQLITE_BUSY, "database is locked")
                          .with_context("writing snapshots")
                          .with_context("scan");
  // Comparing whole errors shows that two rounds of wrapping changed the message and nothing else.
  EXPECT_EQ(twice, Error::sqlite(SQLITE_BUSY, "scan: writing snapshots: database is locked"));
}

TEST(ErrorKinds, LibrariesReportTheirCodes) {
  // A ledger that cannot be opened: SQLite's code and an I/O kind.
  const auto store = store::Store::open("/nonexistent-korrin-folder/ledger.db");
  // The test has to stop here if opening succeeded, since the next lines read the error.
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().sqlite_code, SQLITE_CANTOPEN);
  EXPECT_EQ(store.error().kind, ErrorKind::Io);
  // A file that is not there: errno and NotFound, message unchanged.
  const auto missing = read_file("/nonexistent-korrin-folder/file.txt");
  ASSERT_FALSE(missing);
  // The message is compared too, so read_file has to return the bare system text without the path.
  EXPECT_EQ(missing.error(), Error::os(ENOENT, "No such file or directory"));
  // A folder read as a file.
  const auto folder = read_file("/");
  ASSERT_FALSE(folder);
  // The wording here is the reader's own, not the system's text for EISDIR, so a change to it
  // breaks this test.
  EXPECT_EQ(folder.error(), Error::os(EISDIR, "it is a directory"));
}

}  // namespace
}  // namespace korrin
