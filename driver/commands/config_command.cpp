/*
 * Lists each setting in force with its value and origin, as an aligned table or as JSON. The
 * loaded configuration gives the values and the parsed TOML document gives the line numbers;
 * shown_settings() joins the two by key. Values stay typed in a variant until the output is
 * chosen: value_text() writes them as TOML for the table, value_json() keeps their types for JSON.
 * A setting that is unset and has no default travels as monostate through both paths. Nothing is
 * printed to the output until the configuration has loaded.
 */
#include "commands/config_command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "commands/command.h"
#include "commands/text_table.h"
#include "run/exit_code.h"
#include "sources/files.h"
#include "sources/settings_toml.h"

namespace korrin::driver {
namespace {

// A setting's value in force; monostate when it is unset and has no default.
using Value =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::string>>;

// The key is a view, so it must point at text that outlives the list; the tables below use string
// literals.
struct Setting {
  std::string_view key;  // as the file names it in its table
  Value value;
};

Value optional_text(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

// The variant holds signed 64-bit integers only, and an unsigned 64-bit count does not convert to
// it unambiguously, hence the explicit cast.
Value count(std::uint64_t n) { return static_cast<std::int64_t>(n); }

// The path as the commands open it.
std::string used_path(const std::filesystem::path& config_path, const std::string& path) {
  // Neither an empty path nor SQLite's in-memory name is a file; resolving them would turn them
  // into paths under the configuration's folder.
  if (path.empty() || path == ":memory:") return path;
  return resolve_from_config(config_path, path).string();
}

// The core's settings, in the record's order (config::known_keys()).
std::vector<Setting> core_settings(const config::Config& c,
                                   const std::filesystem::path& config_path) {
  // Each key must be spelled as in the file: source_of() looks it up by this name, and a key it
  // cannot find is reported as "default" even when the file sets it. The order here is the order
  // printed.
  return {
      {"edge_threshold", c.edge_threshold},
      {"kelly_fraction", c.kelly_fraction},
      {"bankroll_usd", c.bankroll_usd},
      {"max_stake_usd", c.max_stake_usd},
      {"max_open_exposure_usd", c.max_open_exposure_usd},
      {"priority_edge_cap", c.priority_edge_cap},
      {"max_open_orders_per_event", count(c.max_open_orders_per_event)},
      {"min_liquidity", c.min_liquidity},
      {"skip_same_day", c.skip_same_day},
      {"scan_interval_min", count(c.scan_interval_min)},
      {"forecast_ttl_min", count(c.forecast_ttl_min)},
      {"spread_factor", c.spread_factor},
      {"enable_yes", c.enable_yes},
      {"enable_trend_entries", c.enable_trend_entries},
      {"edge_cap", c.edge_cap},
      {"min_entry_price", c.min_entry_price},
      {"maker_queue_model", std::string(config::queue_model_name(c.maker_queue_model))},
      {"maker_queue_cancel_fraction", c.maker_queue_cancel_fraction},
      {"cities_blacklist", c.cities_blacklist},
      {"models", c.models},
      {"deterministic_models", c.deterministic_models},
      {"cities", c.cities},
      {"db_path", used_path(config_path, c.db_path)},
      {"stations_path", used_path(config_path, c.stations_path)},
  };
}

// The [driver] settings, in the order of driver_setting_keys().
std::vector<Setting> driver_settings(const DriverSettings& s, const std::string& db_path) {
  // Three outcomes: the path the file gives, as read; without one, a name derived from the ledger,
  // so "/data/k.db" gives "/data/k.db.books.json"; and with an empty or in-memory ledger no value,
  // shown as "(not set)" or null.
  Value book_state = std::monostate{};
  if (s.book_state) {
    book_state = s.book_state->string();
  } else if (!db_path.empty() && db_path != ":memory:") {
    book_state = db_path + ".books.json";  // as the maker places it without the key
  }
  // The same rule as for the core's keys holds: the name is looked up in the [driver] table, here
  // without the "driver." prefix that is added for display.
  return {
      {"listing", optional_text(s.listing)},
      {"listing_api", optional_text(s.listing_api)},
      {"listing_filter", s.listing_filter},
      {"listing_page_size", s.listing_page_size},
      {"listing_max_pages", s.listing_max_pages},
      {"books_api", optional_text(s.books_api)},
      {"books_batch", s.books_batch},
      {"forecast", s.forecast},
      {"fees", optional_text(s.fees)},
      {"observations_url", s.observations_url},
      {"trend_cash_usd", s.trend_cash_usd},
      {"rearm_quiet_min", s.rearm_quiet_min},
      {"forecast_restore_max_age_min", s.forecast_restore_max_age_min},
      {"bias_max_age_days", s.bias_max_age_days},
      {"http_timeout_s", s.http_timeout_s},
      {"http_retries", s.http_retries},
      {"http_backoff_ms", s.http_backoff_ms},
      {"http_retry_after_max_s", s.http_retry_after_max_s},
      {"http_min_interval_ms", s.http_min_interval_ms},
      {"serve_host", s.serve_host},
      {"serve_port", s.serve_port},
      {"book_feed", optional_text(s.book_feed)},
      {"book_state", std::move(book_state)},
      {"book_poll_s", s.book_poll_s},
      {"serve", s.serve},
      {"settle_interval_min", s.settle_interval_min},
      {"calibrate_hour_utc", s.calibrate_hour_utc},
  };
}

// A string as the configuration files write theirs: in double quotes, escaped where TOML
// needs it.
std::string quoted(const std::string& text) {
  std::ostringstream out;
  out << toml::toml_formatter(toml::value<std::string>(text),
                              toml::format_flags::allow_unicode_strings);
  return out.str();
}

// Gives the value as TOML would write it, or nothing for monostate, so that the caller chooses the
// words for an unset setting. A list of a and b becomes ["a", "b"], and an empty list becomes [].
std::optional<std::string> value_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        // The branches must be chosen at compile time: the visitor is instantiated for each
        // alternative, and quoted(v), for one, would not compile for a bool.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quoted(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string text = "[";
          for (std::size_t i = 0; i < v.size(); ++i) text += (i > 0 ? ", " : "") + quoted(v[i]);
          return text + "]";
        } else {
          return toml_text(toml::value<T>(v));
        }
      },
      value);
}

