/*
 * Turns the [driver] table of a TOML configuration into DriverSettings. The loader reads the file
 * and hands its text to the parser; both report problems as failed Results, so a TOML parse
 * exception does not get out. The parser's messages leave out the file name, and the loader puts
 * it in front.
 */
#include "settings.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "files.h"

namespace korrin::driver {

Result<DriverSettings> parse_driver_settings(std::string_view toml_text,
                                             const std::filesystem::path& config_path) {
  toml::table document;
  try {
    document = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("invalid TOML at line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description()));
  }
  DriverSettings settings;
  const toml::node* node = document.get("driver");
  if (node == nullptr) return settings;
  const toml::table* table = node->as_table();
  if (table == nullptr) return fail("key 'driver' must be a table");
  if (const toml::node* listing = table->get("listing")) {
    const auto* text = listing->as_string();
    if (text == nullptr) {
      return fail(fmt::format("key 'driver.listing' at line {}, column {} must be a string",
                              listing->source().begin.line, listing->source().begin.column));
    }
    // With the configuration at /etc/k/app.toml, "events.json" becomes /etc/k/events.json.
    settings.listing = resolve_from_config(config_path, text->get());
  }
  return settings;
}

Result<DriverSettings> load_driver_settings(const std::filesystem::path& config_path) {
  const auto text = read_file(config_path);
  if (!text) {
    return fail(fmt::format("cannot read configuration file {}: {}", config_path.string(),
                            text.error().message));
  }
  // or_else runs on failure only, so good settings pass through unchanged and a parse error gains
  // the path once.
  return parse_driver_settings(*text, config_path).or_else([&](const Error& e) {
    return Result<DriverSettings>(
        fail(fmt::format("configuration file {}: {}", config_path.string(), e.message)));
  });
}

}  // namespace korrin::driver
