#pragma once
// The venue's event listing: raw events and markets as received, and the weather events
// recognised among them with their bucket markets in temperature order.

#include <date/date.h>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/error.h"
#include "korrin/regex.h"

namespace korrin::gamma {

enum class ExtremeKind { Highest, Lowest };

// "highest" or "lowest": the value of every stored kind column and of forecast cache keys.
const char* as_str(ExtremeKind kind);
// The kind named by its text form; absent for any other text.
std::optional<ExtremeKind> parse_kind(std::string_view text);

// One market of a listed event, as received; a missing key or JSON null is absent.
struct RawMarket {
  std::optional<std::string> id;
  std::optional<std::string> condition_id;
  std::optional<std::string> description;
  std::optional<std::string> group_item_title;
  std::optional<std::string> question;
  std::optional<double> best_bid;             // YES token
  std::optional<double> best_ask;             // YES token
  std::optional<std::string> clob_token_ids;  // JSON array of [yes, no] token ids, as text
  std::optional<std::string> outcome_prices;  // JSON array of [yes, no] price texts, as text
  // Whether the venue still trades the market: "closed", "acceptingOrders".
  std::optional<bool> closed;
  std::optional<bool> accepting_orders;
  // "feesEnabled": false when the market charges no fee.
  std::optional<bool> fees_enabled;
  // "orderPriceMinTickSize": the price step of the market's order book.
  std::optional<double> tick_size;

  bool operator==(const RawMarket&) const = default;
};

// One listed event, as received.
struct RawEvent {
  std::string slug;
  std::string title;
  std::optional<std::string> end_date;
  std::optional<double> volume;
  std::optional<double> liquidity;
  std::optional<bool> closed;
  std::vector<RawMarket> markets;

  bool operator==(const RawEvent&) const = default;
};

struct BucketMarket {
  std::string market_id;
  std::string label;               // as listed, e.g. "66-67°F"
  std::optional<double> best_bid;  // YES token, only when > 0
  std::optional<double> best_ask;  // YES token, only when > 0
  std::optional<std::string> token_yes;
  std::optional<std::string> token_no;
  // YES outcome price >= 0.99; absent when the prices cannot be read or are both 0 (the
  // venue resolved the market without a winner).
  std::optional<bool> winning;
  // Outcome prices ["0", "0"]: the venue resolved the market without a winner (voided).
  bool voided = false;
  bool closed = false;               // the market is closed
  bool accepting_orders = true;      // false when the venue takes no more orders on it
  std::optional<bool> fees_enabled;  // the listing's "feesEnabled", when given
  std::optional<double> tick_size;   // the listing's price step, only when > 0

  // Whether orders may still be placed on the market: open and accepting orders.
  bool tradable() const { return !closed && accepting_orders; }

  bool operator==(const BucketMarket&) const = default;
};

struct WeatherEvent {
  std::string slug;
  std::string city;
  ExtremeKind kind = ExtremeKind::Highest;
  date::year_month_day target_date;
  std::optional<std::string> station_code;
  double volume = 0.0;
  double liquidity = 0.0;
  bool closed = false;
  std::vector<BucketMarket> buckets;  // in bucket order, unparsable labels last

  bool operator==(const WeatherEvent&) const = default;
};

// A decimal float text ("0.45", "-2", "1e-3", "+.5"), read without locale; absent for any
// other text, including surrounding spaces, "inf", "nan", hex and values a double cannot hold.
std::optional<double> parse_decimal(std::string_view text);

// A number as the venue writes it (a price, size, fee, tick size or timestamp): a JSON number,
// or a text holding a decimal float as parse_decimal reads it ("0.45", ".48", "150"), for the
// venue writes most of its numbers as texts. Fails for anything else, naming `field`:
// "\"base_fee\" is not a number: true".
[[nodiscard]] Result<double> venue_number(const nlohmann::json& value, std::string_view field);

// A JSON number, or a text holding a decimal float; 0.0 for anything else or bad text
// (venue_number without the error).
double num(const nlohmann::json& value);

// Reads one listed event object; fails when a known key has the wrong JSON type (or the value
// is not an object), naming the key. Unknown keys are ignored; a missing key or null is absent.
[[nodiscard]] Result<RawEvent> read_raw_event(const nlohmann::json& value);

// The shared compiled title pattern "^(Highest|Lowest) temperature in (.+?) on .+$".
const regex::Pattern& title_re();

// The weather event of a raw event, or absent when it is not a usable temperature event.
std::optional<WeatherEvent> parse_event(RawEvent raw);

}  // namespace korrin::gamma
