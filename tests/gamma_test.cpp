// Listed events and markets read from JSON, and the weather events recognised among them.

#include "korrin/gamma.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"

namespace korrin::gamma {
namespace {

using date::July;
using nlohmann::json;

// A bucket market with the fields not given absent.
BucketMarket bucket(std::string id, std::string label, std::optional<double> bid = {},
                    std::optional<double> ask = {}, std::optional<std::string> yes = {},
                    std::optional<std::string> no = {}, std::optional<bool> winning = {}) {
  // Fields with no parameter here, such as closed, voided and tick_size, keep the defaults of
  // BucketMarket. An expected bucket therefore also stands for a market whose JSON said nothing
  // about them.
  BucketMarket b;
  b.market_id = std::move(id);
  b.label = std::move(label);
  b.best_bid = bid;
  b.best_ask = ask;
  b.token_yes = std::move(yes);
  b.token_no = std::move(no);
  b.winning = winning;
  return b;
}

// Reads and parses one event written as JSON text.
std::optional<WeatherEvent> event_of(const std::string& text) {
  // Two stages are chained here: the JSON becomes a raw event, then the raw event becomes a
  // weather event. A failure of the first is recorded at once with its message, so that it can be
  // told from a parse_event that found no weather event.
  const auto raw = read_raw_event(json::parse(text));
  EXPECT_TRUE(raw) << raw.error().message;
  // EXPECT_TRUE records a failure and goes on, and ASSERT_TRUE can't be used in a function that
  // returns a value. Without this return the next line would dereference a failed result.
  if (!raw) return std::nullopt;
  return parse_event(*raw);
}

// An event of the title "Highest temperature in Test on July 18?" with these markets.
std::string with_markets(const std::string& markets) {
  // The markets text is pasted in unescaped, so it has to be a complete JSON array. The title
  // carries no year; the 2026 that tests expect comes from endDate.
  return R"({"slug": "test", "title": "Highest temperature in Test on July 18?",
             "endDate": "2026-07-18T00:00:00Z", "markets": )" +
         markets + "}";
}

// num has no way to report an error: what it can't read becomes 0.0, the same as a real zero.
// Callers that must tell the two apart need venue_number, tested below.
TEST(Num, NumbersAndDecimalTexts) {
  struct Case {
    const char* json_text;
    double want;
  };
  // The whole text has to be a number, so a blank at either end or a comma gives 0.0. One leading
  // plus is accepted but "+-1" is not. Texts whose value would not be finite, such as "inf" or the
  // overflowing "1e400", also give 0.0.
  const Case cases[] = {
      {"0.35", 0.35},       {"2", 2.0},          {"-3", -3.0},        {R"("0.45")", 0.45},
      {R"("1e-3")", 1e-3},  {R"("-2")", -2.0},   {R"(".5")", 0.5},    {R"("+0.5")", 0.5},
      {R"("1E2")", 100.0},  {R"(" 0.45")", 0.0}, {R"("0.45 ")", 0.0}, {R"("0,45")", 0.0},
      {R"("inf")", 0.0},    {R"("-inf")", 0.0},  {R"("nan")", 0.0},   {R"("Infinity")", 0.0},
      {R"("0x1p3")", 0.0},  {R"("1e400")", 0.0}, {R"("+-1")", 0.0},   {R"("1e")", 0.0},
      {R"("")", 0.0},       {R"("abc")", 0.0},   {"true", 0.0},       {"[1]", 0.0},
      {R"({"a": 1})", 0.0}, {"null", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    // The comparison is exact, with no tolerance: the text "0.45" has to give the very double that
    // the literal 0.45 gives.
    EXPECT_EQ(num(json::parse(c.json_text)), c.want);
  }
}

// The strict counterpart of num: where num falls back to 0.0, this gives an InvalidInput error.
TEST(VenueNumber, NumbersAndDecimalTextsElseAnErrorNamingTheField) {
  struct Case {
    const char* json_text;
    std::optional<double> want;  // absent: refused
  };
  // The text "0" is a proper number and wants 0.0, while "" and null want an error. With num all
  // three would end as 0.0.
  const Case cases[] = {
      {"150", 150.0},   {R"("150")", 150.0}, {R"("0.001")", 0.001}, {R"(".511")", 0.511},
      {R"("0")", 0.0},  {"1e-3", 1e-3},      {R"("1e400")", {}},    {R"(" 1")", {}},
      {R"("")", {}},    {R"("nan")", {}},    {"true", {}},          {"null", {}},
      {R"(["1"])", {}}, {R"({"v":1})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    // The second argument serves only to name the field in the message checked below.
    const auto got = venue_number(json::parse(c.json_text), "base_fee");
    // This asks whether a value is expected, not whether it is nonzero, so the row "0" with its
    // want of 0.0 takes the first branch.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The message ends in the value written back as JSON, which keeps none of the original
      // spacing. A refused row must therefore be written compactly, as {"v":1} is; a space after
      // the colon would make the comparison fail.
      EXPECT_EQ(got.error().message, std::string("\"base_fee\" is not a number: ") + c.json_text);
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
    }
  }
}

TEST(ReadRawEvent, KnownKeysOfEveryKind) {
  // Keys that the reader doesn't use may hold anything: the event's "id" is a number and "tags" an
  // array, yet the event is read. The same number as a market's "id" would fail it, as the next
  // test shows. Volume is given as a text and liquidity as a number, to cover both forms.
  const auto raw = read_raw_event(json::parse(R"({
    "slug": "s", "title": "t", "endDate": "2026-07-18", "volume": "1200.5", "liquidity": 300,
    "closed": false, "id": 17, "tags": [{"label": "Weather"}],
    "markets": [
      {"id": "1", "conditionId": "0xab", "description": "d", "groupItemTitle": "20°C",
       "question": "q?", "bestBid": "0.3", "bestAsk": 0.32, "clobTokenIds": "[\"y\",\"n\"]",
       "outcomePrices": "[\"0\",\"1\"]", "volume": 12},
      {"id": null, "conditionId": null, "bestBid": null, "bestAsk": true}
    ]})"));
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(raw->slug, "s");
  EXPECT_EQ(raw->title, "t");
  EXPECT_EQ(raw->end_date, "2026-07-18");
  EXPECT_EQ(raw->volume, 1200.5);
  EXPECT_EQ(raw->liquidity, 300.0);
  EXPECT_EQ(raw->closed, false);
  // The size has to be asserted before markets[0] and markets[1] are used, since indexing past the
  // end of a vector is undefined.
  ASSERT_EQ(raw->markets.size(), 2u);
  RawMarket first;
  first.id = "1";
  first.condition_id = "0xab";
  first.description = "d";
  first.group_item_title = "20°C";
  first.question = "q?";
  first.best_bid = 0.3;
  first.best_ask = 0.32;
  // The token ids and outcome prices reach us as JSON inside a text. At this stage they stay
  // undecoded; parse_event opens them later, which is why malformed inner JSON doesn't fail the
  // raw event.
  first.clob_token_ids = R"(["y","n"])";
  first.outcome_prices = R"(["0","1"])";
  // Comparing whole markets also guards the fields not set above, which have to equal those of a
  // new RawMarket.
  EXPECT_EQ(raw->markets[0], first);
  // null leaves a field absent; a boolean quote is a Num of 0.0, present.
  RawMarket quote_only;
  quote_only.best_ask = 0.0;
  EXPECT_EQ(raw->markets[1], quote_only);

  // A null under a known key reads like a missing key, even for "slug" and "closed", whose wrong
  // types are refused below.
  const auto empty = read_raw_event(json::parse(R"({"slug": null, "closed": null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RawEvent{});
}

// One wrong type anywhere loses the whole event, not just the market or field that holds it.
// Quotes are the softer case: above, a boolean bestAsk was read as 0.0 and the event survived.
TEST(ReadRawEvent, AKnownKeyOfTheWrongTypeFailsTheEvent) {
  const char* const cases[] = {
      R"({"slug": 42})",
      R"({"title": ["Highest"]})",
      R"({"endDate": 20260718})",
      R"({"closed": "false"})",
      R"({"closed": 0})",
      R"({"markets": {"id": "1"}})",
      R"({"markets": ["1"]})",
      R"({"markets": [{"id": 1}]})",
      R"({"markets": [{"id": "1"}, {"conditionId": false}]})",
      R"({"markets": [{"description": {}}]})",
      R"({"markets": [{"groupItemTitle": 20}]})",
      R"({"markets": [{"question": true}]})",
      R"({"markets": [{"clobTokenIds": ["y", "n"]}]})",
      R"({"markets": [{"outcomePrices": [1, 0]}]})",
      R"({"markets": [{"closed": "true"}]})",
      R"({"markets": [{"acceptingOrders": 1}]})",
      R"({"markets": [{"feesEnabled": "false"}]})",
      R"([])",
      R"("event")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Each text is valid JSON, so json::parse succeeds and the refusal comes from read_raw_event
    // itself. The last two rows are valid JSON that is no object at all.
    EXPECT_FALSE(read_raw_event(json::parse(text)));
  }
  // Markets are counted from 0 in the message: the empty object is market 0 and passes, since no
  // key is required at this stage, and {"id": 7} is market 1.
  const auto named = read_raw_event(json::parse(R"({"markets": [{}, {"id": 7}]})"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "market 1: key 'id' is number, not a string");
}

TEST(ParseEvent, TheMinimalEvent) {
  const auto e = event_of(with_markets(
      R"([{"conditionId": "market", "groupItemTitle": "20°C",
           "clobTokenIds": "[\"yes-token\",\"no-token\"]"}])"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->slug, "test");
  EXPECT_EQ(e->kind, ExtremeKind::Highest);
  EXPECT_EQ(e->city, "Test");
  // July 18 stands in both the title and endDate, but only endDate holds the year.
  EXPECT_EQ(e->target_date, date::year{2026} / July / 18);
  // No market here has a description, which is where the station is looked for in the test of
  // stations further down.
  EXPECT_EQ(e->station_code, std::nullopt);
  EXPECT_EQ(e->volume, 0.0);
  EXPECT_EQ(e->liquidity, 0.0);
  EXPECT_FALSE(e->closed);
  ASSERT_EQ(e->buckets.size(), 1u);
  // The condition id, here the word "market", becomes the market id. The token text is decoded in
  // order: the first entry is the YES token and the second the NO token.
  EXPECT_EQ(e->buckets[0], bucket("market", "20°C", std::nullopt, std::nullopt, "yes-token",
                                  "no-token", std::nullopt));
}

// Builds the long titles below: "a on " taken 30'000 times is 150,000 bytes, enough for matching
// that retries at every " on " to show as a stall.
std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Titles are matched exactly: the capital letter counts, a line break anywhere refuses the title,
// and something has to follow " on ". For refused titles the wanted kind and city are mere
// fillers.
TEST(ParseEvent, TitlesAndDates) {
  struct Case {
    const char* name;
    std::string title;
    std::optional<std::string> end_date;
    bool want_event;
    ExtremeKind want_kind;
    const char* want_city;
  };
  const std::string date = "2026-07-18T00:00:00Z";
  // The city ends at the first " on ", so "Rostov on Don on July 18?" gives "Rostov", and the
  // title of 30'000 repeats ending in "x" gives just "a". The end date needs at least ten bytes
  // that form a real date with dashes: "2026-07-1" has nine, and February 30 doesn't exist.
  const Case cases[] = {
      {"lowest", "Lowest temperature in Hong Kong on July 18?", date, true, ExtremeKind::Lowest,
       "Hong Kong"},
      {"city cut at the first ' on '", "Highest temperature in Rostov on Don on July 18?", date,
       true, ExtremeKind::Highest, "Rostov"},
      {"city kept untrimmed", "Highest temperature in  Paris  on July 18?", date, true,
       ExtremeKind::Highest, " Paris "},
      {"date of exactly ten bytes", "Highest temperature in Paris on July 18?", "2026-07-18", true,
       ExtremeKind::Highest, "Paris"},
      {"lower-case first letter", "highest temperature in Paris on July 18?", date, false, {}, ""},
      {"other extreme", "Average temperature in Paris on July 18?", date, false, {}, ""},
      {"nothing after ' on '", "Highest temperature in Paris on ", date, false, {}, ""},
      {"line break inside", "Highest temperature in Paris\non July 18?", date, false, {}, ""},
      {"trailing line break", "Highest temperature in Paris on July 18?\n", date, false, {}, ""},
      // Used to take seconds: ".+" was retried after every " on " before the final break.
      {"many ' on ' before a final line break",
       "Highest temperature in " + repeat("a on ", 30'000) + "\n",
       date,
       false,
       {},
       ""},
      {"many ' on '", "Highest temperature in " + repeat("a on ", 30'000) + "x", date, true,
       ExtremeKind::Highest, "a"},
      {"end date too short",
       "Highest temperature in Paris on July 18?",
       "2026-07-1",
       false,
       {},
       ""},
      {"no end date", "Highest temperature in Paris on July 18?", std::nullopt, false, {}, ""},
      {"impossible date",
       "Highest temperature in Paris on July 18?",
       "2026-02-30T00:00:00Z",
       false,
       {},
       ""},
      {"slashes",
       "Highest temperature in Paris on July 18?",
       "2026/07/18T00:00:00Z",
       false,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw event is filled in directly, without JSON, so that title and end date vary alone. It
    // has no markets, which shows that an event without buckets is still an event.
    RawEvent raw;
    raw.title = c.title;
    raw.end_date = c.end_date;
    const auto e = parse_event(raw);
    // This has to be an ASSERT: if an event were missing against expectation, the comparisons
    // below would dereference an empty optional. A mismatch therefore ends the test at that row.
    ASSERT_EQ(e.has_value(), c.want_event);
    if (!e) continue;
    EXPECT_EQ(e->kind, c.want_kind);
    EXPECT_EQ(e->city, c.want_city);
  }
}

// A market is dropped when it lacks an id or a label, but the event stays. Other unreadable fields
// are just left absent in the bucket.
TEST(ParseEvent, Markets) {
  struct Case {
    const char* name;
    const char* market;
    std::optional<BucketMarket> want;
  };
  // A quote counts only above zero: "0", "n/a" (read as 0.0) and -0.1 all leave it absent. For the
  // label, a present but empty groupItemTitle still beats the question. A YES price of 0.99
  // already means won and 0.985 does not, so the cut lies between them. Token ids and outcome
  // prices have to be texts inside their array; [1, 2] and [1, 0] give nothing.
  const Case cases[] = {
      {"only id", R"({"id": "7", "groupItemTitle": "20°C"})", bucket("7", "20°C")},
      {"condition id wins", R"({"id": "7", "conditionId": "0xc", "groupItemTitle": "20°C"})",
       bucket("0xc", "20°C")},
      {"no id", R"({"groupItemTitle": "20°C"})", std::nullopt},
      {"question as label", R"({"id": "7", "question": "Will it be 20°C?"})",
       bucket("7", "Will it be 20°C?")},
      {"empty title still wins", R"({"id": "7", "groupItemTitle": "", "question": "q"})",
       bucket("7", "")},
      {"no label", R"({"id": "7"})", std::nullopt},
      {"zero bid text, ask number", R"({"id": "7", "question": "q", "bestBid": "0",
       "bestAsk": 0.35})",
       bucket("7", "q", std::nullopt, 0.35)},
      {"bad bid text, negative ask", R"({"id": "7", "question": "q", "bestBid": "n/a",
       "bestAsk": -0.1})",
       bucket("7", "q")},
      {"one token", R"({"id": "7", "question": "q", "clobTokenIds": "[\"y\"]"})",
       bucket("7", "q", {}, {}, "y")},
      {"tokens not texts", R"({"id": "7", "question": "q", "clobTokenIds": "[1, 2]"})",
       bucket("7", "q")},
      {"tokens not JSON", R"({"id": "7", "question": "q", "clobTokenIds": "y,n"})",
       bucket("7", "q")},
      {"won", R"({"id": "7", "question": "q", "outcomePrices": "[\"1\", \"0\"]"})",
       bucket("7", "q", {}, {}, {}, {}, true)},
      {"at 0.99", R"({"id": "7", "question": "q", "outcomePrices": "[\"0.99\", \"0.01\"]"})",
       bucket("7", "q", {}, {}, {}, {}, true)},
      {"not yet won", R"({"id": "7", "question": "q", "outcomePrices": "[\"0.985\", \"0.015\"]"})",
       bucket("7", "q", {}, {}, {}, {}, false)},
      {"prices as numbers", R"({"id": "7", "question": "q", "outcomePrices": "[1, 0]"})",
       bucket("7", "q")},
      {"no prices", R"({"id": "7", "question": "q", "outcomePrices": "[]"})", bucket("7", "q")},
      {"price not a number", R"({"id": "7", "question": "q", "outcomePrices": "[\"yes\"]"})",
       bucket("7", "q")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is a single market, so it is wrapped in brackets to make the array that
    // with_markets expects.
    const auto e = event_of(with_markets(std::string("[") + c.market + "]"));
    ASSERT_TRUE(e);
    if (c.want) {
      ASSERT_EQ(e->buckets.size(), 1u);
      EXPECT_EQ(e->buckets[0], *c.want);
    } else {
      // A refused market leaves an event with no buckets; the assertion above has already made
      // sure that the event itself was read.
      EXPECT_TRUE(e->buckets.empty());
    }
  }
}

