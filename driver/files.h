#pragma once
// Reading the driver's input files.

#include <filesystem>
#include <string>

#include "error.h"

namespace korrin::driver {

// The whole file as bytes; the error says why it could not be read (it does not name the
// file: callers add what the file is).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// `value`, a path written in the configuration file at `config_path`: an absolute path as
// it stands, a relative one taken from the configuration file's folder.
std::filesystem::path resolve_from_config(const std::filesystem::path& config_path,
                                          const std::filesystem::path& value);

}  // namespace korrin::driver
