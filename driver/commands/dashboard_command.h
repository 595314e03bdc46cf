#pragma once
// `korrin dashboard --out FILE`: the research dashboard written to one self-contained HTML
// file, read-only on the ledger.

#include <filesystem>
#include <string_view>

#include "error.h"

namespace CLI {
class App;
}

namespace korrin::driver {

// Replaces the file at `path` with `contents` through a temporary file beside it and a
// rename, so that a reader sees the old file or the new one, never a part. The file is
// readable by everyone (0644 before the umask). Errors name the file; the temporary file
// is removed on failure.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view contents);

// Adds the `dashboard` subcommand to `app`; its callback reads `config_path` (the --config
// option's value) when it runs. The page is written even when the ledger cannot be read
// (it shows the error); the exit code is then 1, as it is when the file cannot be written.
void add_dashboard_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
