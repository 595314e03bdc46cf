#pragma once
// The research dashboard served over HTTP until a stop (`korrin serve`, and a job of
// `korrin run`).

#include <stop_token>
#include <string>

namespace korrin::driver {

struct DashboardSource;

// Serves the dashboard of `source` on `host`:`port` until `stop` is requested. Prints
// "korrin: serving URL" once listening. Returns 0 after a stop, 1 when the address cannot be
// bound or the server ends by itself.
int serve_until(const DashboardSource& source, const std::string& host, int port,
                const std::stop_token& stop);

}  // namespace korrin::driver
