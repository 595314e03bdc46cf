#pragma once
// The configuration file's readers over a parsed TOML document, for callers that build the
// document themselves (a sweep sets a variant's values over its base file's).

#include <filesystem>
#include <string>
#include <vector>

#include "korrin/config_toml.h"
#include "korrin/error.h"
#include "sources/settings.h"

namespace korrin::driver {

// Reads the core's settings, then the [driver] table, from a parsed configuration file
// (`config_path` resolves its relative paths). Errors name the key, not the file; a missing
// required key names an unknown key that is a near miss of it, with its line in the file
// ("missing required key 'kelly_fraction', found 'kelly_fractoin' (korrin.toml:3): a
// misspelling?").
[[nodiscard]] Result<Configuration> read_configuration(const toml::table& document,
                                                       const std::filesystem::path& config_path);

// The keys of a configuration document that no reader asks for, in the order of the file:
// top-level keys other than the core's and "driver", and keys of the [driver] table other
// than its settings. A suggestion is the nearest key of the same table, else of the other
// one (a top-level key written below [driver] lands in that table).
std::vector<UnknownKey> unknown_keys(const toml::table& document);

// Logs the warning of every unknown key of `document`, the file at `config_path`, that was
// not logged for this file before in the process.
void warn_unknown_keys(const toml::table& document, const std::filesystem::path& config_path);

// A parsed configuration file and what it configures.
struct ConfigurationFile {
  toml::table document;
  Configuration configuration;
};

// What load_configuration reads, with the document it was read from (which keys the file
// sets, and where).
[[nodiscard]] Result<ConfigurationFile> load_configuration_file(
    const std::filesystem::path& config_path);

// A value as TOML text: numbers in their shortest exact form (a float keeps a point, so
// that it reads back as a float), strings, booleans and arrays as TOML writes them.
std::string toml_text(const toml::node& node);

}  // namespace korrin::driver