TEST(ParseEvent, TradingStateFeesTickAndResolution) {
  struct Case {
    const char* name;
    const char* fields;  // added to a market with an id and a label
    bool closed;
    bool accepting;
    // Fees have three states: absent when the market says nothing or null, else the flag as given.
    // The recorded markets below include both true and false.
    std::optional<bool> fees_enabled;
    std::optional<double> tick;
    std::optional<bool> winning;
    // Set when a closed market's two prices are both 0. Winning is then absent rather than false,
    // so a market with no winner can't be mistaken for a lost one.
    bool voided;
    bool tradable;
  };
  // A missing or null "closed" counts as open, and a missing or null "acceptingOrders" as
  // accepting. A tick of 0 or an unreadable one is absent. The won, lost and voided rows still
  // accept orders, so it is "closed" alone that makes them not tradable. The last row has one
  // price of 0 and is open: that is a loss, not a void.
  const Case cases[] = {
      {"nothing said: open", "", false, true, {}, {}, {}, false, true},
      {"closed",
       R"("closed": true, "acceptingOrders": true)",
       true,
       true,
       {},
       {},
       {},
       false,
       false},
      {"not accepting orders",
       R"("acceptingOrders": false)",
       false,
       false,
       {},
       {},
       {},
       false,
       false},
      {"null states are absent",
       R"("closed": null, "acceptingOrders": null, "feesEnabled": null)",
       false,
       true,
       {},
       {},
       {},
       false,
       true},
      {"fee-free", R"("feesEnabled": false)", false, true, false, {}, {}, false, true},
      {"tick as a number",
       R"("orderPriceMinTickSize": 0.001)",
       false,
       true,
       {},
       0.001,
       {},
       false,
       true},
      {"tick as a text",
       R"("orderPriceMinTickSize": "0.01")",
       false,
       true,
       {},
       0.01,
       {},
       false,
       true},
      {"tick 0 is no tick", R"("orderPriceMinTickSize": 0)", false, true, {}, {}, {}, false, true},
      {"unreadable tick",
       R"("orderPriceMinTickSize": "tick")",
       false,
       true,
       {},
       {},
       {},
       false,
       true},
      {"won",
       R"("closed": true, "outcomePrices": "[\"1\", \"0\"]")",
       true,
       true,
       {},
       {},
       true,
       false,
       false},
      {"lost",
       R"("closed": true, "outcomePrices": "[\"0\", \"1\"]")",
       true,
       true,
       {},
       {},
       false,
       false,
       false},
      {"resolved without a winner",
       R"("closed": true, "outcomePrices": "[\"0\", \"0\"]")",
       true,
       true,
       {},
       {},
       {},
       true,
       false},
      {"one price of 0 is a loss",
       R"("outcomePrices": "[\"0\"]")",
       false,
       true,
       {},
       {},
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object is left open here, without its final brace, so that the row's fields can be
    // appended; the brace is added when the event is read.
    std::string market = R"({"id": "7", "groupItemTitle": "20°C")";
    // With no fields the comma has to be left out too, since JSON allows none before a closing
    // brace and json::parse would throw.
    if (*c.fields != '\0') market += std::string(", ") + c.fields;
    const auto e = event_of(with_markets("[" + market + "}]"));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->buckets.size(), 1u);
    const BucketMarket& b = e->buckets[0];
    EXPECT_EQ(b.closed, c.closed);
    EXPECT_EQ(b.accepting_orders, c.accepting);
    EXPECT_EQ(b.fees_enabled, c.fees_enabled);
    EXPECT_EQ(b.tick_size, c.tick);
    EXPECT_EQ(b.winning, c.winning);
    EXPECT_EQ(b.voided, c.voided);
    EXPECT_EQ(b.tradable(), c.tradable);
  }
}

