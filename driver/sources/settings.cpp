/*
 * Reads the driver's settings from a TOML configuration and reports keys that it does not know.
 * load_configuration_file parses the file, logs unknown keys and passes the document to
 * read_configuration, which reads the core configuration first and the [driver] table second. The
 * read_* helpers share one convention: an absent key leaves the output untouched, so the defaults
 * of DriverSettings stand, and a value of the wrong type or range stops the reading with an error.
 * A new setting needs both a read here and an entry in driver_setting_keys, or its use is logged
 * as an unknown key.
 */
#include "sources/settings.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "korrin/config_toml.h"
#include "korrin/log.h"
#include "korrin/spelling.h"
#include "sources/fetch.h"
#include "sources/files.h"
#include "sources/settings_toml.h"

namespace korrin::driver {
namespace {

// `key` comes without its table, since the message adds "driver." itself, and `what` completes the
// words "must be".
Error wrong_type(const toml::node& node, std::string_view key, const char* what) {
  // A value set in code rather than read from a file has no position.
  if (node.source().begin.line == 0)
    return Error::invalid_input(fmt::format("key 'driver.{}' must be {}", key, what));
  return Error::invalid_input(fmt::format("key 'driver.{}' at line {}, column {} must be {}", key,
                                          node.source().begin.line, node.source().begin.column,
                                          what));
}

// A text setting; a local path (not a URL) is taken from the configuration file's folder.
Result<void> read_location(const toml::table& table, std::string_view key,
                           const std::filesystem::path& config_path, std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* text = node->as_string();
  if (text == nullptr) return tl::unexpected(wrong_type(*node, key, "a string"));
  // URLs (http(s), and the ws(s) of a market channel) are kept as given; files are taken
  // from the configuration's folder.
  const std::string& location = text->get();
  const bool url =
      is_url(location) || location.starts_with("ws://") || location.starts_with("wss://");
  // Only the local form is rewritten. The scheme test has to come first, or a URL would be joined
  // to the configuration's folder like a file name.
  out = url ? location : resolve_from_config(config_path, location).string();
  return {};
}

Result<void> read_number(const toml::table& table, std::string_view key, double& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto value = node->value<double>();
  // Integers are accepted as well as floats, so 50 and 50.0 both work. The negated comparison also
  // refuses nan, which TOML can write: nan >= 0.0 is false, whereas a test for < 0.0 would let nan
  // through. Infinity passes.
  if (!node->is_number() || !value || !(*value >= 0.0)) {
    return tl::unexpected(wrong_type(*node, key, "a non-negative number"));
  }
  out = *value;
  return {};
}

Result<void> read_count(const toml::table& table, std::string_view key, std::int64_t& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  // as_integer does not convert, so 5.0 is refused even though its value is whole.
  const auto* value = node->as_integer();
  if (value == nullptr || value->get() < 0) {
    return tl::unexpected(wrong_type(*node, key, "a non-negative integer"));
  }
  out = value->get();
  return {};
}

Result<void> read_scan_settings(const toml::table& table, const std::filesystem::path& config_path,
                                DriverSettings& settings) {
  // read_location writes to a plain string and reports an absent key by leaving it alone. A string
  // that is still empty therefore means that settings.fees keeps its default.
  std::string fees;
  if (auto r = read_location(table, "forecast", config_path, settings.forecast); !r) return r;
  if (auto r = read_location(table, "fees", config_path, fees); !r) return r;
  if (!fees.empty()) settings.fees = fees;
  if (auto r = read_location(table, "observations_url", config_path, settings.observations_url); !r)
    return r;
  if (auto r = read_number(table, "trend_cash_usd", settings.trend_cash_usd); !r) return r;
  if (auto r = read_count(table, "rearm_quiet_min", settings.rearm_quiet_min); !r) return r;
  if (auto r =
          read_count(table, "forecast_restore_max_age_min", settings.forecast_restore_max_age_min);
      !r)
    return r;
  if (auto r = read_count(table, "bias_max_age_days", settings.bias_max_age_days); !r) return r;
  if (auto r = read_count(table, "http_timeout_s", settings.http_timeout_s); !r) return r;
  if (auto r = read_count(table, "http_retries", settings.http_retries); !r) return r;
  if (auto r = read_count(table, "http_backoff_ms", settings.http_backoff_ms); !r) return r;
  if (auto r = read_count(table, "http_retry_after_max_s", settings.http_retry_after_max_s); !r)
    return r;
  if (auto r = read_count(table, "http_min_interval_ms", settings.http_min_interval_ms); !r)
    return r;
  return {};
}

// A count that must be at least 1.
Result<void> read_positive(const toml::table& table, std::string_view key, std::int64_t& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_integer();
  if (value == nullptr || value->get() < 1) {
    return tl::unexpected(wrong_type(*node, key, "a positive integer"));
  }
  out = value->get();
  return {};
}

// A base URL: an http(s) URL, kept without a trailing '/'.
Result<void> read_base_url(const toml::table& table, std::string_view key,
                           std::optional<std::string>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* text = node->as_string();
  if (text == nullptr || !is_url(text->get())) {
    return tl::unexpected(wrong_type(*node, key, "an http:// or https:// URL"));
  }
  // Works on a copy, because the document is const. More than one slash may go: a URL ending in
  // "/v1//" is stored ending in "/v1".
  std::string url = text->get();
  while (url.ends_with('/')) url.pop_back();
  out = std::move(url);
  return {};
}

Result<void> read_venue_settings(const toml::table& table, DriverSettings& settings) {
  if (auto r = read_base_url(table, "listing_api", settings.listing_api); !r) return r;
  // An empty filter is accepted here, unlike an empty serve_host or book_state.
  if (const toml::node* node = table.get("listing_filter")) {
    const auto* text = node->as_string();
    if (text == nullptr) return tl::unexpected(wrong_type(*node, "listing_filter", "a string"));
    settings.listing_filter = text->get();
  }
  if (auto r = read_positive(table, "listing_page_size", settings.listing_page_size); !r) return r;
  if (auto r = read_positive(table, "listing_max_pages", settings.listing_max_pages); !r) return r;
  if (auto r = read_base_url(table, "books_api", settings.books_api); !r) return r;
  if (auto r = read_positive(table, "books_batch", settings.books_batch); !r) return r;
  // This relies on read_driver_settings having stored "listing" before it calls this function;
  // with the calls the other way round, the conflict would go unnoticed.
  if (settings.listing && settings.listing_api) {
    return fail(ErrorKind::InvalidInput,
                "keys 'driver.listing' and 'driver.listing_api' are both set; keep one");
  }
  return {};
}

Result<void> read_serve_settings(const toml::table& table, DriverSettings& settings) {
  if (const toml::node* node = table.get("serve_host")) {
    const auto* text = node->as_string();
    if (text == nullptr || text->get().empty()) {
      return tl::unexpected(wrong_type(*node, "serve_host", "a non-empty string"));
    }
    settings.serve_host = text->get();
  }
  if (const toml::node* node = table.get("serve_port")) {
    const auto* value = node->as_integer();
    // A port number has 16 bits, hence the upper bound. Zero is let through.
    if (value == nullptr || value->get() < 0 || value->get() > 65535) {
      return tl::unexpected(wrong_type(*node, "serve_port", "an integer from 0 to 65535"));
    }
    settings.serve_port = value->get();
  }
  return {};
}

Result<void> read_book_settings(const toml::table& table, const std::filesystem::path& config_path,
                                DriverSettings& settings) {
  std::string feed;
  if (auto r = read_location(table, "book_feed", config_path, feed); !r) return r;
  if (!feed.empty()) settings.book_feed = feed;
  if (const toml::node* node = table.get("book_state")) {
    const auto* text = node->as_string();
    if (text == nullptr || text->get().empty()) {
      return tl::unexpected(wrong_type(*node, "book_state", "a non-empty string"));
    }
    // Resolved as a file path in every case: there is no URL test here as there is in
    // read_location, so the value must name a local file.
    settings.book_state = resolve_from_config(config_path, text->get());
  }
  return read_count(table, "book_poll_s", settings.book_poll_s);
}

Result<void> read_run_settings(const toml::table& table, DriverSettings& settings) {
  if (const toml::node* node = table.get("serve")) {
    // Only a TOML boolean will do; 1 or the quoted text "true" is an error.
    const auto* value = node->as_boolean();
    if (value == nullptr) return tl::unexpected(wrong_type(*node, "serve", "true or false"));
    settings.serve = value->get();
  }
  if (auto r = read_positive(table, "settle_interval_min", settings.settle_interval_min); !r) {
    return r;
  }
  if (const toml::node* node = table.get("calibrate_hour_utc")) {
    const auto* value = node->as_integer();
    // Hours of a day run from 0 to 23, so 24 is refused rather than taken as midnight.
    if (value == nullptr || value->get() < 0 || value->get() > 23) {
      return tl::unexpected(wrong_type(*node, "calibrate_hour_utc", "an integer from 0 to 23"));
    }
    settings.calibrate_hour_utc = value->get();
  }
  return {};
}

// The [driver] table of a parsed configuration file.
Result<DriverSettings> read_driver_settings(const toml::table& document,
                                            const std::filesystem::path& config_path) {
  // Filled step by step by the readers below. When one of them fails, only the error is returned,
  // so callers do not see a half-read object.
  DriverSettings settings;
  const toml::node* node = document.get("driver");
  // A file without a [driver] table is valid and yields the defaults.
  if (node == nullptr) return settings;
  const toml::table* table = node->as_table();
  // Reached for a plain value such as driver = 5, and also for [[driver]], which TOML reads as an
  // array of tables.
  if (table == nullptr) return fail(ErrorKind::InvalidInput, "key 'driver' must be a table");
  std::string listing;
  // Must come before read_venue_settings, which compares this setting with "listing_api".
  if (auto r = read_location(*table, "listing", config_path, listing); !r) {
    return tl::unexpected(r.error());
  }
  if (!listing.empty()) settings.listing = std::move(listing);
  if (auto r = read_scan_settings(*table, config_path, settings); !r)
    return tl::unexpected(r.error());
  if (auto r = read_serve_settings(*table, settings); !r) return tl::unexpected(r.error());
  if (auto r = read_book_settings(*table, config_path, settings); !r)
    return tl::unexpected(r.error());
  if (auto r = read_venue_settings(*table, settings); !r) return tl::unexpected(r.error());
  if (auto r = read_run_settings(*table, settings); !r) return tl::unexpected(r.error());
  return settings;
}

constexpr std::string_view kDriverTable = "driver";
constexpr std::string_view kDriverPrefix = "driver.";

// Gives 0 for a node that was not parsed from text; place() then names the file alone.
std::uint32_t line_of(const toml::node& node) { return node.source().begin.line; }

// A key's name as TOML writes it: bare when it can be, else quoted, so that a quoted key
// such as "driver.listing" at the top level is not mistaken for the [driver] setting.
std::string key_text(std::string_view name) {
  // The test for an empty name is needed because all_of is true for an empty range, while TOML
  // requires an empty key to be quoted.
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) return std::string(name);
  std::ostringstream out;
  // Giving the flags explicitly replaces the formatter's defaults: non-ASCII letters stay readable
  // instead of being escaped, and the name comes out in double quotes.
  out << toml::toml_formatter(toml::value<std::string>(std::string(name)),
                              toml::format_flags::allow_unicode_strings);
  return out.str();
}

const std::vector<std::string>& core_keys() {
  // Built on the first call and kept, so references and spans over the list stay valid for the
  // rest of the run.
  static const std::vector<std::string> keys = config::known_keys();
  return keys;
}

// The top-level keys a configuration file may hold: the core's and the driver's table.
const std::vector<std::string>& top_level_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = core_keys();
    k.emplace_back(kDriverTable);
    return k;
  }();
  return keys;
}

