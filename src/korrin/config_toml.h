#pragma once
// The configuration file as a parsed TOML document, for callers that read more than the
// core's keys from it (the driver reads its own [driver] table) and parse the file once.

#include <toml++/toml.h>

#include <string_view>

#include "korrin/config.h"

namespace korrin::config {

// Parses TOML text; the error gives the line and column of the first problem.
[[nodiscard]] Result<toml::table> parse_toml(std::string_view toml_text);

// Reads a Config from a parsed document, as parse_config does from text.
[[nodiscard]] Result<Config> read_config(const toml::table& document);

}  // namespace korrin::config
