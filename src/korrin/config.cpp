/*
 * Turns TOML text into a Config and answers which cities may trade. parse_config parses the text
 * and hands the table to read_keys, where a Reader looks up one key per field, checks its type and
 * writes it into the record. The same pass can also collect key names, which is how known_keys and
 * required_keys stay in step with what is really read. Errors travel as Result values, and the
 * first failing key in field order is the one reported.
 */
#include "korrin/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <memory>

#include "korrin/config_toml.h"

namespace korrin::config {
namespace {

// Reads one top-level key into `out`; a missing key leaves the default unless `required`.
// Each reader fails with a message naming the key.
class Reader {
 public:
  // `keys`, when given, collects the name of every key asked for, and `required` those of
  // the required ones.
  explicit Reader(const toml::table& table, std::vector<std::string>* keys = nullptr,
                  std::vector<std::string>* required = nullptr)
      : table_(table), keys_(keys), required_(required) {}

  // Accepts a TOML float or integer, so both 800 and 800.0 are valid for a key read here. `out` is
  // written only on success, so a missing or mistyped key leaves the default in place.
  Result<void> number(const char* key, double& out, bool required) {
    const toml::node* node = find(key, required);
    if (node == nullptr) return missing(key, required);
    if (const auto* v = node->as_floating_point()) {
      out = v->get();
    } else if (const auto* i = node->as_integer()) {
      out = static_cast<double>(i->get());
    } else {
      return wrong(key, node, "a number");
    }
    return {};
  }

  // TOML floats always carry a fraction or an exponent, so any float is refused here,
  // 15.0 included: these keys are counts and minutes.
  Result<void> count(const char* key, std::uint64_t& out, bool required) {
    const toml::node* node = find(key, required);
    if (node == nullptr) return missing(key, required);
    const auto* i = node->as_integer();
    // The sign is checked before the cast to unsigned, since -1 would otherwise turn into a huge
    // count.
    if (i == nullptr || i->get() < 0) return wrong(key, node, "a non-negative whole number");
    out = static_cast<std::uint64_t>(i->get());
    return {};
  }

  Result<void> boolean(const char* key, bool& out, bool required) {
    const toml::node* node = find(key, required);
    if (node == nullptr) return missing(key, required);
    const auto* b = node->as_boolean();
    if (b == nullptr) return wrong(key, node, "true or false");
    out = b->get();
    return {};
  }

  Result<void> text(const char* key, std::string& out, bool required) {
    const toml::node* node = find(key, required);
    if (node == nullptr) return missing(key, required);
    const auto* s = node->as_string();
    if (s == nullptr) return wrong(key, node, "a string");
    out = s->get();
    return {};
  }

  // A number in [0, 1].
  Result<void> fraction(const char* key, double& out, bool required) {
    // Reads into a copy, so a value outside the range never reaches `out`.
    double value = out;
    if (auto r = number(key, value, required); !r) return r;
    // Looks the key up in the table directly, because number() has already recorded it through
    // find() and a second find() would list it twice. The range applies only to a key that is
    // present. The negated test also refuses NaN, which TOML can express; 1.5 fails and 1 passes.
    if (const toml::node* node = table_.get(key);
        node != nullptr && !(value >= 0.0 && value <= 1.0)) {
      return wrong(key, node, "a number from 0 to 1");
    }
    out = value;
    return {};
  }

  Result<void> queue_model(const char* key, QueueModel& out, bool required) {
    const toml::node* node = find(key, required);
    if (node == nullptr) return missing(key, required);
    const auto* s = node->as_string();
    // The names come from queue_model_name, so reading and printing agree. A value that is not a
    // string matches no model and ends in the same error as an unknown name.
    for (const QueueModel model :
         {QueueModel::Behind, QueueModel::AtTouch, QueueModel::Proportional}) {
      if (s != nullptr && s->get() == queue_model_name(model)) {
        out = model;
        return {};
      }
    }
    return wrong(key, node, "\"behind\", \"at_touch\" or \"proportional\"");
  }

  Result<void> texts(const char* key, std::vector<std::string>& out, bool required) {
    const toml::node* node = find(key, required);
    if (node == nullptr) return missing(key, required);
    const auto* array = node->as_array();
    if (array == nullptr) return wrong(key, node, "an array of strings");
    // Elements are gathered aside and moved into `out` only once all of them are strings, so a bad
    // element does not leave a half-filled list. The error then points at that element's position,
    // not the array's. An empty array is accepted.
    std::vector<std::string> values;
    values.reserve(array->size());
    for (const toml::node& element : *array) {
      const auto* s = element.as_string();
      if (s == nullptr) return wrong(key, &element, "an array of strings");
      values.push_back(s->get());
    }
    out = std::move(values);
    return {};
  }

 private:
  // The name is recorded before the lookup, so a key counts as asked for even when the table lacks
  // it. The typed readers must come through here exactly once per key for the collected lists to
  // be right.
  const toml::node* find(const char* key, bool required) const {
    if (keys_ != nullptr) keys_->emplace_back(key);
    if (required_ != nullptr && required) required_->emplace_back(key);
    return table_.get(key);
  }