bool is_driver_setting(std::string_view key) {
  const auto keys = driver_setting_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The suggestion for `key`, found in a table of `own` keys (named with `own_prefix`): a near
// miss of one of them, else of one of the `other` table's keys (named with `other_prefix`).
template <class Own, class Other>
std::optional<std::string> suggest(std::string_view key, const Own& own,
                                   std::string_view own_prefix, const Other& other,
                                   std::string_view other_prefix) {
  // The key's own table is tried first, so a near miss there wins over one in the other table. The
  // prefix added to the result shows which table the suggestion belongs to, and
  // misplaced_top_level depends on that.
  if (auto same = spelling::nearest(key, std::span(own))) return std::string(own_prefix) + *same;
  if (auto elsewhere = spelling::nearest(key, std::span(other))) {
    return std::string(other_prefix) + *elsewhere;
  }
  return std::nullopt;
}

// Where `key` is in the file, for messages: "korrin.toml:12", or the file alone.
std::string place(const UnknownKey& key, std::string_view file_name) {
  if (key.line == 0) return std::string(file_name);
  return fmt::format("{}:{}", file_name, key.line);
}

// A top-level key suggested for a key of the [driver] table: it was written below the table's
// header, where TOML puts it in the table.
bool misplaced_top_level(const UnknownKey& key) {
  // For example, 'driver.abc' with the suggestion 'abd' counts as misplaced, but with the
  // suggestion 'driver.abd' it is an ordinary misspelling within the table.
  return key.key.starts_with(kDriverPrefix) && key.suggestion &&
         !key.suggestion->starts_with(kDriverPrefix);
}

constexpr std::string_view kMisplacedHint = "a top-level key must come before the first [table]";

// The error of a required key missing from `document` when an unknown key is a near miss of
// it (the first in the record's order); none when there is no such key.
std::optional<Error> near_missing_key(const toml::table& document, std::string_view file_name) {
  static const std::vector<std::string> required_keys = config::required_keys();
  std::optional<std::vector<UnknownKey>> unknown;  // looked for once a required key is missing
  for (const std::string& required : required_keys) {
    if (document.contains(required)) continue;
    // Computed at most once, and not at all when every required key is present.
    if (!unknown) unknown = unknown_keys(document);
    for (const UnknownKey& key : *unknown) {
      // A key without a suggestion compares unequal to any text, so it is skipped here too. The
      // list is sorted by line, so the first match is the earliest in the file.
      if (key.suggestion != required) continue;
      return Error::invalid_input(fmt::format(
          "missing required key '{}', found '{}' ({}): {}", required, key.key,
          place(key, file_name), misplaced_top_level(key) ? kMisplacedHint : "a misspelling?"));
    }
  }
  // Also reached when a required key is missing but nothing resembles it; read_configuration then
  // goes on to config::read_config.
  return std::nullopt;
}

}  // namespace

