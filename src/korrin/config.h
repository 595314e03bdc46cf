#pragma once
// The settings record, read from one TOML document, and the city filter.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/error.h"

namespace korrin::config {

// What fills a simulated maker quote: the assumption about the shares queued ahead of it.
enum class QueueModel {
  Behind,        // only sale volume at its price beyond the shares queued ahead reaches it
  AtTouch,       // any sale at or through its price fills it whole
  Proportional,  // as Behind, once maker_queue_cancel_fraction of the queue ahead cancelled
};

// "behind", "at_touch", "proportional".
const char* queue_model_name(QueueModel model);

// Money in US dollars, prices and probabilities as fractions in [0, 1], intervals in minutes.
struct Config {
  double edge_threshold = 0.0;           // smallest raw edge of a signal, and net edge of an order
  double kelly_fraction = 0.0;           // share of the full Kelly stake that is staked
  double bankroll_usd = 0.0;             // bankroll the Kelly fraction applies to
  double max_stake_usd = 0.0;            // cap on one order's stake
  double max_open_exposure_usd = 800.0;  // cap on the total stake of open paper orders
  double priority_edge_cap = 0.2;        // upper end (excluded) of the preferred edge band
  std::uint64_t max_open_orders_per_event = 2;
  double min_liquidity = 0.0;           // smallest event liquidity considered
  bool skip_same_day = true;            // skip events whose target date is today
  std::uint64_t scan_interval_min = 0;  // minutes between scan cycles
  std::uint64_t forecast_ttl_min = 0;   // minutes a fetched forecast stays fresh
  double spread_factor = 1.2;           // widening of the member spread around the mean
  bool enable_yes = false;              // when false only NO sides trade
  bool enable_trend_entries = false;    // entries on price-trend signals
  double edge_cap = 0.3;                // an edge at or above this is rejected
  double min_entry_price = 0.1;         // lowest entry price bought
  QueueModel maker_queue_model = QueueModel::Behind;
  double maker_queue_cancel_fraction = 0.5;  // of the queue ahead, under Proportional; [0, 1]
  std::vector<std::string> cities_blacklist;
  std::vector<std::string> models;                // required ensemble models
  std::vector<std::string> deterministic_models;  // context models, never counted
  std::vector<std::string> cities;                // allowed cities; empty allows all
  std::string db_path;
  std::string stations_path;

  // Whether events in `city` may be traded: on the allow list (when it is not empty) and
  // not on the blacklist, names compared whole with only ASCII letters folded.
  bool city_allowed(std::string_view city) const;

  bool operator==(const Config&) const = default;
};

// Reads a Config from TOML text. Fails on invalid TOML, a missing required key or a value of
// the wrong type; the message names the key. Unknown keys and tables are ignored.
[[nodiscard]] Result<Config> parse_config(std::string_view toml_text);

// The top-level keys a Config is read from, in the record's order.
std::vector<std::string> known_keys();

// Those of known_keys() that parse_config requires, in the same order.
std::vector<std::string> required_keys();

}  // namespace korrin::config
