/*
 * Turns the JSON of a listed event into a typed weather event in two stages. read_raw_event checks
 * JSON types and copies the known keys into a RawEvent, failing the whole event on a wrong type;
 * parse_event then takes that value apart, returning nothing unless the title and end date fit,
 * and drops single markets it cannot use. Numbers are treated more loosely than texts and
 * booleans: they go through num, which yields 0.0 for bad input, and later checks for values above
 * zero remove such prices. The remaining buckets are sorted by the temperature in their labels.
 */
#include "korrin/gamma.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>

#include "korrin/json_text.h"
#include "korrin/prob.h"
#include "korrin/station.h"

namespace korrin::gamma {

using nlohmann::json;

const char* as_str(ExtremeKind kind) { return kind == ExtremeKind::Highest ? "highest" : "lowest"; }

std::optional<ExtremeKind> parse_kind(std::string_view text) {
  if (text == "highest") return ExtremeKind::Highest;
  if (text == "lowest") return ExtremeKind::Lowest;
  return std::nullopt;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  // from_chars takes a leading minus but no plus, so one plus is removed here. Without the second
  // check "+-2" would then read as -2.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  // from_chars also reads "inf", "nan" and "infinity"; none of them is a decimal number.
  if (body.empty() || body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0.0;
  const char* end = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(body.data(), end, value);
  // The whole text must be used: "1e" parses as 1 and stops at the "e", so it is refused. ec
  // catches values out of range, such as "1e999".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Result<double> venue_number(const json& value, std::string_view field) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (const auto parsed = parse_decimal(value.get_ref<const std::string&>())) return *parsed;
  }
  // The replace handler keeps dump from throwing when the value holds bytes that are not UTF-8.
  return fail(ErrorKind::InvalidInput,
              fmt::format("\"{}\" is not a number: {}", field,
                          value.dump(-1, ' ', false, json::error_handler_t::replace)));
}

double num(const json& value) { return venue_number(value, "").value_or(0.0); }

namespace {

// Readers of one known key: a missing key or null leaves the field as it is; a value of
// another JSON type fails with a message naming the key.
Result<void> read_text(const json& object, const char* key, std::string& out,
                       std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}key '{}' is {}, not a string", where, key, it->type_name()));
  }
  out = it->get<std::string>();
  return {};
}

Result<void> read_text(const json& object, const char* key, std::optional<std::string>& out,
                       std::string_view where) {
  std::string value;
  const auto it = object.find(key);
  // Checked here as well, because the string overload reports success for a missing key, and the
  // field would then become an empty text instead of staying absent.
  if (it == object.end() || it->is_null()) return {};
  if (auto r = read_text(object, key, value, where); !r) return r;
  out = std::move(value);
  return {};
}

void read_num(const json& object, const char* key, std::optional<double>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // A present but unreadable number, such as "abc" or true, is stored as 0.0 rather than left
  // absent.
  out = num(*it);
}

Result<void> read_bool(const json& object, const char* key, std::optional<bool>& out,
                       std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_boolean()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}key '{}' is {}, not a boolean", where, key, it->type_name()));
  }
  out = it->get<bool>();
  return {};
}

Result<RawMarket> read_raw_market(const json& value, std::size_t index) {
  const std::string where = fmt::format("market {}: ", index);
  if (!value.is_object()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}is {}, not an object", where, value.type_name()));
  }
  RawMarket m;
  // All readers run before the loop looks at the results, so with several bad keys the error names
  // the first in this list, not the first in the JSON text.
  const Result<void> steps[] = {
      read_text(value, "id", m.id, where),
      read_text(value, "conditionId", m.condition_id, where),
      read_text(value, "description", m.description, where),
      read_text(value, "groupItemTitle", m.group_item_title, where),
      read_text(value, "question", m.question, where),
      read_text(value, "clobTokenIds", m.clob_token_ids, where),
      read_text(value, "outcomePrices", m.outcome_prices, where),
      read_bool(value, "closed", m.closed, where),
      read_bool(value, "acceptingOrders", m.accepting_orders, where),
      read_bool(value, "feesEnabled", m.fees_enabled, where),
  };
  for (const Result<void>& step : steps) {
    if (!step) return tl::unexpected(step.error());
  }
  read_num(value, "bestBid", m.best_bid);
  read_num(value, "bestAsk", m.best_ask);
  read_num(value, "orderPriceMinTickSize", m.tick_size);
  return m;
}

