/*
 * Turns a grid file into named variants, and each variant into a full configuration. Both forms of
 * the file end in the same shape, a name with a list of settings whose values are TOML text, so
 * the later steps need not know which form was used. Reading the grid checks the keys and resolves
 * the path of the base file without opening it. The base is opened when configurations or a
 * variant's TOML are asked for: the settings are then parsed again and laid over a copy of it.
 */
#include "jobs/sweep_grid.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "korrin/config_toml.h"
#include "korrin/file.h"
#include "sources/files.h"
#include "sources/settings_toml.h"

namespace korrin::driver {
namespace {

// With its dot this is also the prefix that apply() strips from a key, so the "driver." literals
// in this file must stay in step with it.
constexpr std::string_view kDriver = "driver";

// How a setting shows in a variant's name: a plain string without its quotes.
std::string name_text(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return toml_text(node);
}

bool is_config_key(std::string_view key) {
  // Built on the first call and kept for the later ones.
  static const std::vector<std::string> keys = config::known_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_driver_key(std::string_view key) {
  const auto keys = driver_setting_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// One key of a grid or a variant with its value: a list of values in [grid], one value in
// a [[variant]].
struct Entry {
  std::string key;  // "kelly_fraction", "driver.trend_cash_usd"
  // Points into the parsed document, so an entry must not outlive the table it was read from.
  const toml::node* value;
};

// The entries of a [grid] table or a variant, top-level keys first (in key order), then
// those of its driver table. `where` names the table in errors; `skip` is a key that is not
// a setting (a variant's name).
Result<std::vector<Entry>> entries_of(const toml::table& table, const std::string& where,
                                      std::string_view skip = {}) {
  std::vector<Entry> out;
  // Set aside until the other keys are done: "driver" sorts before "kelly_fraction", yet its
  // entries must come last. This order sets both the names of grid variants and which axis varies
  // slowest.
  const toml::table* driver = nullptr;
  for (const auto& [key, node] : table) {
    if (key.str() == skip) continue;
    if (key.str() == kDriver) {
      driver = node.as_table();
      if (driver == nullptr)
        return fail(ErrorKind::InvalidInput, fmt::format("{}: 'driver' is not a table", where));
      continue;
    }
    // A misspelt key has to stop here, because apply() would add it to the document as a new key.
    if (!is_config_key(key.str())) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: '{}' is not a configuration key", where, key.str()));
    }
    out.push_back({std::string(key.str()), &node});
  }
  if (driver == nullptr) return out;
  for (const auto& [key, node] : *driver) {
    if (!is_driver_key(key.str())) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: 'driver.{}' is not a [driver] setting", where, key.str()));
    }
    out.push_back({fmt::format("driver.{}", key.str()), &node});
  }
  return out;
}

// Every combination of the axes' values, the first axis varying slowest.
Result<std::vector<sweep::Variant>> grid_variants(const toml::table& grid,
                                                  const std::string& where) {
  auto axes = entries_of(grid, where);
  if (!axes) return tl::unexpected(axes.error());
  if (axes->empty())
    return fail(ErrorKind::InvalidInput, fmt::format("{}: the grid lists no keys", where));
  // Every axis is checked before the counting and building below, which dereference as_array()
  // without a test.
  for (const Entry& axis : *axes) {
    const auto* values = axis.value->as_array();
    if (values == nullptr) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: '{}' must be a list of values", where, axis.key));
    }
    if (values->empty()) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: '{}' lists no values", where, axis.key));
    }
  }
  // Counted before any is built; the product stops growing at the first axis past the cap.
  std::size_t count = 1;
  for (const Entry& axis : *axes) {
    // Before each multiplication the count is at most the cap, so the product stays far from
    // overflow. Lists of 1000 and 100 values make exactly 100,000 and pass; a third list of 2
    // makes 200,000 and is refused.
    count *= axis.value->as_array()->size();
    if (count > kMaxGridVariants) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: the grid makes more than {} variants (every combination of "
                              "the values listed)",
                              where, kMaxGridVariants));
    }
  }
  // Starts from one variant with no name and no settings, since each axis extends what is already
  // there and an empty list would stay empty. Two axes of two values grow it from 1 to 2 to 4: 0.1
  // with 2.0, 0.1 with 5.0, 0.25 with 2.0, 0.25 with 5.0.
  std::vector<sweep::Variant> variants(1);
  for (const Entry& axis : *axes) {
    std::vector<sweep::Variant> next;
    for (const sweep::Variant& before : variants) {
      for (const toml::node& value : *axis.value->as_array()) {
        sweep::Variant v = before;
        v.name += fmt::format("{}{}={}", v.name.empty() ? "" : " ", axis.key, name_text(value));
        // The setting keeps the quotes that the name drops, because apply() parses this text as
        // TOML again.
        v.settings.push_back({axis.key, toml_text(value)});
        next.push_back(std::move(v));
      }
    }
    variants = std::move(next);
  }
  return variants;
}

