#pragma once
// Reading a whole input file; replacing a file whole.

#include <filesystem>
#include <string>
#include <string_view>

#include "korrin/error.h"

namespace korrin {

// The whole file as bytes; the error says why it could not be read (it does not name the
// file: callers add what the file is).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `contents`, so that a reader (or a crash) sees the old
// file or the new one, never a part: the bytes go to a fresh temporary file beside it (a
// unique name from mkstemp), which is synced, renamed over `path`, and the folder synced.
// The file is readable by everyone (0644). The folder must exist. The error names `path`
// and the step that failed ("PATH: renaming: reason"); the temporary file is removed.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view contents);

}  // namespace korrin
