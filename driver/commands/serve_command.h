#pragma once
// `korrin serve`: the research dashboard over HTTP, read-only on the ledger. Routes: GET /
// (the page), GET /healthz ("ok", or 503 when the ledger cannot be opened), GET /style.css;
// anything else is 404.

#include <string>

namespace CLI {
class App;
}

namespace korrin::driver {

// Adds the `serve` subcommand to `app`; its callback reads `config_path` (the --config
// option's value) when it runs. It prints "korrin: serving URL" once listening, stops on
// SIGINT or SIGTERM with exit code 0, and exits 1 when the address cannot be bound; a server
// that an exception ended starts again after a minute.
void add_serve_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