  // An absent optional key is a success, which is why the readers can return this result directly.
  static Result<void> missing(const char* key, bool required) {
    if (!required) return {};
    return fail(ErrorKind::InvalidInput, fmt::format("missing required key '{}'", key));
  }

  static Result<void> wrong(const char* key, const toml::node* node, const char* expected) {
    const toml::source_region& where = node->source();
    // A value set in code rather than read from a file has no position.
    if (where.begin.line == 0) {
      return fail(ErrorKind::InvalidInput, fmt::format("key '{}' must be {}", key, expected));
    }
    return fail(ErrorKind::InvalidInput,
                fmt::format("key '{}' at line {}, column {} must be {}", key, where.begin.line,
                            where.begin.column, expected));
  }

  // Held by reference, so the table must outlive the Reader.
  const toml::table& table_;
  std::vector<std::string>* keys_;
  std::vector<std::string>* required_;
};

Result<Config> read_keys(const toml::table& table, std::vector<std::string>* keys = nullptr,
                         std::vector<std::string>* required = nullptr) {
  Config c;
  Reader r(table, keys, required);
  // In field order, so that the first problem reported is the first key of the record.
  const Result<void> steps[] = {
      r.number("edge_threshold", c.edge_threshold, true),
      r.number("kelly_fraction", c.kelly_fraction, true),
      r.number("bankroll_usd", c.bankroll_usd, true),
      r.number("max_stake_usd", c.max_stake_usd, true),
      r.number("max_open_exposure_usd", c.max_open_exposure_usd, false),
      r.number("priority_edge_cap", c.priority_edge_cap, false),
      r.count("max_open_orders_per_event", c.max_open_orders_per_event, false),
      r.number("min_liquidity", c.min_liquidity, true),
      r.boolean("skip_same_day", c.skip_same_day, false),
      r.count("scan_interval_min", c.scan_interval_min, true),
      r.count("forecast_ttl_min", c.forecast_ttl_min, true),
      r.number("spread_factor", c.spread_factor, false),
      r.boolean("enable_yes", c.enable_yes, false),
      r.boolean("enable_trend_entries", c.enable_trend_entries, false),
      r.number("edge_cap", c.edge_cap, false),
      r.number("min_entry_price", c.min_entry_price, false),
      r.queue_model("maker_queue_model", c.maker_queue_model, false),
      r.fraction("maker_queue_cancel_fraction", c.maker_queue_cancel_fraction, false),
      r.texts("cities_blacklist", c.cities_blacklist, false),
      r.texts("models", c.models, true),
      r.texts("deterministic_models", c.deterministic_models, false),
      r.texts("cities", c.cities, true),
      r.text("db_path", c.db_path, true),
      r.text("stations_path", c.stations_path, true),
  };
  // By now the array's initialisers have run for every key, in the order written, whether or not
  // an earlier one failed. This loop only picks the first failure, and the partly filled record is
  // then dropped.
  for (const Result<void>& step : steps) {
    if (!step) return tl::unexpected(step.error());
  }
  return c;
}

// Independent of the locale; bytes outside A to Z, such as those of accented letters in UTF-8,
// pass through unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool listed(const std::vector<std::string>& names, std::string_view city) {
  for (const std::string& name : names) {
    if (ascii_iequal(name, city)) return true;
  }
  return false;
}

}  // namespace

const char* queue_model_name(QueueModel model) {
  switch (model) {
    case QueueModel::AtTouch:
      return "at_touch";
    case QueueModel::Proportional:
      return "proportional";
    case QueueModel::Behind:
      // Behind shares the final return, so a value outside the enumeration also yields a valid
      // name.
      break;
  }
  return "behind";
}

bool Config::city_allowed(std::string_view city) const {
  // The blacklist wins: with "Paris" in cities and "paris" in cities_blacklist, Paris is refused.
  // An empty allow list skips the first test.
  if (!cities.empty() && !listed(cities, city)) return false;
  return !listed(cities_blacklist, city);
}

// Turns the library's exception into an error value, so callers handle syntax errors and bad keys
// alike.
Result<toml::table> parse_toml(std::string_view toml_text) {
  try {
    return toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("invalid TOML at line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description()));
  }
}

Result<Config> read_config(const toml::table& document) { return read_keys(document); }

std::vector<std::string> known_keys() {
  // Every key is asked for even when an earlier one fails, so reading an empty document
  // lists them all.
  std::vector<std::string> keys;
  // An empty table lacks the required keys, so the result is an expected failure and is discarded;
  // the names come back through the vector.
  static_cast<void>(read_keys(toml::table{}, &keys));
  return keys;
}

std::vector<std::string> required_keys() {
  std::vector<std::string> required;
  static_cast<void>(read_keys(toml::table{}, nullptr, &required));
  return required;
}

// The keys are read only if parsing succeeded; otherwise the syntax error is passed on as it is.
Result<Config> parse_config(std::string_view toml_text) {
  return parse_toml(toml_text).and_then(
      [](const toml::table& document) { return read_keys(document); });
}

}  // namespace korrin::config
