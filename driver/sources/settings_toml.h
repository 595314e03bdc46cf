#pragma once
// The configuration file's readers over a parsed TOML document, for callers that build the
// document themselves (a sweep sets a variant's values over its base file's).

#include <filesystem>

#include "config_toml.h"
#include "error.h"
#include "sources/settings.h"

namespace korrin::driver {

// Reads the core's settings, then the [driver] table, from a parsed configuration file
// (`config_path` resolves its relative paths). Errors name the key, not the file.
[[nodiscard]] Result<Configuration> read_configuration(const toml::table& document,
                                                       const std::filesystem::path& config_path);

}  // namespace korrin::driver
