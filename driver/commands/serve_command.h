#pragma once
// `korrin serve`: the research dashboard over HTTP, read-only on the ledger. Routes: GET /
// (the page), GET /healthz ("ok", or 503 when the ledger cannot be opened), GET /style.css;
// anything else is 404.

#include <stop_token>
#include <string>

namespace CLI {
class App;
}

namespace korrin::driver {

struct DashboardSource;

// Serves the dashboard of `source` on `host`:`port` until `stop` is requested. Prints
// "korrin: serving URL" once listening. Returns 0 after a stop, 1 when the address cannot be
// bound or the server ends by itself.
int serve_until(const DashboardSource& source, const std::string& host, int port,
                const std::stop_token& stop);

// Adds the `serve` subcommand to `app`; its callback reads `config_path` (the --config
// option's value) when it runs. It prints "korrin: serving URL" once listening, stops on
// SIGINT or SIGTERM with exit code 0, and exits 1 when the address cannot be bound; a server
// that an exception ended starts again after a minute.
void add_serve_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
