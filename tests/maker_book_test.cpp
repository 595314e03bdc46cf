// Order book levels, best prices, lenient numbers and compacted book messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "korrin/maker.h"
#include "support/paths.h"

namespace korrin::maker {
namespace {

using nlohmann::json;

// The sign matters here: the total order tells kNaN from -kNaN, and both appear as expected prices
// below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Equal under the IEEE total order: NaN matches NaN, and -0 does not match 0.
bool same(std::optional<double> a, std::optional<double> b) {
  // Two absent values are equal, and an absent one differs from any present one. This also keeps
  // the dereferences below from touching an empty optional.
  if (!a || !b) return a.has_value() == b.has_value();
  // With == a NaN would never match its expected value, and -0.0 would pass for 0.0, so the rows
  // about NaN and signed zero would test nothing.
  return std::strong_order(*a, *b) == 0;
}

// For a best bid, which carries price and size. Each half goes through the overload above, so a
// NaN size can be compared as well.
bool same(std::optional<std::pair<double, double>> a, std::optional<std::pair<double, double>> b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return same(a->first, b->first) && same(a->second, b->second);
}

// Forty prices below 0.5.
constexpr const char* kLowerPrices[] = {
    "0.10", "0.11", "0.12", "0.13", "0.14", "0.15", "0.16", "0.17", "0.18", "0.19",
    "0.20", "0.21", "0.22", "0.23", "0.24", "0.25", "0.26", "0.27", "0.28", "0.29",
    "0.30", "0.31", "0.32", "0.33", "0.34", "0.35", "0.36", "0.37", "0.38", "0.39",
    "0.40", "0.41", "0.42", "0.43", "0.44", "0.45", "0.46", "0.47", "0.48", "0.49"};

// The price stays a text, because the book keys its levels by the text and not by its value.
struct Op {
  char side;  // 'b' bid, 'a' ask
  const char* price;
  double size;
};

// Starts from an empty book and applies the updates in the order given. Rows that replace or
// remove a level depend on that order.
BookState apply(const std::vector<Op>& ops) {
  BookState book;
  for (const Op& op : ops) {
    if (op.side == 'b') {
      book.update_bid(op.price, op.size);
    } else {
      book.update_ask(op.price, op.size);
    }
  }
  return book;
}

// A best bid is a price with its size, while a best ask is a price alone. That is why the two
// expected columns differ in type.
TEST(BookState, BestPricesAfterUpdates) {
  using Bid = std::pair<double, double>;
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::optional<Bid> bid;
    std::optional<double> ask;
  };
  // A size of zero or below removes the level with exactly that text, and a NaN size is stored.
  // "0.5" and "0.50" are separate levels, so removing the first leaves a best bid of 0.5 with size
  // 4. A key that isn't a number, such as " 0.9" or "0.9x", is skipped when the best price is
  // sought, even if it is the only one.
  const Case cases[] = {
      {"new book", {}, std::nullopt, std::nullopt},
      {"highest bid", {{'b', "0.42", 10}, {'b', "0.43", 5}}, Bid{0.43, 5}, std::nullopt},
      {"zero size removes the best bid",
       {{'b', "0.42", 10}, {'b', "0.43", 5}, {'b', "0.43", 0}},
       Bid{0.42, 10},
       std::nullopt},
      {"lowest ask", {{'a', "0.71", 5}, {'a', "0.69", 2}}, std::nullopt, 0.69},
      {"zero size removes the best ask",
       {{'a', "0.71", 5}, {'a', "0.69", 2}, {'a', "0.69", 0}},
       std::nullopt,
       0.71},
      {"negative size removes", {{'b', "0.42", 10}, {'b', "0.42", -1}}, std::nullopt, std::nullopt},
      {"a new size replaces the old", {{'b', "0.42", 10}, {'b', "0.42", 7}}, Bid{0.42, 7}, {}},
      {"sides are apart", {{'b', "0.40", 1}, {'a', "0.45", 2}}, Bid{0.40, 1}, 0.45},
      {"texts of one value are two levels",
       {{'b', "0.5", 3}, {'b', "0.50", 4}, {'b', "0.5", 0}},
       Bid{0.5, 4},
       std::nullopt},
      {"leading point as the venue writes it",
       {{'b', ".48", 30}, {'b', ".5", 15}},
       Bid{0.5, 15},
       {}},
      {"only key not a number", {{'b', "abc", 1}, {'a', "abc", 1}}, std::nullopt, std::nullopt},
      {"keys that are not numbers are ignored",
       {{'b', "0.3", 1}, {'b', "abc", 9}, {'b', " 0.9", 9}, {'b', "0.9x", 9}, {'b', "", 9}},
       Bid{0.3, 1},
       std::nullopt},
      {"NaN size is stored", {{'b', "0.42", kNaN}}, Bid{0.42, kNaN}, std::nullopt},
      // The total order puts NaN above every number and -NaN below, and -0 below 0.
      {"nan key is the highest bid", {{'b', "0.9", 1}, {'b', "nan", 2}}, Bid{kNaN, 2}, {}},
      {"nan key is not the lowest ask", {{'a', "0.9", 1}, {'a', "NaN", 2}}, {}, 0.9},
      {"-nan key is the lowest ask", {{'a', "0.1", 1}, {'a', "-nan", 2}}, {}, -kNaN},
      {"inf above every finite bid", {{'b', "inf", 1}, {'b', "0.99", 2}}, Bid{kInf, 1}, {}},
      {"0 above -0",
       {{'b', "-0", 1}, {'b', "0", 2}, {'a', "0", 1}, {'a', "-0", 2}},
       Bid{0.0, 2},
       -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BookState book = apply(c.ops);
    const auto bid = book.best_bid();
    const auto ask = book.best_ask();
    // Both sides are checked for every row, so an update that reached the wrong side would show as
    // a price where none is expected.
    EXPECT_TRUE(same(bid, c.bid)) << testing::PrintToString(bid);
    EXPECT_TRUE(same(ask, c.ask)) << testing::PrintToString(ask);
  }
}

// Two books holding the same levels give the same best bid whatever order their maps grew
// in: of texts of one value the first in byte order wins (a restored book must answer as
// the book it was saved from).
TEST(BookState, TextsOfOneValueGiveTheSizeOfTheFirstTextWhateverTheOrder) {
  // The four texts all mean 0.5 but carry different sizes, so the size tells which level answered.
  // In byte order "." comes before "0", which puts ".5" with size 2 first.
  const std::vector<Op> same_value = {
      {'b', "0.50", 4}, {'b', "0.5", 3}, {'b', ".5", 2}, {'b', "0.500", 1}};
  // Has to start sorted: next_permutation returns false when it wraps round to this order, so the
  // loop sees all 24 orders.
  std::vector<std::size_t> order = {0, 1, 2, 3};
  do {
    std::vector<Op> ops;
    // Lower levels first, so that the map rehashes while the tied texts go in.
    for (int i = 0; i < 40; ++i) ops.push_back({'b', kLowerPrices[i], 1.0 + i});
    for (const std::size_t i : order) ops.push_back(same_value[i]);
    const auto bid = apply(ops).best_bid();
    ASSERT_TRUE(bid);
    // The price would be 0.5 whichever text won; it is the 2.0 that proves the choice.
    EXPECT_EQ(*bid, std::make_pair(0.5, 2.0)) << "\".5\" comes first";
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(BookState, RemovalKeepsOtherLevels) {
  BookState book = apply({{'b', "0.5", 3}, {'b', "0.50", 4}, {'a', "0.6", 1}});
  // A copy taken before the updates, so that the whole book can be compared afterwards.
  const BookState before = book;
  book.update_bid("0.55", 0);  // absent
  book.update_ask("0.5", -2);  // absent on this side
  // Removing a level that isn't there has to leave no trace, such as a level of size 0. The text
  // "0.5" does exist among the bids, so the second removal also shows that an ask update leaves
  // them alone.
  EXPECT_EQ(book, before);

  // Removal goes by the text: "0.50" disappears while "0.5", the same value, stays.
  book.update_bid("0.50", 0);
  EXPECT_EQ(book.bids, (Levels{{"0.5", 3}}));
  EXPECT_EQ(book.asks, (Levels{{"0.6", 1}}));
}

TEST(ParseDecimal, Texts) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The whole text has to be consumed, so blanks at either end, "0.5abc" and the unfinished "1e"
  // are refused. Values out of range are not refused: "1e400" becomes infinity and "1e-400"
  // becomes 0. A caller that needs finite numbers has to check for itself.
  const Case cases[] = {
      {"0.42", 0.42},
      {".48", 0.48},
      {"5.", 5.0},
      {"+0.5", 0.5},
      {"-0.5", -0.5},
      {"1e-3", 0.001},
      {"1E2", 100.0},
      {"30", 30.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"nan", kNaN},
      {"1e400", kInf},    // beyond a double: rounds to infinity
      {"-1e400", -kInf},  //
      {"1e-400", 0.0},    // below the smallest subnormal: rounds to zero
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"abc", std::nullopt},
      {" 0.5", std::nullopt},
      {"0.5 ", std::nullopt},
      {"0.5abc", std::nullopt},
      {"1,5", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_decimal(c.text);
    // The comparison goes through same because the row "nan" wants a NaN, which EXPECT_EQ would
    // find unequal to itself.
    EXPECT_TRUE(same(got, c.want)) << testing::PrintToString(got);
  }
}

TEST(ParseF64, JsonValues) {
  struct Case {
    const char* name;
    json value;
    std::optional<double> want;
  };
  // The unsigned row is 2^64 - 1, which a double can't hold; both the value and the literal round
  // to 2^64 and so compare equal. A boolean is not taken as 1, nor is an array of one number
  // unwrapped.
  const Case cases[] = {
      {"number", 0.5, 0.5},
      {"numeric string", "0.5", 0.5},
      {"integer", 30, 30.0},
      {"negative integer", -2, -2.0},
      {"unsigned", 18446744073709551615ull, 18446744073709551615.0},
      {"string not a number", "abc", std::nullopt},
      {"null", nullptr, std::nullopt},
      {"boolean", true, std::nullopt},
      {"array", json::array({0.5}), std::nullopt},
      {"object", json{{"price", 0.5}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_f64(&c.value), c.want);
  }
  // The argument is a pointer so that a missing value can be passed too; it gives the same answer
  // as a JSON null.
  EXPECT_EQ(parse_f64(nullptr), std::nullopt);
}

TEST(CompactBook, TopLevels) {
  struct Case {
    const char* name;
    const char* message;
    bool descending;
    const char* want;
  };
  // Levels are sorted stably by price and then cut to five. A level without a readable price
  // counts as 0 and is kept, even the bare 7: ascending, -0.1 comes first, then the four
  // unreadable ones in message order, while 0.2 falls off as the sixth. A side that is missing or
  // not an array gives an empty list.
  const Case cases[] = {
      {"highest first", R"({"bids":[{"price":"0.1"},{"price":"0.3"},{"price":"0.2"}]})", true,
       R"([{"price":"0.3"},{"price":"0.2"},{"price":"0.1"}])"},
      {"equal prices keep message order, either direction",
       R"({"bids":[{"price":"0.10","n":1},{"price":0.2},{"price":"0.1","n":2},{"price":".1","n":3}]})",
       false,
       R"([{"n":1,"price":"0.10"},{"n":2,"price":"0.1"},{"n":3,"price":".1"},{"price":0.2}])"},
      {"equal prices keep message order, descending",
       R"({"bids":[{"price":"0.10","n":1},{"price":0.2},{"price":"0.1","n":2}]})", true,
       R"([{"price":0.2},{"n":1,"price":"0.10"},{"n":2,"price":"0.1"}])"},
      {"at most five",
       R"({"bids":[{"price":"1"},{"price":"2"},{"price":"3"},{"price":"4"},{"price":"5"},{"price":"6"},{"price":"7"}]})",
       false, R"([{"price":"1"},{"price":"2"},{"price":"3"},{"price":"4"},{"price":"5"}])"},
      {"unreadable prices count as 0, in message order",
       R"({"bids":[{"price":"0.2"},{"price":"abc"},{"size":"1"},7,{"price":null},{"price":"-0.1"}]})",
       false, R"([{"price":"-0.1"},{"price":"abc"},{"size":"1"},7,{"price":null}])"},
      {"-0 before 0 ascending", R"({"bids":[{"price":"0"},{"price":"-0"}]})", false,
       R"([{"price":"-0"},{"price":"0"}])"},
      {"nan above every number", R"({"bids":[{"price":"0.9"},{"price":"nan"}]})", true,
       R"([{"price":"nan"},{"price":"0.9"}])"},
      {"levels are kept whole", R"({"bids":[{"price":"0.4","size":"3","x":[1]}]})", true,
       R"([{"price":"0.4","size":"3","x":[1]}])"},
      {"missing", R"({"asks":[{"price":"0.4"}]})", true, "[]"},
      {"not an array", R"({"bids":{"price":"0.4"}})", true, "[]"},
      {"message not an object", R"([{"price":"0.4"}])", true, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json message = json::parse(c.message);
    // The result is turned into a JSON array and compared as a value, so the order of keys in the
    // wanted text doesn't matter, but the order of levels does.
    EXPECT_EQ(json(compact_book_top_levels(message, "bids", c.descending)), json::parse(c.want));
  }
}

// Keeps only the prices, in order, as they were written. Each level has to have a "price", since
// reading a missing key from a const json is undefined.
json prices(const json& levels) {
  json out = json::array();
  for (const json& level : levels) out.push_back(level["price"]);
  return out;
}

TEST(CompactBook, TenLevelsEachSide) {
  json levels = json::array();
  // "0.10" is put last although it equals "0.1", so that it comes among the best asks only if the
  // sorting is done before the cut to five.
  for (const char* p : {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "0.10"}) {
    levels.push_back({{"price", p}, {"size", "1"}});
  }
  const json message = {{"asset_id", "t"}, {"market", "m"},  {"timestamp", "1"},
                        {"hash", "h"},     {"bids", levels}, {"asks", levels}};
  const json compact = compact_book(message);
  // The same ten levels went in on both sides; bids come out highest first and asks lowest first.
  // Among the asks "0.1" precedes "0.10" because equal prices keep the message order.
  EXPECT_EQ(prices(compact["bids"]), json({"0.9", "0.8", "0.7", "0.6", "0.5"}));
  EXPECT_EQ(prices(compact["asks"]), json({"0.1", "0.10", "0.2", "0.3", "0.4"}));
}

TEST(CompactBook, VenueExampleMessage) {
  std::ifstream in(korrin::test_support::source_dir() / "tests/fixtures/clob/book_event.json");
  // Without this check a missing file would show only as a parse error from the next line.
  ASSERT_TRUE(in) << "missing fixture";
  json message = json::parse(in);
  // A key that the compacted book has no place for; the expected text below doesn't contain it.
  message["extra"] = {{"dropped", true}};
  // The venue lists bids lowest first; the compacted book puts the best bid first.
  EXPECT_EQ(
      compact_book(message).dump(),
      R"({"asks":[{"price":".52","size":"25"},{"price":".53","size":"60"},)"
      R"({"price":".54","size":"10"}],)"
      R"("asset_id":"65818619657568813474341868652308942079804919287380422192892211131408793125422",)"
      R"("bids":[{"price":".50","size":"15"},{"price":".49","size":"20"},)"
      R"({"price":".48","size":"30"}],"event_type":"book","hash":"0x0....",)"
      R"("market":"0xbd31dc8a20211944f6b70f31557f1001557b59905b7738480ca09bd4532f84af",)"
      R"("timestamp":"123456789000"})");
}

// A malformed message still gives a book with its full set of keys, so a reader needn't test
// whether one is there.
TEST(CompactBook, MalformedMessages) {
  struct Case {
    const char* name;
    const char* message;
    const char* want;
  };
  // Plain fields are copied with whatever type they had, like the number 7 as asset id, and are
  // null when missing. A side that isn't an array becomes an empty one. The event type isn't
  // copied: "price_change" comes out as "book".
  const Case cases[] = {
      {"no hash, bids not an array, asset id a number",
       R"({"asset_id":7,"market":"m","timestamp":1,"bids":"x","asks":[{"price":"0.6"}]})",
       R"({"asks":[{"price":"0.6"}],"asset_id":7,"bids":[],"event_type":"book","hash":null,)"
       R"("market":"m","timestamp":1})"},
      {"not an object", R"("book")",
       R"({"asks":[],"asset_id":null,"bids":[],"event_type":"book","hash":null,"market":null,)"
       R"("timestamp":null})"},
      {"event type is always book", R"({"event_type":"price_change"})",
       R"({"asks":[],"asset_id":null,"bids":[],"event_type":"book","hash":null,"market":null,)"
       R"("timestamp":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dumped text is compared, so the wanted text has to be compact and have its keys in
    // alphabetical order, which is how nlohmann's default json stores them.
    EXPECT_EQ(compact_book(json::parse(c.message)).dump(), c.want);
  }
}

}  // namespace
}  // namespace korrin::maker
