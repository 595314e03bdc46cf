// The statement layer's binding rules: what bind() keeps after its arguments are gone, and
// what run() leaves behind.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korrin::store