// A JSON array of texts encoded in one text; empty when it is anything else.
std::vector<std::string> decode_texts(const std::optional<std::string>& encoded) {
  if (!encoded) return {};
  const Result<json> value = parse_json(*encoded, "encoded array");
  if (!value || !value->is_array()) return {};
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const json& element : *value) {
    // One element of another type discards the whole list. Skipping it would shift the later
    // texts, and the caller reads them by position, YES first and NO second.
    if (!element.is_string()) return {};
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// The first 10 bytes of an end date as a "%Y-%m-%d" calendar date. (date::parse trips a
// false maybe-uninitialized warning in g++ 12 when it is inlined: a seconds field that
// "%Y-%m-%d" never reads.)
#if defined(__GNUC__) && !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<date::year_month_day> parse_target_date(const std::optional<std::string>& end_date) {
  if (!end_date || end_date->size() < 10) return std::nullopt;
  std::istringstream in(end_date->substr(0, 10));
  in.imbue(std::locale::classic());
  date::year_month_day ymd{};
  in >> date::parse("%Y-%m-%d", ymd);
  // fail() is tested before peek(), since peeking at a stream already at its end can set the fail
  // bit. The peek refuses leftovers: "2024-7-4T1" starts with a date but leaves "T1".
  if (in.fail() || in.peek() != std::char_traits<char>::eof() || !ymd.ok()) return std::nullopt;
  return ymd;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Takes the market by value and moves its texts out. A market without a label source or without an
// id yields nothing, while unreadable tokens or prices just leave their fields absent.
std::optional<BucketMarket> to_bucket_market(RawMarket raw) {
  BucketMarket b;
  if (raw.group_item_title) {
    b.label = std::move(*raw.group_item_title);
  } else if (raw.question) {
    b.label = std::move(*raw.question);
  } else {
    return std::nullopt;
  }
  std::vector<std::string> tokens = decode_texts(raw.clob_token_ids);
  if (tokens.size() > 0) b.token_yes = std::move(tokens[0]);
  if (tokens.size() > 1) b.token_no = std::move(tokens[1]);
  const std::vector<std::string> prices = decode_texts(raw.outcome_prices);
  if (!prices.empty()) {
    const auto yes_price = parse_decimal(prices[0]);
    // A missing or unreadable price is an absent optional, which never equals 0.0, so ["0"] alone
    // is not voided: it gives winning = false.
    const auto no_price = prices.size() > 1 ? parse_decimal(prices[1]) : std::nullopt;
    // ["0", "0"]: resolved without a winner (a voided market), neither won nor lost.
    b.voided = yes_price == 0.0 && no_price == 0.0;
    // The closed flag is not consulted: an open market at "0.45" also gets winning = false, and
    // "0.995" gives true.
    if (yes_price && !b.voided) b.winning = *yes_price >= 0.99;
  }
  // Missing flags default to open and accepting, so tradable() is true for them. fees_enabled is
  // passed on as it is, which keeps absent distinct from false.
  b.closed = raw.closed.value_or(false);
  b.accepting_orders = raw.accepting_orders.value_or(true);
  b.fees_enabled = raw.fees_enabled;
  if (raw.tick_size && *raw.tick_size > 0.0) b.tick_size = raw.tick_size;
  if (raw.condition_id) {
    b.market_id = std::move(*raw.condition_id);
  } else if (raw.id) {
    b.market_id = std::move(*raw.id);
  } else {
    return std::nullopt;
  }
  // Also drops the 0.0 that read_num stores for an unreadable price.
  if (raw.best_bid && *raw.best_bid > 0.0) b.best_bid = raw.best_bid;
  if (raw.best_ask && *raw.best_ask > 0.0) b.best_ask = raw.best_ask;
  return b;
}

// Bucket order by the bound in whole degrees of the label's own unit; unparsable labels last.
std::int64_t sort_key(const std::string& label) {
  const auto spec = prob::parse_bucket(label);
  if (!spec) return std::numeric_limits<std::int64_t>::max();
  const std::int64_t lo = spec->bound.lo;
  // Scaling by 10 leaves room for half steps, so open-ended buckets fall on the outer side of a
  // closed one with the same lo: for lo = 60, Below gives 595, Range or Exact 600 and Above 605.
  switch (spec->bound.kind) {
    case prob::Bound::Kind::Below:
      return 10 * lo - 5;
    case prob::Bound::Kind::Above:
      return 10 * lo + 5;
    case prob::Bound::Kind::Range:
    case prob::Bound::Kind::Exact:
      return 10 * lo;
  }
  return std::numeric_limits<std::int64_t>::max();
}

}  // namespace

