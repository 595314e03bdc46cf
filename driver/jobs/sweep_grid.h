#pragma once
// The grid file of `korrin sweep`: a base configuration and the variants to replay. TOML:
//
//   base = "korrin.toml"          # the base configuration, from the grid file's folder
//
//   [grid]                        # every combination of the values listed (first key slowest)
//   kelly_fraction = [0.1, 0.25]  # any top-level configuration key -> a list of values
//   [grid.driver]                 # any [driver] setting -> a list of values
//   trend_cash_usd = [2.0, 5.0]
//
// or, instead of [grid], variants one by one, each named:
//
//   [[variant]]
//   name = "cautious"
//   kelly_fraction = 0.1
//   driver = { trend_cash_usd = 2.0 }
//
// A grid variant is named by its settings in key order, "kelly_fraction=0.1
// driver.trend_cash_usd=2.0". Each variant is the base file's TOML with its values set,
// read as a replay reads a configuration file.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "korrin/error.h"
#include "korrin/sweep.h"
#include "sources/settings.h"

namespace korrin::driver {

// The most variants a grid file may make. Every variant is a whole replay and holds its
// configuration in memory from the start, so a grid past this (a few long lists multiply to
// billions) is a mistake in the file: refused before its variants are built.
inline constexpr std::size_t kMaxGridVariants = 100'000;

struct Grid {
  std::filesystem::path base_path;       // the base configuration
  std::vector<sweep::Variant> variants;  // in run order; settings' values as TOML text
};

// A variant ready to run: its configuration as a replay of it would read it.
struct VariantSetup {
  sweep::Variant variant;
  Configuration configuration;
};

// Reads the grid file at `path`. Fails naming the file and what is wrong: not TOML, no or
// a wrong `base`, neither or both of [grid] and [[variant]], an empty grid or empty list of
// values, a value that is not a list in [grid], a grid of more than kMaxGridVariants
// combinations, a variant without a name or with the name of
// another, and a key that is neither a configuration key nor a [driver] setting (naming the
// key and the variant).
[[nodiscard]] Result<Grid> read_grid(const std::filesystem::path& path);

// The configuration of every variant of `grid`, each the base configuration with its
// settings applied and read as load_configuration reads a file, all checked before any is
// returned. Fails on the first variant that does not read (a value of the wrong type, a
// setting that breaks a rule of the readers), naming the variant and the key.
[[nodiscard]] Result<std::vector<VariantSetup>> configure_variants(const Grid& grid);

// A setting's value as the variant's name shows it: a string without its quotes, any other
// value its TOML text ("0.25", "true", "['London']").
std::string setting_text(const sweep::Setting& setting);

// The TOML text of a variant's configuration (the base file's settings with the variant's
// applied), as a file beside the base configuration would hold it.
[[nodiscard]] Result<std::string> variant_toml(const Grid& grid, const sweep::Variant& variant);

}  // namespace korrin::driver