Result<std::vector<sweep::Variant>> listed_variants(const toml::node& node,
                                                    const std::string& file) {
  const auto* list = node.as_array();
  if (list == nullptr || !list->is_array_of_tables())
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}: 'variant' must be [[variant]] tables", file));
  if (list->empty()) return fail(ErrorKind::InvalidInput, fmt::format("{}: no variants", file));
  std::vector<sweep::Variant> variants;
  std::set<std::string, std::less<>> names;
  for (std::size_t k = 0; k < list->size(); ++k) {
    const toml::table& table = *list->get(k)->as_table();
    const auto* name = table.get_as<std::string>("name");
    if (name == nullptr || name->get().empty()) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: variant {} has no name (name = \"...\")", file, k + 1));
    }
    // insert() reports false in second when the name is already in the set.
    if (!names.insert(name->get()).second) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: two variants are named '{}'", file, name->get()));
    }
    // A variant that gives nothing but its name is accepted; it has no settings and runs the base
    // as it stands.
    sweep::Variant variant{name->get(), {}};
    auto entries = entries_of(table, fmt::format("{}, variant '{}'", file, variant.name), "name");
    if (!entries) return tl::unexpected(entries.error());
    for (const Entry& e : *entries) variant.settings.push_back({e.key, toml_text(*e.value)});
    variants.push_back(std::move(variant));
  }
  return variants;
}

// The base document with `variant`'s settings set.
Result<toml::table> apply(const toml::table& base, const sweep::Variant& variant) {
  // A copy, so that the settings of one variant never reach the next one built from the same base.
  toml::table document = base;
  for (const sweep::Setting& setting : variant.settings) {
    // TOML has no document made of a bare value, so the text is given a key to parse: 0.25 becomes
    // "value = 0.25".
    auto parsed = config::parse_toml("value = " + setting.value);
    if (!parsed) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("'{}' = {} is not a TOML value", setting.key, setting.value));
    }
    toml::table* target = &document;
    std::string_view key = setting.key;
    if (key.starts_with("driver.")) {
      // Cuts seven characters, the table's name and the dot: "driver.trend_cash_usd" becomes
      // "trend_cash_usd", looked up inside the driver table.
      key.remove_prefix(kDriver.size() + 1);
      if (!document.contains(kDriver)) document.insert(kDriver, toml::table{});
      // Null when the base has a 'driver' key that is not a table; a missing one was just added.
      target = document.get_as<toml::table>(kDriver);
      if (target == nullptr) return fail(ErrorKind::InvalidInput, "key 'driver' must be a table");
    }
    // visit() hands over the node as its concrete type, which the insertion needs. The new value
    // replaces the base's whole value: a list is swapped, not merged.
    parsed->get("value")->visit([&](const auto& value) { target->insert_or_assign(key, value); });
  }
  return document;
}

