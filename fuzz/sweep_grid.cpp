// A sweep's grid file (driver::read_grid), then the configuration of every variant over a fixed
// base configuration (driver::configure_variants) and each variant's configuration written as
// TOML (driver::variant_toml), as `korrin sweep` and its shard stamp read them.

#include "jobs/sweep_grid.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "korrin/config_toml.h"
#include "sources/settings_toml.h"
#include "support.h"

using namespace korrin;

namespace {

// More variants than this are read but not configured: each costs a copy of the base
// document, and a grid of a few lists multiplies quickly.
constexpr std::size_t kMaxConfigured = 64;

// The settings of examples/korrin.toml (the bundled configuration).
constexpr std::string_view kBase = R"(edge_threshold = 0.08
kelly_fraction = 0.25
bankroll_usd = 1000.0
max_stake_usd = 25.0
max_open_exposure_usd = 400.0
priority_edge_cap = 0.2
max_open_orders_per_event = 2
edge_cap = 0.3
min_entry_price = 0.1
enable_yes = false
enable_trend_entries = false
min_liquidity = 1000.0
skip_same_day = true
cities = []
cities_blacklist = []
models = ["ecmwf_ifs025", "gfs_seamless", "icon_seamless"]
deterministic_models = []
spread_factor = 1.2
scan_interval_min = 15
forecast_ttl_min = 60
db_path = "../out/korrin.db"
stations_path = "stations.toml"

[driver]
listing = "listing.json"
)";

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A scratch folder of this process holding the base configuration, removed at exit.
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::string name = (std::filesystem::temp_directory_path() / "korrin-fuzz-grid-XXXXXX");
    if (mkdtemp(name.data()) == nullptr) std::abort();
    write(std::filesystem::path(name) / "korrin.toml", kBase);
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return std::filesystem::path(name);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const std::filesystem::path path = folder() / "grid.toml";
  write(path, fuzz::text(data, size));
  auto grid = driver::read_grid(path);
  if (!grid) return 0;
  fuzz::check(!grid->variants.empty(), "a grid that reads has a variant");
  // Whatever file the grid names, the variants are set over the one base file of the folder.
  grid->base_path = folder() / "korrin.toml";
  if (grid->variants.size() > kMaxConfigured) return 0;
  const auto setups = driver::configure_variants(*grid);
  if (!setups) return 0;
  fuzz::check(setups->size() == grid->variants.size(), "every variant is configured");
  for (const driver::VariantSetup& setup : *setups) {
    // The configuration written for a variant reads back as the configuration it was given.
    const auto toml = driver::variant_toml(*grid, setup.variant);
    fuzz::check(toml.has_value(), "a configured variant is written");
    const auto document = config::parse_toml(*toml);
    fuzz::check(document.has_value(), "a written variant is TOML");
    const auto again = driver::read_configuration(*document, grid->base_path);
    fuzz::check(again.has_value(), "a written variant reads");
    fuzz::check(again->settings == setup.configuration.settings &&
                    again->config == setup.configuration.config,
                "a written variant reads as configured");
  }
  return 0;
}