Result<RawEvent> read_raw_event(const json& value) {
  if (!value.is_object())
    return fail(ErrorKind::InvalidInput,
                fmt::format("event is {}, not an object", value.type_name()));
  RawEvent e;
  const Result<void> steps[] = {
      read_text(value, "slug", e.slug, ""),
      read_text(value, "title", e.title, ""),
      read_text(value, "endDate", e.end_date, ""),
  };
  for (const Result<void>& step : steps) {
    if (!step) return tl::unexpected(step.error());
  }
  read_num(value, "volume", e.volume);
  read_num(value, "liquidity", e.liquidity);
  if (const auto it = value.find("closed"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("key 'closed' is {}, not a boolean", it->type_name()));
    }
    e.closed = it->get<bool>();
  }
  if (const auto it = value.find("markets"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("key 'markets' is {}, not an array", it->type_name()));
    }
    e.markets.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      // The index becomes the message prefix, counted from 0, as in "market 2: ". One bad market
      // fails the whole event.
      auto market = read_raw_market((*it)[i], i);
      if (!market) return tl::unexpected(market.error());
      e.markets.push_back(std::move(*market));
    }
  }
  return e;
}

// Compiled once, on the first call, and shared after that. The lazy (.+?) ends the city at the
// first " on " that has text after it: "Highest temperature in Paris on June 3 on land" gives
// "Paris".
const regex::Pattern& title_re() {
  // "\z" where the title pattern reads "$": PCRE2's "$" also matches before a final line
  // break, and a title holding a line break must never match.
  static const regex::Pattern re(R"(^(Highest|Lowest) temperature in (.+?) on .+\z)",
                                 regex::Pattern::Span::Whole);
  return re;
}

std::optional<WeatherEvent> parse_event(RawEvent raw) {
  // "." matches no line break, so such a title never matches; settled here because the
  // pattern would retry ".+" after every " on " before failing: quadratic in the title.
  if (raw.title.find('\n') != std::string::npos) return std::nullopt;
  const auto m = title_re().search(raw.title);
  if (!m) return std::nullopt;
  const auto target_date = parse_target_date(raw.end_date);
  if (!target_date) return std::nullopt;

  WeatherEvent event;
  event.slug = std::move(raw.slug);
  event.kind = *m->group(1) == "Highest" ? ExtremeKind::Highest : ExtremeKind::Lowest;
  event.city = std::string(*m->group(2));
  event.target_date = *target_date;
  // Must run before the bucket loop below, which moves each market out. The first description that
  // yields a code wins; with none, the event is kept without a station code.
  for (const RawMarket& market : raw.markets) {
    if (!market.description) continue;
    event.station_code = station::parse_station_code(*market.description);
    if (event.station_code) break;
  }
  event.volume = raw.volume.value_or(0.0);
  event.liquidity = raw.liquidity.value_or(0.0);
  event.closed = raw.closed.value_or(false);

  std::vector<std::pair<std::int64_t, BucketMarket>> keyed;
  keyed.reserve(raw.markets.size());
  for (RawMarket& market : raw.markets) {
    if (auto bucket = to_bucket_market(std::move(market))) {
      const std::int64_t key = sort_key(bucket->label);
      keyed.emplace_back(key, std::move(*bucket));
    }
  }
  // Stable, so buckets with equal keys, including the unparsable labels at the end, keep their
  // listing order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  event.buckets.reserve(keyed.size());
  for (auto& [key, bucket] : keyed) event.buckets.push_back(std::move(bucket));
  return event;
}

}  // namespace korrin::gamma
