/*
 * Resolves paths written in the configuration against its folder.
 */
#include "sources/files.h"

namespace korrin::driver {

std::filesystem::path resolve_from_config(const std::filesystem::path& config_path,
                                          const std::filesystem::path& value) {
  if (value.is_absolute()) return value;
  // A bare file name has an empty parent, which leaves `value` relative to the working directory.
  return config_path.parent_path() / value;
}

}  // namespace korrin::driver
