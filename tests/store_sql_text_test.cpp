/*
 * Checks that text pieces joined by sql_join and sql_number spell the expected SQL fragments and
 * stay null-terminated. The constexpr locals make the compiler evaluate each join, so one that
 * cannot run at compile time breaks the build.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "korrin/store.h"
#include "korrin/store/sql_text.h"

namespace korrin::store::detail {
namespace {

TEST(SqlText, JoinsLiteralsIdsAndNumbersIntoTheTextTheyWouldSpell) {
  constexpr auto kWhere = sql_join("policy='", kShadowPolicy, "' AND status='open'");
  constexpr auto kLimit = sql_join("ORDER BY id DESC LIMIT ", sql_number<kRecentSettlements>());
  constexpr auto kKey = sql_join(kTrendExperiment, "_start");
  constexpr auto kNested = sql_join(kKey, "");
  // The digit count changes between 9 and 10, 0 still needs one digit, and the largest 64-bit
  // unsigned value needs 20.
  constexpr auto kZero = sql_number<0>();
  constexpr auto kNine = sql_number<9>();
  constexpr auto kTen = sql_number<10>();
  constexpr auto kMax = sql_number<18446744073709551615ULL>();
  struct Case {
    std::string_view joined;
    std::string_view expected;
  };
  const Case cases[] = {
      {kWhere, "policy='shadow_c' AND status='open'"},
      {kLimit, "ORDER BY id DESC LIMIT 20"},
      {kKey, "shadow_c4_start"},
      {kNested, "shadow_c4_start"},
      {kZero, "0"},
      {kNine, "9"},
      {kTen, "10"},
      {kMax, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.joined, c.expected);
    EXPECT_EQ(c.joined.data()[c.joined.size()], '\0') << c.expected;  // usable as a C string
  }
}

}  // namespace
}  // namespace korrin::store::detail
