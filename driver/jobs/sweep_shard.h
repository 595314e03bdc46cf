#pragma once
// A sweep split over machines: each shard of the grid (jobs/sweep_run.h, Shard) writes its
// rows to a shard file, stamped with what the rows depend on, and the merge joins the shard
// files of one sweep back into the rows of the whole grid, refusing anything that does not
// belong.
//
// The shard file, "shard-I-of-N.json":
//
//   {"korrin_sweep_shard": 1,                       the file format
//    "shard": I, "shards": N, "variants": TOTAL,    TOTAL: variants in the whole grid
//    "stamp": {"grid": HEX, "period": HEX, "version": "0.1.0", "commit": HEX or ""},
//    "rows": [{"place": P, "variant": NAME, "settings": [[KEY, VALUE], ...], "error": null,
//              "orders": ..., every figure of the row, "funnel": {...}, "days": [...]}]}
//
// Numbers are written so that they read back to the same double; a figure that is not finite
// is written as the text "nan", "inf" or "-inf".

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jobs/sweep_run.h"
#include "korrin/error.h"
#include "korrin/sweep.h"

namespace korrin::driver {

// What a sweep's rows depend on. Shards merge only when their stamps are equal.
struct SweepStamp {
  std::string grid;     // grid_digest
  std::string period;   // period_digest
  std::string version;  // korrin's version
  std::string commit;   // the git commit korrin was built from; empty outside a git checkout

  bool operator==(const SweepStamp&) const = default;
};

// One row of a shard with its place in the grid's order (from 0).
struct ShardRow {
  std::size_t place = 0;
  sweep::VariantResult result;

  bool operator==(const ShardRow&) const = default;
};

struct ShardResults {
  Shard shard;
  std::size_t variants = 0;  // in the whole grid
  SweepStamp stamp;
  std::vector<ShardRow> rows;  // in the grid's order

  bool operator==(const ShardResults&) const = default;
};

// Every figure of a row as JSON, all of the result but the variant's name and settings (the
// sweep's JSON output and the shard file's rows add those each in their own form). Numbers
// read back to the same double; a figure that is not finite is the text "nan", "inf" or "-inf".
nlohmann::json figures_json(const sweep::VariantResult& r);

// Parses "I/N" with 1 <= I <= N. Fails naming the text otherwise.
[[nodiscard]] Result<Shard> parse_shard(std::string_view text);

// "shard-I-of-N.json".
std::string shard_file_name(const Shard& shard);

// SHA-256 (lower-case hex) of the grid file's bytes, then, for each variant in order, its
// configuration as TOML text (variant_toml: the base file with the variant's settings) and
// the bytes of the station table it names. A change of the grid, the base configuration or a
// station table changes it; where the files lie does not.
[[nodiscard]] Result<std::string> grid_digest(const std::filesystem::path& grid_path);

// SHA-256 (lower-case hex) of the contents of the period folders, in the order given. For each
// folder, its regular files (following links) in byte order of their path relative to the
// folder, with '/' between parts; for each file: the relative path, a NUL byte, its size in
// bytes as decimal text, a NUL byte, then its bytes. Each folder ends with a NUL byte, so that
// moving a file from one folder to the next changes the digest; the folders' own names and
// places do not count.
[[nodiscard]] Result<std::string> period_digest(const std::vector<std::filesystem::path>& periods);

// The stamp of a sweep of `grid_path` over `periods` by this build of korrin.
[[nodiscard]] Result<SweepStamp> sweep_stamp(const std::filesystem::path& grid_path,
                                             const std::vector<std::filesystem::path>& periods);

// The shard file's JSON of `results`.
nlohmann::json shard_json(const ShardResults& results);

// Reads the text of a shard file, named `what` in errors. Fails when it is not JSON, is of
// another format, or lacks a field or has one of the wrong type.
[[nodiscard]] Result<ShardResults> parse_shard_text(std::string_view text, std::string_view what);

// Reads a shard file: parse_shard_text of its bytes, the errors naming the file.
[[nodiscard]] Result<ShardResults> read_shard_file(const std::filesystem::path& path);

// Writes `results` to DIR/shard_file_name(...) through a temporary file renamed into place,
// so that a merge never reads half a file; an earlier file of the same shard is replaced.
// Returns the file's path.
[[nodiscard]] Result<std::filesystem::path> write_shard_file(const std::filesystem::path& dir,
                                                             const ShardResults& results);

// The shard files among `inputs`: a folder gives its files named "shard-I-of-N.json" (in name
// order), a file is taken as it is. Fails on an input that does not exist and on a folder
// without shard files.
[[nodiscard]] Result<std::vector<std::filesystem::path>> find_shard_files(
    const std::vector<std::filesystem::path>& inputs);

// The rows of the whole grid, in its order, from the shard files of one sweep. Fails, naming
// the files, on a file that does not read; on shards of another sweep (a different grid,
// period, version or split: "foreign"), measured against the stamp most files share; on a
// shard given twice; on missing shards (naming which); and on a variant missing from its
// shard or given twice.
[[nodiscard]] Result<std::vector<sweep::VariantResult>> merge_shards(
    const std::vector<std::filesystem::path>& files);

}  // namespace korrin::driver
