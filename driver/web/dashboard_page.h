#pragma once
// The research dashboard as one self-contained HTML page: the ledger's summaries rendered
// with the fragments of the web module, in a shell carrying its own style sheet. Served by
// `korrin serve` and written to a file by `korrin dashboard`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korrin/config.h"
#include "korrin/error.h"
#include "korrin/store.h"
#include "korrin/web.h"
#include "sources/settings.h"
#include "sources/stations.h"
#include "web/verification_cache.h"

namespace korrin::driver {

// What the page needs besides the ledger's rows.
struct DashboardSource {
  config::Config config;
  DriverSettings settings;
  std::string db_path;  // the ledger read by the page
  // The station table of the configuration, for the leads of the verification section; an
  // empty table when it was not loaded, and then why in `stations_error`.
  std::shared_ptr<const Stations> stations = std::make_shared<const Stations>();
  std::optional<Error> stations_error;
  // The verification report, kept between the pages made from this source.
  std::shared_ptr<VerificationCache> verification = std::make_shared<VerificationCache>();
};

// Who looks at the page: this machine, or a client elsewhere, who is shown no file system
// paths (the ledger appears by its file name, errors name it the same way).
enum class Viewer { Local, Remote };

// A rendered page.
struct DashboardPage {
  std::string html;
  // The first database error met (opening or a query); the page shows it in an error
  // banner in place of the data it hid. Absent when every figure was read.
  std::optional<Error> error;
};

// Loads the configuration at `config_path`, its [driver] table and its station table (a
// station table that cannot be read is kept as `stations_error`, shown in its section). The ledger
// is `db` as given, else db_path of the configuration taken from the configuration's folder. Errors
// name the file.
[[nodiscard]] Result<DashboardSource> load_dashboard_source(
    const std::filesystem::path& config_path, const std::optional<std::string>& db);

// The same over what was read from the configuration at `config_path` already: `config`, its
// [driver] table `settings` and its station table `stations` (or why it could not be read).
// Nothing is read; fails as load_dashboard_source does when no ledger is named.
[[nodiscard]] Result<DashboardSource> dashboard_source(const std::filesystem::path& config_path,
                                                       config::Config config,
                                                       DriverSettings settings,
                                                       Result<Stations> stations,
                                                       const std::optional<std::string>& db);

// Seconds between automatic reloads of the page: the scan interval, at least 60.
std::uint64_t refresh_seconds(const config::Config& config);

// The page from `ledger`, every figure read afresh. A query that fails leaves out the
// sections it feeds, each showing the error in a banner instead; nothing is thrown.
DashboardPage dashboard_page(store::Store& ledger, const DashboardSource& source,
                             Viewer viewer = Viewer::Local);

// The page when the ledger could not be opened: the banner with `open_error` on top and
// every section present but empty.
DashboardPage dashboard_page(const Error& open_error, const DashboardSource& source,
                             Viewer viewer = Viewer::Local);

// Opens source.db_path read-only and renders it; an open failure gives the banner page.
DashboardPage render_dashboard(const DashboardSource& source, Viewer viewer = Viewer::Local);

// `text` as a remote viewer may see it: every mention of the ledger's path (as given or
// made absolute) replaced by its file name.
std::string without_paths(std::string text, const std::string& db_path);

// The page's style sheet (inlined in every page, and served on its own as /style.css).
web::Fragment dashboard_css();

}  // namespace korrin::driver
