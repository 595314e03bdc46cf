// The statement layer's binding rules: what bind() keeps after its arguments are gone, and
// what run() leaves behind; and SQLite's memory statistics, which the first connection of a
// process turns off.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korrin/store/connection.h"

namespace korrin::store {
namespace {

using detail::Connection;
using detail::Statement;
using detail::StaticText;

std::unique_ptr<Connection> open_memory() {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

// Overwrites the storage a dead text used, so a statement still pointing there would read
// the filler instead of the bound text.
void scribble() {
  for (int i = 0; i < 64; ++i) {
    std::string filler(40, 'x');
    volatile char* data = filler.data();
    (void)data;
  }
}

std::string text_of(Statement& st) {
  auto more = st.step();
  EXPECT_TRUE(more && *more);
  std::optional<std::string> out;
  EXPECT_TRUE(st.get(0, out));
  return out.value_or("<NULL>");
}

// Every text bind() accepts is bound from a value that is gone before the statement steps:
// the statement must have kept its own copy.
TEST(StatementTest, BindKeepsTextsWhoseStorageDiesBeforeTheStep) {
  const std::string want = "a text longer than any small-string buffer";
  struct Case {
    const char* name;
    std::function<Result<void>(Statement&)> bind;
  };
  const Case cases[] = {
      {"rvalue string", [&](Statement& st) { return st.bind(std::string(want)); }},
      {"view of a temporary",
       [&](Statement& st) { return st.bind(std::string_view(std::string(want))); }},
      {"pointer into a temporary",
       [&](Statement& st) { return st.bind(std::string(want).c_str()); }},
      {"lvalue gone out of scope",
       [&](Statement& st) {
         std::string local = want;
         return st.bind(local);
       }},
      {"optional temporary",
       [&](Statement& st) { return st.bind(std::optional<std::string>(want)); }},
  };
  auto conn = open_memory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = conn->cached("SELECT ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(c.bind(*st));
    scribble();
    EXPECT_EQ(text_of(*st), want);
  }
}

TEST(StatementTest, StaticTextIsBoundAsIs) {
  auto conn = open_memory();
  auto st = conn->cached("SELECT ?1 || ?2");
  ASSERT_TRUE(st);
  static constexpr char kConstant[] = "-constant";
  ASSERT_TRUE(st->bind(StaticText("literal"), StaticText(kConstant)));
  EXPECT_EQ(text_of(*st), "literal-constant");
}

// StaticText is only made at compile time; a runtime string is not convertible to it by any
// implicit path that could carry a temporary's storage.
static_assert(!std::is_convertible_v<std::string, StaticText>);
static_assert(!std::is_convertible_v<std::string_view, StaticText>);

// run() references its arguments only for the call: afterwards the statement holds no
// binding, so stepping it again cannot read the arguments' dead storage.
TEST(StatementTest, RunClearsItsBindingsBeforeReturning) {
  auto conn = open_memory();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
  auto insert = conn->cached("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->run(std::string("first row, from a temporary string")));
  scribble();
  ASSERT_TRUE(insert->finish());  // runs the insert again, with whatever is still bound
  auto rows = conn->prepare("SELECT coalesce(v, '<NULL>') FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  EXPECT_EQ(text_of(*rows), "first row, from a temporary string");
  EXPECT_EQ(text_of(*rows), "<NULL>");
  EXPECT_EQ(conn->changes(), 1);
}

// SQLite's configuration is fixed when it initialises, once per process: each case runs in a
// child process of its own, started afresh ("threadsafe" death tests re-run the program).
class MemoryStatisticsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Opens a connection, writes a row and exits 0 if SQLite's count of the memory in use is
// `counting` (non-zero), or with the step that went wrong.
[[noreturn]] void open_write_and_exit(bool counting) {
  auto conn = Connection::open(":memory:");
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().message.c_str());
    std::exit(1);
  }
  if (!(*conn)->exec("CREATE TABLE t (v BLOB); INSERT INTO t VALUES (randomblob(10000))"))
    std::exit(2);
  std::fprintf(stderr, "memory used: %lld\n", static_cast<long long>(sqlite3_memory_used()));
  std::exit((sqlite3_memory_used() > 0) == counting ? 0 : 3);
}

TEST_F(MemoryStatisticsDeathTest, TheFirstConnectionTurnsThemOff) {
  EXPECT_EXIT(open_write_and_exit(false), ::testing::ExitedWithCode(0), "");
}

// Initialised by someone else first, SQLite refuses the setting: the connection opens all the
// same, with the statistics left on (seen counting, so the case above can tell).
TEST_F(MemoryStatisticsDeathTest, SqliteInitialisedBeforeIsLeftAsItIs) {
  EXPECT_EXIT(
      {
        if (sqlite3_initialize() != SQLITE_OK) std::exit(4);
        open_write_and_exit(true);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korrin::store