// Keeps the type of the value, so a number stays a number and a list an array; monostate becomes
// null, which keeps the "value" key in the row.
nlohmann::json value_json(const Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

// Where `key` of `table` came from: its line in the file, or the default.
std::string source_of(const toml::table* table, std::string_view key,
                      const std::string& file_name) {
  // A null table means the file has no [driver] table, and then each of its keys counts as
  // default.
  const toml::node* node = table != nullptr ? table->get(key) : nullptr;
  if (node == nullptr) return "default";
  if (node->source().begin.line == 0) return file_name;
  return fmt::format("{}:{}", file_name, node->source().begin.line);
}

// The settings with their values still typed, for either output.
struct Shown {
  std::string key;
  Value value;
  std::string source;
};

// Joins values and origins for both outputs, the core's settings first, then the [driver] table's.
std::vector<Shown> shown_settings(const ConfigurationFile& file,
                                  const std::filesystem::path& config_path) {
  const std::string file_name = config_path.filename().string();
  const config::Config& config = file.configuration.config;
  std::vector<Shown> out;
  // The list returned is a temporary that lives as long as the loop, so its values can be moved
  // out instead of copied.
  for (Setting& s : core_settings(config, config_path)) {
    out.push_back(
        {std::string(s.key), std::move(s.value), source_of(&file.document, s.key, file_name)});
  }
  // Null when the table is missing or "driver" is not a table; source_of() accepts that.
  const toml::table* driver = file.document.get_as<toml::table>("driver");
  // The ledger path is resolved before it is handed over, so that the default book_state lands
  // beside the ledger the commands open and not beside the path as written in the file.
  for (Setting& s :
       driver_settings(file.configuration.settings, used_path(config_path, config.db_path))) {
    // The display key gets the prefix while the lookup uses the bare key within the driver table:
    // "driver.serve" is searched as "serve".
    out.push_back(
        {fmt::format("driver.{}", s.key), std::move(s.value), source_of(driver, s.key, file_name)});
  }
  return out;
}

// One setting in force, as the table shows it.
struct SettingInForce {
  std::string key;
  std::optional<std::string> value;  // none when unset and without default
  std::string source;
};

// Turns the typed values into text for the table; the JSON output goes to shown_settings()
// directly, because text would lose the types.
std::vector<SettingInForce> settings_in_force(const ConfigurationFile& file,
                                              const std::filesystem::path& config_path) {
  std::vector<SettingInForce> out;
  for (Shown& s : shown_settings(file, config_path)) {
    out.push_back({std::move(s.key), value_text(s.value), std::move(s.source)});
  }
  return out;
}

}  // namespace

int run_config(const std::filesystem::path& config_path, bool json, std::ostream& out,
               std::ostream& err) {
  auto file = load_configuration_file(config_path);
  if (!file) {
    err << "korrin: " << file.error().message << '\n';
    return exit_code(file.error());
  }
  if (json) {
    // Made an array explicitly, as a default-constructed json value is null.
    nlohmann::json rows = nlohmann::json::array();
    for (const Shown& s : shown_settings(*file, config_path)) {
      rows.push_back({{"key", s.key}, {"value", value_json(s.value)}, {"source", s.source}});
    }
    out << rows.dump(2) << '\n';
    return exit_code(Outcome::Done);
  }
  // The heading is an ordinary first row, so the column widths take it into account.
  std::vector<std::vector<std::string>> rows{{"key", "value", "source"}};
  for (SettingInForce& s : settings_in_force(*file, config_path)) {
    rows.push_back({std::move(s.key), s.value.value_or("(not set)"), std::move(s.source)});
  }
  // One flag per column, none aligned right.
  out << aligned_table(rows, {false, false, false});
  return exit_code(Outcome::Done);
}

void add_config_command(CLI::App& app, const std::string& config_path) {
  CLI::App* command = app.add_subcommand(
      "config",
      "print every setting in force, the core's and the [driver] table's, with its value and "
      "where it came from (the file's line, or the default)");
  // The callback runs during parsing, after this function has returned, so the string CLI11 writes
  // to must outlive it; the callback's copy of the pointer keeps it alive. config_path is held by
  // reference, because its value is not parsed yet here, and so must itself outlive the parse.
  auto format = std::make_shared<std::string>("table");
  command->add_option("--format", *format, "table (default) or json")
      ->check(CLI::IsMember({"table", "json"}));
  command->callback([&config_path, format] {
    require_config(config_path);
    // Zero returns normally and lets the program go on to its usual end; other codes leave as an
    // exception.
    if (const int code = run_config(config_path, *format == "json", std::cout, std::cerr);
        code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