// The names stand without the "driver." prefix and must match those passed to the read_* helpers.
// The array is static, so the returned span stays valid.
std::span<const std::string_view> driver_setting_keys() {
  static constexpr std::string_view kKeys[] = {
      "listing",
      "listing_api",
      "listing_filter",
      "listing_page_size",
      "listing_max_pages",
      "books_api",
      "books_batch",
      "forecast",
      "fees",
      "observations_url",
      "trend_cash_usd",
      "rearm_quiet_min",
      "forecast_restore_max_age_min",
      "bias_max_age_days",
      "http_timeout_s",
      "http_retries",
      "http_backoff_ms",
      "http_retry_after_max_s",
      "http_min_interval_ms",
      "serve_host",
      "serve_port",
      "book_feed",
      "book_state",
      "book_poll_s",
      "serve",
      "settle_interval_min",
      "calibrate_hour_utc",
  };
  return kKeys;
}

FetchOptions fetch_options(const DriverSettings& settings) {
  FetchOptions options;
  options.timeout = std::chrono::seconds(settings.http_timeout_s);
  // The cap is applied while the value still has 64 bits, because a large setting would not fit an
  // int: 5000000000 becomes 100 before the cast.
  options.retries = static_cast<int>(std::min<std::int64_t>(settings.http_retries, 100));
  options.backoff = std::chrono::milliseconds(settings.http_backoff_ms);
  // Keeps the ceiling from falling below the starting delay: a backoff of 500 ms gets a ceiling of
  // 30000 ms, and one of 45000 ms gets 45000 ms.
  options.backoff_max = std::max(options.backoff, std::chrono::milliseconds(30000));
  options.retry_after_max = std::chrono::seconds(settings.http_retry_after_max_s);
  options.host_interval = std::chrono::milliseconds(settings.http_min_interval_ms);
  return options;
}