// ---- Recorded venue data (tests/fixtures/venue/README.md) ----

json venue_fixture(const std::string& name) {
  // The file is found from the source directory, so the working directory doesn't matter. If it
  // can't be opened the text stays empty and json::parse throws, which fails the test.
  std::ifstream in(test_support::source_dir() / "tests/fixtures/venue" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// A recorded market object with a weather bucket label, as korrin's weather paths need it;
// every other field as recorded.
json as_bucket(json market, const std::string& label) {
  // The market was taken by value, so the caller's object keeps its own label. The assignment
  // replaces a groupItemTitle or adds one where there was none.
  market["groupItemTitle"] = label;
  return market;
}

TEST(Recorded, VenueMarketObjectsGiveTheirFigures) {
  // The recorded event keeps its own fields, with a weather title and bucket labels put on.
  json listed = venue_fixture("nt_gamma_event.json").at(0);
  // Only the title and the labels are replaced. The end date stays as recorded, and so do the
  // volume and liquidity checked at the end.
  listed["title"] = "Highest temperature in Paris on July 18?";
  listed["markets"][0] = as_bucket(listed["markets"][0], "20°C");
  listed["markets"][1] = as_bucket(listed["markets"][1], "21°C");
  // In a braced list, nlohmann makes an object when each element is a pair that starts with a
  // string, and an array otherwise. That is why the outer list becomes the event object and the
  // four markets an array.
  json single = {
      {"slug", "recorded"},
      {"title", "Highest temperature in Paris on July 18?"},
      {"endDate", "2026-07-18T00:00:00Z"},
      {"markets",
       {as_bucket(venue_fixture("nt_gamma_market_live.json"), "22°C"),
        as_bucket(venue_fixture("nt_gamma_market_closed_binary_accepting_true.trimmed.json"),
                  "23°C"),
        as_bucket(venue_fixture("nt_gamma_market_closed_binary_accepting_false.trimmed.json"),
                  "24°C"),
        as_bucket(venue_fixture("nt_gamma_market_closed_zero_zero_legacy.trimmed.json"), "25°C")}}};

  struct Want {
    const char* label;
    const char* id_prefix;  // of the condition id
    std::optional<double> bid, ask, tick;
    std::optional<bool> fees_enabled, winning;
    bool closed, accepting, voided;
    const char* yes_prefix;  // of the YES token id
  };
  // The rows are compared by position, so they follow the order of the buckets: the two of the
  // listed event first, then the four of the single one. Within an event the labels rise by
  // temperature, so sorting doesn't move them.
  const Want want[] = {
      {"20°C", "0xc8f1cf5d", 0.01, 0.011, 0.001, false, false, false, true, false, "60590045"},
      {"21°C", "0xe39adea0", 0.014, 0.015, 0.001, false, false, false, true, false, "57761428"},
      {"22°C", "0x0f49db97", 0.232, 0.233, 0.001, true, false, false, true, false, "54533043"},
      // Closed with a bid of 0.69 and still "accepting orders": not tradable.
      {"23°C", "0xd57eed0d", 0.69, 0.71, 0.01, false, true, true, true, false, "22978793"},
      {"24°C", "0x8ccc3f49", {}, 0.001, 0.001, false, false, true, false, false, "10887229"},
      // A bid of 0 is no bid; ["0", "0"]: no winner.
      {"25°C", "0xe3b423df", {}, 1.0, {}, false, {}, true, true, true, "53135072"},
  };
  // The buckets of both events are gathered in one list, to be checked against one table.
  std::vector<BucketMarket> buckets;
  for (const json& e : {listed, single}) {
    const auto raw = read_raw_event(e);
    ASSERT_TRUE(raw) << raw.error().message;
    const auto event = parse_event(*raw);
    ASSERT_TRUE(event);
    buckets.insert(buckets.end(), event->buckets.begin(), event->buckets.end());
  }
  // Needed before the loop, which uses the same index for both lists and would otherwise run past
  // the table if a bucket too many came out.
  ASSERT_EQ(buckets.size(), std::size(want));
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Want& w = want[i];
    const BucketMarket& b = buckets[i];
    SCOPED_TRACE(w.label);
    EXPECT_EQ(b.label, w.label);
    EXPECT_TRUE(b.market_id.starts_with(w.id_prefix)) << b.market_id;
    EXPECT_EQ(b.best_bid, w.bid);
    EXPECT_EQ(b.best_ask, w.ask);
    EXPECT_EQ(b.tick_size, w.tick);
    EXPECT_EQ(b.fees_enabled, w.fees_enabled);
    EXPECT_EQ(b.winning, w.winning);
    EXPECT_EQ(b.closed, w.closed);
    EXPECT_EQ(b.accepting_orders, w.accepting);
    EXPECT_EQ(b.voided, w.voided);
    // Tradable is worked out from the two recorded flags instead of being a column. For 23°C,
    // closed and accepting are both true, which gives false.
    EXPECT_EQ(b.tradable(), !w.closed && w.accepting);
    ASSERT_TRUE(b.token_yes && b.token_no);
    EXPECT_TRUE(b.token_yes->starts_with(w.yes_prefix)) << *b.token_yes;
  }

  // The event's own figures, read from texts and numbers as recorded.
  const auto raw = read_raw_event(listed).value();
  EXPECT_EQ(raw.volume, 799823812.487094);
  EXPECT_EQ(raw.liquidity, 43042905.16152);
  EXPECT_EQ(raw.closed, false);
}

TEST(Recorded, AListingOfMarketsCutToTheirConditionIdReadsWithoutBuckets) {
  const json listing = venue_fixture("nt_http_events_list.json");
  // Fixes the number of events, so that the loop can't pass by having nothing to visit.
  ASSERT_EQ(listing.size(), 3u);
  for (json e : listing) {
    SCOPED_TRACE(e.value("slug", ""));
    // Not const, since the title and the end date are overwritten further down.
    auto raw = read_raw_event(e);
    ASSERT_TRUE(raw) << raw.error().message;
    ASSERT_EQ(raw->markets.size(), 1u);
    EXPECT_TRUE(raw->markets[0].condition_id);
    EXPECT_FALSE(parse_event(*raw)) << "not a temperature event";
    // With a weather title the event reads, but a market without a label is no bucket.
    raw->title = "Highest temperature in Paris on July 18?";
    // The date is replaced along with the title, so that the second reading doesn't depend on what
    // the listing recorded.
    raw->end_date = "2026-07-18";
    const auto weather = parse_event(*raw);
    ASSERT_TRUE(weather);
    EXPECT_TRUE(weather->buckets.empty());
  }
}

// The key is the bound in tenths of a degree. "66-67°F" uses its lower end, 660; "57°F or below"
// gives 565 and "78°F or above" gives 785, half a degree past the number. The unit plays no part,
// so 66°C ties with 66-67°F. Labels without a number go last, in listing order.
TEST(ParseEvent, BucketsSortStablyByBound) {
  const auto e = event_of(with_markets(R"([
      {"id": "a", "groupItemTitle": "78°F or above"},
      {"id": "b", "groupItemTitle": "Yes"},
      {"id": "c", "groupItemTitle": "66-67°F"},
      {"id": "d", "groupItemTitle": "57°F or below"},
      {"id": "e", "groupItemTitle": "No"},
      {"id": "f", "groupItemTitle": "66°C"},
      {"id": "g", "groupItemTitle": "-3°C"},
      {"id": "h", "groupItemTitle": "-4°C or below"}])"));
  ASSERT_TRUE(e);
  std::vector<std::string> ids;
  for (const BucketMarket& b : e->buckets) ids.push_back(b.market_id);
  // Keys: h -45, g -30, d 565, c 660, f 660 (listing order kept), a 785, then b and e.
  EXPECT_EQ(ids, (std::vector<std::string>{"h", "g", "d", "c", "f", "a", "b", "e"}));
}

// A description that names no station, like that of market 2, is passed over and the search goes
// on. Market 3 gives KSTL from the "site" value of its link, so KLGA in market 4 is not used,
// although its link form also names a station.
TEST(ParseEvent, TheFirstMarketNamingAStationDecides) {
  const auto e = event_of(with_markets(R"([
      {"id": "1", "groupItemTitle": "20°C"},
      {"id": "2", "groupItemTitle": "21°C", "description": "Resolves on the official reading."},
      {"id": "3", "groupItemTitle": "22°C",
       "description": "https://www.weather.gov/wrh/timeseries?site=KSTL"},
      {"id": "4", "groupItemTitle": "23°C",
       "description": "https://www.wunderground.com/history/daily/us/ny/new-york-city/KLGA"}])"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->station_code, "KSTL");
}

// The text form is lower case both ways, and parse_kind is strict about it: "Lowest", as the
// titles write it, is refused.
TEST(ExtremeKind, TextForm) {
  EXPECT_STREQ(as_str(ExtremeKind::Highest), "highest");
  EXPECT_STREQ(as_str(ExtremeKind::Lowest), "lowest");
  EXPECT_EQ(parse_kind("lowest"), ExtremeKind::Lowest);
  EXPECT_EQ(parse_kind("Lowest"), std::nullopt);
}

}  // namespace
}  // namespace korrin::gamma
