#pragma once
// The driver's own settings: the [driver] table of the configuration file, which the core's
// Config does not read.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"

namespace korrin::driver {

struct DriverSettings {
  // [driver] listing: the event listing file read by `korrin events` when --listing is not
  // given, resolved against the configuration file's folder.
  std::optional<std::filesystem::path> listing;

  bool operator==(const DriverSettings&) const = default;
};

// Reads the [driver] table of the TOML text of the configuration file at `config_path`
// (used to resolve relative paths). A missing table gives no settings; a `driver` key that
// is not a table, or a setting of the wrong type, fails naming the key ("driver.listing").
[[nodiscard]] Result<DriverSettings> parse_driver_settings(
    std::string_view toml_text, const std::filesystem::path& config_path);

// Reads the file at `config_path` and its [driver] table; errors name the file.
[[nodiscard]] Result<DriverSettings> load_driver_settings(const std::filesystem::path& config_path);

}  // namespace korrin::driver