Result<DriverSettings> parse_driver_settings(std::string_view toml_text,
                                             const std::filesystem::path& config_path) {
  // An error from the parser is passed on unchanged. Unknown keys are not logged on this route;
  // load_configuration_file does that.
  return config::parse_toml(toml_text).and_then(
      [&](const toml::table& document) { return read_driver_settings(document, config_path); });
}

std::string unknown_key_warning(const UnknownKey& key, std::string_view file_name) {
  std::string text = fmt::format("unknown key '{}' ({})", key.key, place(key, file_name));
  if (key.suggestion) {
    text += fmt::format(", did you mean '{}'?", *key.suggestion);
    if (misplaced_top_level(key)) text += fmt::format(" ({})", kMisplacedHint);
  }
  return text;
}

std::vector<UnknownKey> unknown_keys(const toml::table& document) {
  const auto driver_keys = driver_setting_keys();
  std::vector<UnknownKey> out;
  const toml::table* driver = nullptr;
  for (const auto& [key, node] : document) {
    const std::string_view name = key.str();
    if (name == kDriverTable) {
      // Null when 'driver' is not a table. Its content is then skipped here, and
      // read_driver_settings reports the wrong type.
      driver = node.as_table();
      continue;
    }
    const auto& known = top_level_keys();
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    out.push_back(
        {key_text(name), line_of(node), suggest(name, known, "", driver_keys, kDriverPrefix)});
  }
  if (driver != nullptr) {
    for (const auto& [key, node] : *driver) {
      const std::string_view name = key.str();
      if (is_driver_setting(name)) continue;
      // The roles are swapped compared with the loop above: driver settings come first, then core
      // keys without a prefix. core_keys is used rather than top_level_keys so that the table's
      // own name is not offered as a replacement for a key inside it.
      out.push_back({fmt::format("{}{}", kDriverPrefix, key_text(name)), line_of(node),
                     suggest(name, driver_keys, kDriverPrefix, core_keys(), "")});
    }
  }
  // A table iterates in key order; messages follow the file.
  std::stable_sort(out.begin(), out.end(), [](const UnknownKey& a, const UnknownKey& b) {
    return std::tie(a.line, a.key) < std::tie(b.line, b.key);
  });
  return out;
}

