#pragma once
// Reading the driver's input files: read_file, and paths written in the configuration.

#include <filesystem>
#include <string>

#include "korrin/file.h"  // read_file

namespace korrin::driver {

// `value`, a path written in the configuration file at `config_path`: an absolute path as
// it stands, a relative one taken from the configuration file's folder.
std::filesystem::path resolve_from_config(const std::filesystem::path& config_path,
                                          const std::filesystem::path& value);

}  // namespace korrin::driver
