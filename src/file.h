#pragma once
// Reading a whole input file.

#include <filesystem>
#include <string>

#include "error.h"

namespace korrin {

// The whole file as bytes; the error says why it could not be read (it does not name the
// file: callers add what the file is).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace korrin