void warn_unknown_keys(const toml::table& document, const std::filesystem::path& config_path) {
  // The long-running commands load the file again for every job; the first load says it.
  static std::mutex mutex;
  // Shared by all calls and never emptied, hence the mutex.
  static std::set<std::string, std::less<>> warned;
  const std::string file_name = config_path.filename().string();
  for (const UnknownKey& key : unknown_keys(document)) {
    // The line is part of the identity, so a key that moves to another line between two loads is
    // logged again, as is the same key in another file.
    const std::string id = fmt::format("{}\n{}\n{}", config_path.string(), key.key, key.line);
    {
      // The lock covers only the lookup and insertion, in one step, so two threads cannot both
      // find the key new. Logging happens after it is released.
      std::lock_guard lock(mutex);
      if (!warned.insert(id).second) continue;
    }
    log::warn("korrin::driver", unknown_key_warning(key, file_name));
  }
}

std::string toml_text(const toml::node& node) {
  if (const auto* f = node.as_floating_point()) {
    std::string text = fmt::format("{}", f->get());
    // A whole number may be formatted without a point, and "3" would read back as a TOML integer,
    // so it becomes "3.0". Text such as "1e+20" already reads as a float and is left alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": inf and nan
    return text;
  }
  if (const auto* i = node.as_integer()) return fmt::format("{}", i->get());
  if (const auto* array = node.as_array()) {
    std::string text = "[";
    for (std::size_t k = 0; k < array->size(); ++k) {
      if (k > 0) text += ", ";
      // Recursion applies the float rule to nested values too; an empty array gives "[]".
      text += toml_text(*array->get(k));
    }
    return text + "]";
  }
  std::ostringstream out;
  // The remaining kinds, such as strings, booleans and dates, go through the library's own output.
  // visit is needed to reach the concrete type that this output is defined for.
  node.visit([&](const auto& value) { out << value; });
  return out.str();
}

Result<ConfigurationFile> load_configuration_file(const std::filesystem::path& config_path) {
  // Errors from parsing and from reading the settings do not name the file, so this adds it. A
  // failed read_file gets its own wording instead.
  const auto in_file = [&](const Error& e) -> Error {
    return e.with_context(fmt::format("configuration file {}", config_path.string()));
  };
  const auto text = read_file(config_path);
  if (!text) {
    return tl::unexpected(text.error().with_context(
        fmt::format("cannot read configuration file {}", config_path.string())));
  }
  auto document = config::parse_toml(*text);
  if (!document) return tl::unexpected(in_file(document.error()));
  // Done before the settings are read, so the warnings appear even when the configuration is then
  // refused.
  warn_unknown_keys(*document, config_path);
  auto configuration = read_configuration(*document, config_path);
  if (!configuration) return tl::unexpected(in_file(configuration.error()));
  return ConfigurationFile{std::move(*document), std::move(*configuration)};
}

Result<Configuration> load_configuration(const std::filesystem::path& config_path) {
  // Keeps only the settings; the parsed document is dropped with the rest of the
  // ConfigurationFile.
  return load_configuration_file(config_path).transform([](ConfigurationFile&& file) {
    return std::move(file.configuration);
  });
}

Result<Configuration> read_configuration(const toml::table& document,
                                         const std::filesystem::path& config_path) {
  // Comes before read_config so that a misspelled or misplaced required key is reported together
  // with the key that was found in its place.
  if (auto near_miss = near_missing_key(document, config_path.filename().string())) {
    return tl::unexpected(std::move(*near_miss));
  }
  auto config = config::read_config(document);
  if (!config) return tl::unexpected(config.error());
  auto settings = read_driver_settings(document, config_path);
  if (!settings) return tl::unexpected(settings.error());
  return Configuration{std::move(*config), std::move(*settings)};
}

}  // namespace korrin::driver
