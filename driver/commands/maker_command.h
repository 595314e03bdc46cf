#pragma once
// `korrin --config FILE maker [--db PATH] [--feed FILE|URL] [--once] [--record DIR]`: the
// order-book feed of the maker simulation (run/maker.h).

#include <string>

namespace CLI {
class App;
}

namespace korrin::driver {

// Adds the `maker` subcommand to `app`; its callback reads `config_path` (the --config
// option's value) when it runs. SIGINT and SIGTERM end a loop after the current read, with
// the book state written and the summary printed. A failed run exits 1; a loop that an
// exception ended starts again after a minute.
void add_maker_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