// Reads the file anew on each call, so a base edited between two calls shows in the second.
Result<toml::table> base_document(const Grid& grid) {
  auto text = read_file(grid.base_path);
  if (!text) {
    return tl::unexpected(text.error().with_context(
        fmt::format("cannot read the base configuration {}", grid.base_path.string())));
  }
  auto document = config::parse_toml(*text);
  if (!document) {
    return tl::unexpected(document.error().with_context(
        fmt::format("base configuration {}", grid.base_path.string())));
  }
  return document;
}

}  // namespace

Result<Grid> read_grid(const std::filesystem::path& path) {
  const std::string file = fmt::format("grid file {}", path.string());
  auto text = read_file(path);
  if (!text) return tl::unexpected(text.error().with_context(fmt::format("cannot read {}", file)));
  auto document = config::parse_toml(*text);
  if (!document) return tl::unexpected(document.error().with_context(file));
  for (const auto& [key, node] : *document) {
    if (key.str() != "base" && key.str() != "grid" && key.str() != "variant") {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: unknown key '{}' (a grid file holds base, [grid] or "
                              "[[variant]])",
                              file, key.str()));
    }
  }
  const auto* base = document->get_as<std::string>("base");
  if (base == nullptr || base->get().empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}: 'base' must name the base configuration file", file));
  }
  Grid grid;
  grid.base_path = resolve_from_config(path, base->get());
  const toml::node* cartesian = document->get("grid");
  const toml::node* listed = document->get("variant");
  // True when both are missing and when both are present; past this test exactly one pointer is
  // set.
  if ((cartesian == nullptr) == (listed == nullptr)) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}: give either a [grid] table or [[variant]] tables", file));
  }
  Result<std::vector<sweep::Variant>> variants = std::vector<sweep::Variant>();
  if (cartesian != nullptr) {
    if (!cartesian->is_table())
      return fail(ErrorKind::InvalidInput, fmt::format("{}: 'grid' must be a table", file));
    variants = grid_variants(*cartesian->as_table(), fmt::format("{}, [grid]", file));
  } else {
    variants = listed_variants(*listed, file);
  }
  if (!variants) return tl::unexpected(variants.error());
  // The values were copied out as text, so the variants stay valid after the document is destroyed
  // on return.
  grid.variants = std::move(*variants);
  return grid;
}

Result<std::vector<VariantSetup>> configure_variants(const Grid& grid) {
  auto base = base_document(grid);
  if (!base) return tl::unexpected(base.error());
  // Done once on the base, before any settings are applied; the variants' own keys were checked
  // when the grid was read.
  warn_unknown_keys(*base, grid.base_path);
  std::vector<VariantSetup> out;
  out.reserve(grid.variants.size());
  for (const sweep::Variant& variant : grid.variants) {
    const auto in_variant = [&](const Error& e) {
      return e.with_context(fmt::format("variant '{}'", variant.name));
    };
    auto document = apply(*base, variant);
    if (!document) return tl::unexpected(in_variant(document.error()));
    auto configuration = read_configuration(*document, grid.base_path);
    if (!configuration) return tl::unexpected(in_variant(configuration.error()));
    out.push_back({variant, std::move(*configuration)});
  }
  return out;
}

std::string setting_text(const sweep::Setting& setting) {
  // Only a string reads differently; anything else is kept as written.
  if (setting.value.empty() || (setting.value.front() != '"' && setting.value.front() != '\''))
    return setting.value;
  auto parsed = config::parse_toml("value = " + setting.value);
  if (!parsed) return setting.value;
  const auto* text = parsed->get_as<std::string>("value");
  return text != nullptr ? text->get() : setting.value;
}

// Applies the settings without reading the result as a configuration, so a value of the wrong type
// is written out rather than refused. The text is formatted from the parsed tables, so comments in
// the base file do not appear in it.
Result<std::string> variant_toml(const Grid& grid, const sweep::Variant& variant) {
  auto base = base_document(grid);
  if (!base) return tl::unexpected(base.error());
  auto document = apply(*base, variant);
  if (!document) return tl::unexpected(document.error());
  std::ostringstream out;
  out << toml::toml_formatter(*document);
  return out.str();
}

}  // namespace korrin::driver
