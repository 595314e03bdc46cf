/*
 * Turns the result of one shard of a sweep into a stamped JSON file and joins such files back into
 * the rows of the whole grid. On the way out, sweep_stamp digests the inputs, shard_json lays out
 * the rows and write_shard_file names the file after its shard. On the way in, merge_shards reads
 * the files through read_results, which throws on bad fields until parse_shard_text turns that
 * into a Result. Three checks then run in a fixed order: one sweep, each shard once, each variant
 * once. The later checks take the split and the variant count from the first file, which holds
 * only after the first check has passed.
 */
#include "jobs/sweep_shard.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "commit.h"
#include "jobs/sweep_grid.h"
#include "korrin/file.h"
#include "korrin/json_text.h"
#include "sources/files.h"
#include "version.h"

namespace korrin::driver {
namespace {

// shard_json writes this number and read_results refuses a file that carries another, so builds
// with different numbers do not merge each other's files.
constexpr int kFormat = 1;  // "korrin_sweep_shard": the shard file's format

// ---- Digests ----

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // A piece preceded by its size, so that where one piece ends and the next starts counts.
  void add_piece(std::string_view bytes) {
    // The pieces "ab", "c" feed 2 NUL ab 1 NUL c, while "a", "bc" feed 1 NUL a 2 NUL bc. Without
    // the sizes both would feed abc and give one digest.
    add(fmt::format("{}", bytes.size()));
    // The length is given because a view built from the bare literal would stop at the NUL and be
    // empty.
    add(std::string_view("\0", 1));
    add(bytes);
  }
  // Lower-case hex; ends the digest.
  std::string hex() {
    // The buffer has room for OpenSSL's largest digest; the final call sets `size` to the bytes
    // written, 32 for SHA-256, so the text has 64 characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
    std::string out;
    // Two digits with a leading zero for each byte: 10 gives "0a". Without the padding the length
    // would vary and different digests could share a text.
    for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context_;
};

// Adds the bytes of the file at `path` a block at a time: a period's files can be large.
Result<void> add_file(Sha256& sha, const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The last read comes up short, which sets the end and fail bits and ends the loop, yet its
  // bytes still count through gcount. A file of 1.5 MiB adds 1048576 bytes, then 524288; an empty
  // file adds none.
  while (file) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    sha.add(std::string_view(block.data(), static_cast<std::size_t>(file.gcount())));
  }
  // The end bit is set only when a read reached the end of the file. A file that did not open, or
  // a read that broke off midway, leaves it unset, so a partial digest is never taken for a whole
  // one.
  if (!file.eof()) return fail(ErrorKind::Io, fmt::format("cannot read {}", path.string()));
  return {};
}

// ---- The shard file's rows ----

nlohmann::json number_json(double value) {
  // JSON has no form for NaN or the infinities, and nlohmann would write them as null, which here
  // means "no value". Texts keep the two cases apart.
  if (std::isfinite(value)) return value;
  // NaN is tested before the sign: NaN > 0 is false, so it would otherwise be written as "-inf".
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

// An absent value becomes null, while a value that is present but not finite becomes a text, so
// read_optional can tell them apart.
nlohmann::json optional_json(const std::optional<double>& value) {
  return value ? number_json(*value) : nlohmann::json();
}

// The readers below throw nlohmann's exceptions on a missing field or a wrong type;
// read_shard_file turns them into an error naming the file.
double read_number(const nlohmann::json& json) {
  if (json.is_string()) {
    const auto text = json.get<std::string>();
    if (text == "nan") return std::nan("");
    if (text == "inf") return HUGE_VAL;
    if (text == "-inf") return -HUGE_VAL;
    throw std::invalid_argument(fmt::format("'{}' is not a number", text));
  }
  // Whole numbers are accepted as well as fractions; booleans, null, arrays and objects are
  // refused.
  if (!json.is_number())
    throw std::invalid_argument(fmt::format("{} is not a number", json.dump()));
  return json.get<double>();
}

// Null is the only way to say "no value". The callers fetch the field with at(), so one that is
// left out altogether still throws.
std::optional<double> read_optional(const nlohmann::json& json) {
  if (json.is_null()) return std::nullopt;
  return read_number(json);
}

// nlohmann's parser types a whole number without a sign as unsigned, so -1 and 2.5 are refused
// here. A plain get would convert them silently, -1 to a huge count.
std::uint64_t read_count(const nlohmann::json& json) {
  if (!json.is_number_unsigned()) {
    throw std::invalid_argument(fmt::format("{} is not a count", json.dump()));
  }
  return json.get<std::uint64_t>();
}

nlohmann::json row_json(const ShardRow& row) {
  const sweep::VariantResult& r = row.result;
  nlohmann::json settings = nlohmann::json::array();
  // Each setting becomes a [key, value] array rather than a member of one object: nlohmann's
  // objects are sorted by key and hold a key once, whereas the list keeps the settings in their
  // order.
  for (const auto& s : r.variant.settings) settings.push_back({s.key, s.value});
  // The figures come from figures_json, and the three fields added below are the ones it leaves
  // out.
  nlohmann::json out = figures_json(r);
  out["place"] = row.place;
  out["variant"] = r.variant.name;
  out["settings"] = std::move(settings);
  return out;
}

// The inverse of row_json and figures_json, field by field. A figure added there has to be read
// here too, or it is lost when shards are merged.
ShardRow read_row(const nlohmann::json& json) {
  ShardRow row;
  row.place = read_count(json.at("place"));
  sweep::VariantResult& r = row.result;
  r.variant.name = json.at("variant").get<std::string>();
  for (const auto& s : json.at("settings")) {
    r.variant.settings.push_back({s.at(0).get<std::string>(), s.at(1).get<std::string>()});
  }
  // Null means the replay completed. A failed variant keeps its row and its reason through the
  // merge.
  if (!json.at("error").is_null()) r.error = json.at("error").get<std::string>();
  r.orders = read_count(json.at("orders"));
  r.won = read_count(json.at("won"));
  r.stake = read_number(json.at("stake"));
  r.fees = read_number(json.at("fees"));
  r.net_pnl = read_number(json.at("net_pnl"));
  r.roi = read_optional(json.at("roi"));
  r.max_drawdown = read_number(json.at("max_drawdown"));
  r.sharpe = read_optional(json.at("sharpe"));
  r.brier = read_optional(json.at("brier"));
  r.maker_placed = read_count(json.at("maker_placed"));
  r.maker_filled = read_count(json.at("maker_filled"));
  r.maker_fill_rate = read_optional(json.at("maker_fill_rate"));
  r.maker_pnl = read_optional(json.at("maker_pnl"));
  const auto& f = json.at("funnel");
  r.funnel.candidate_count = read_count(f.at("candidates"));
  r.funnel.priority_candidate_count = read_count(f.at("priority_candidates"));
  r.funnel.event_cap_skipped = read_count(f.at("event_cap_skipped"));
  r.funnel.fee_lookup_failed = read_count(f.at("fee_lookup_failed"));
  r.funnel.fee_gate_skipped = read_count(f.at("fee_gate_skipped"));
  r.funnel.exposure_cap_skipped = read_count(f.at("exposure_cap_skipped"));
  r.funnel.duplicate_skipped = read_count(f.at("duplicate_skipped"));
  r.funnel.new_orders = read_count(f.at("new_orders"));
  for (const auto& d : json.at("days")) {
    // The day is filled by position, and two counts and two amounts stand side by side, so swapped
    // arguments would still compile.
    r.days.push_back({d.at("date").get<std::string>(), read_count(d.at("orders")),
                      read_count(d.at("won")), read_number(d.at("stake")),
                      read_number(d.at("net_pnl"))});
  }
  return row;
}

ShardResults read_results(const nlohmann::json& json) {
  // Checked before any other field, so that a file of another format is reported as such and not
  // as one with a missing field.
  if (json.at("korrin_sweep_shard") != kFormat) {
    throw std::invalid_argument(
        fmt::format("format {} is not {}", json.at("korrin_sweep_shard").dump(), kFormat));
  }
  ShardResults results;
  results.shard.index = read_count(json.at("shard"));
  results.shard.count = read_count(json.at("shards"));
  // This also rules out a count of 0. check_every_shard_once relies on it: its search for missing
  // shards looks only at 1 to the count.
  if (results.shard.index < 1 || results.shard.index > results.shard.count) {
    throw std::invalid_argument(
        fmt::format("shard {} of {}", results.shard.index, results.shard.count));
  }
  results.variants = read_count(json.at("variants"));
  const auto& stamp = json.at("stamp");
  // Four strings filled by position, in SweepStamp's member order; reordering the members would
  // mix them up without a compile error.
  results.stamp = {stamp.at("grid").get<std::string>(), stamp.at("period").get<std::string>(),
                   stamp.at("version").get<std::string>(), stamp.at("commit").get<std::string>()};
  for (const auto& row : json.at("rows")) results.rows.push_back(read_row(row));
  return results;
}

// Whether `name` is "shard-I-of-N.json" with I and N in digits.
bool is_shard_file_name(std::string_view name) {
  constexpr std::string_view prefix = "shard-", suffix = ".json", middle = "-of-";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // The prefix and suffix cannot overlap, as one ends in '-' and the other starts with '.', so the
  // subtraction does not go below zero. "shard-2-of-8.json" leaves "2-of-8", cut into "2" and "8".
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto cut = name.find(middle);
  if (cut == std::string_view::npos) return false;
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Only the form is judged: "shard-9-of-3.json" passes here, and the numbers that count are those
  // inside the file.
  return digits(name.substr(0, cut)) && digits(name.substr(cut + middle.size()));
}

// ---- Merging ----

struct ReadShard {
  std::filesystem::path file;
  ShardResults results;
};

// For messages only; comparisons use the whole digest. A shorter text, the empty one included,
// comes back as it is.
std::string short_hex(const std::string& hex) { return hex.substr(0, 12); }

// What sets `a` apart from the sweep of `b`, or empty when they are of one sweep.
std::string difference(const ShardResults& a, const ShardResults& b) {
  // Every difference is collected, so one message can name several. The shard's index and its rows
  // are left out, since they are meant to differ between files of one sweep.
  std::vector<std::string> parts;
  if (a.stamp.grid != b.stamp.grid) {
    parts.push_back(fmt::format("another grid ({} rather than {})", short_hex(a.stamp.grid),
                                short_hex(b.stamp.grid)));
  }
  if (a.stamp.period != b.stamp.period) {
    parts.push_back(fmt::format("another period ({} rather than {})", short_hex(a.stamp.period),
                                short_hex(b.stamp.period)));
  }
  if (a.stamp.version != b.stamp.version || a.stamp.commit != b.stamp.commit) {
    // Without a commit the version stands alone, with no trailing space.
    const auto build = [](const SweepStamp& s) {
      return s.commit.empty() ? s.version : fmt::format("{} {}", s.version, short_hex(s.commit));
    };
    parts.push_back(
        fmt::format("another korrin version ({} rather than {})", build(a.stamp), build(b.stamp)));
  }
  if (a.shard.count != b.shard.count) {
    parts.push_back(
        fmt::format("split into {} shards rather than {}", a.shard.count, b.shard.count));
  }
  if (a.variants != b.variants) {
    parts.push_back(fmt::format("{} variants rather than {}", a.variants, b.variants));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The shard most files agree with: the reference the others are judged by.
const ReadShard& reference(const std::vector<ReadShard>& shards) {
  // Each file is compared with every file, itself included, so a count is at least 1. Of the
  // digests A, B, B the second file wins with 2 and the first is foreign. The comparison is
  // strict, so on a tie the earliest file stays the reference.
  std::size_t best = 0, best_count = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto count = std::count_if(shards.begin(), shards.end(), [&](const ReadShard& s) {
      return difference(s.results, shards[i].results).empty();
    });
    if (static_cast<std::size_t>(count) > best_count) {
      best = i;
      best_count = static_cast<std::size_t>(count);
    }
  }
  // Needs at least one shard, which merge_shards ensures. The result refers into `shards` and
  // lives only as long as that vector is left alone.
  return shards[best];
}

Result<void> check_one_sweep(const std::vector<ReadShard>& shards) {
  const ReadShard& ref = reference(shards);
  std::string foreign;
  // The loop does not stop at the first foreign file, so one failed merge names them all. The
  // reference differs in nothing from itself and is never listed.
  for (const ReadShard& s : shards) {
    const auto why = difference(s.results, ref.results);
    if (!why.empty()) foreign += fmt::format("\n  {}: {}", s.file.string(), why);
  }
  if (foreign.empty()) return {};
  return fail(ErrorKind::InvalidInput, fmt::format("foreign shard files, not of the sweep of {}:{}",
                                                   ref.file.string(), foreign));
}

std::string numbers_text(const std::vector<std::size_t>& numbers) {
  std::string out;
  for (const auto n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

// Each shard of the split once.
Result<void> check_every_shard_once(const std::vector<ReadShard>& shards) {
  // Any file would do here: check_one_sweep has already found the same count in all of them.
  const std::size_t count = shards.front().results.shard.count;
  std::map<std::size_t, const ReadShard*> seen;
  for (const ReadShard& s : shards) {
    // emplace leaves an existing entry alone, so on a duplicate `it` still points to the earlier
    // file and the message can name both.
    const auto [it, added] = seen.emplace(s.results.shard.index, &s);
    if (!added) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("shard {} of {} is given twice: {} and {}", s.results.shard.index,
                              count, it->second->file.string(), s.file.string()));
    }
  }
  std::vector<std::size_t> missing;
  // With files for 1, 2 and 4 of 4 this finds 3. A shard without rows still needs its file: 3
  // variants split 5 ways leave shards 4 and 5 empty, and both are expected.
  for (std::size_t i = 1; i <= count; ++i) {
    if (!seen.contains(i)) missing.push_back(i);
  }
  if (missing.empty()) return {};
  return fail(
      ErrorKind::InvalidInput,
      fmt::format("missing shard{} {} of {} (found {} file{})", missing.size() > 1 ? "s" : "",
                  numbers_text(missing), count, shards.size(), shards.size() > 1 ? "s" : ""));
}

// Every variant of the grid once, in its order.
Result<std::vector<sweep::VariantResult>> rows_in_grid_order(std::vector<ReadShard>& shards) {
  const std::size_t variants = shards.front().results.variants;
  // Optional slots tell a variant that no file gave from one whose figures are all zero.
  std::vector<std::optional<sweep::VariantResult>> rows(variants);
  // Which file filled each slot, for the message about duplicates. The pointers go into `shards`,
  // which must not grow or shrink meanwhile.
  std::vector<const std::filesystem::path*> source(variants, nullptr);
  for (ReadShard& s : shards) {
    for (ShardRow& row : s.results.rows) {
      // Must come before the place is used as an index, since it is read from the file unchecked.
      if (row.place >= variants) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("{}: variant {} is beyond the grid's {} variants", s.file.string(),
                                row.place, variants));
      }
      if (rows[row.place]) {
        return fail(
            ErrorKind::InvalidInput,
            fmt::format("variant {} ('{}') is given twice: in {} and {}", row.place,
                        row.result.variant.name, source[row.place]->string(), s.file.string()));
      }
      // Moves the result out, so the shards' rows are spent afterwards; that is why the parameter
      // is not const.
      rows[row.place] = std::move(row.result);
      source[row.place] = &s.file;
    }
  }
  std::vector<std::size_t> missing;
  std::vector<sweep::VariantResult> out;
  // Walking the slots by place gives the grid's order, whatever the order of the files or of the
  // rows in them.
  for (std::size_t i = 0; i < variants; ++i) {
    if (!rows[i]) {
      missing.push_back(i);
    } else {
      out.push_back(std::move(*rows[i]));
    }
  }
  if (!missing.empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("variant{} {} of the grid (from 0) {} in no shard file",
                            missing.size() > 1 ? "s" : "", numbers_text(missing),
                            missing.size() > 1 ? "are" : "is"));
  }
  return out;
}

}  // namespace

nlohmann::json figures_json(const sweep::VariantResult& r) {
  // Made an array from the start, so a row without days is written as [] and not as null.
  nlohmann::json days = nlohmann::json::array();
  for (const auto& d : r.days) {
    days.push_back({{"date", d.date},
                    {"orders", d.orders},
                    {"won", d.won},
                    {"stake", number_json(d.stake)},
                    {"net_pnl", number_json(d.net_pnl)}});
  }
  const auto& f = r.funnel;
  // nlohmann makes an object of a braced list when each entry is a pair that starts with a string.
  // The key names are the file format: read_row looks up the same ones.
  return {{"error", r.error ? nlohmann::json(*r.error) : nlohmann::json()},
          {"orders", r.orders},
          {"won", r.won},
          {"stake", number_json(r.stake)},
          {"fees", number_json(r.fees)},
          {"net_pnl", number_json(r.net_pnl)},
          {"roi", optional_json(r.roi)},
          {"max_drawdown", number_json(r.max_drawdown)},
          {"sharpe", optional_json(r.sharpe)},
          {"brier", optional_json(r.brier)},
          {"maker_placed", r.maker_placed},
          {"maker_filled", r.maker_filled},
          {"maker_fill_rate", optional_json(r.maker_fill_rate)},
          {"maker_pnl", optional_json(r.maker_pnl)},
          {"funnel",
           {{"candidates", f.candidate_count},
            {"priority_candidates", f.priority_candidate_count},
            {"event_cap_skipped", f.event_cap_skipped},
            {"fee_lookup_failed", f.fee_lookup_failed},
            {"fee_gate_skipped", f.fee_gate_skipped},
            {"exposure_cap_skipped", f.exposure_cap_skipped},
            {"duplicate_skipped", f.duplicate_skipped},
            {"new_orders", f.new_orders}}},
          {"days", std::move(days)}};
}

Result<Shard> parse_shard(std::string_view text) {
  const auto bad = [&] {
    return fail(ErrorKind::InvalidInput,
                fmt::format("--shard '{}' must be I/N with 1 <= I <= N, such as 2/8", text));
  };
  // Only the first slash splits the text. "1/2/3" leaves "2/3" as the count, which fails on its
  // slash.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    // Nine digits at most, so the value stays below 1000000000 and cannot overflow. An empty side,
    // as in "/8" or "2/", is refused here as well.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::size_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      // "12" goes from 0 to 1 to 12. Leading zeros are harmless: "02/8" is shard 2 of 8.
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  const auto index = number(text.substr(0, slash));
  const auto count = number(text.substr(slash + 1));
  if (!index || !count || *index < 1 || *index > *count) return bad();
  return Shard{*index, *count};
}

std::string shard_file_name(const Shard& shard) {
  return fmt::format("shard-{}-of-{}.json", shard.index, shard.count);
}

Result<std::string> grid_digest(const std::filesystem::path& grid_path) {
  // The grid is read and its variants configured before anything is hashed, so an invalid grid
  // gives an error and no digest.
  auto grid = read_grid(grid_path);
  if (!grid) return tl::unexpected(grid.error());
  auto setups = configure_variants(*grid);
  if (!setups) {
    return tl::unexpected(
        setups.error().with_context(fmt::format("grid file {}", grid_path.string())));
  }
  Sha256 sha;
  auto text = read_file(grid_path);
  if (!text) {
    return tl::unexpected(
        text.error().with_context(fmt::format("cannot read the grid file {}", grid_path.string())));
  }
  // The raw bytes go in, not the parsed grid, so even an edited comment or changed spacing gives
  // another digest.
  sha.add_piece(*text);
  // Station tables by resolved path, so that a table shared by many variants is read once.
  std::map<std::filesystem::path, std::string> stations;
  for (const VariantSetup& setup : *setups) {
    auto toml = variant_toml(*grid, setup.variant);
    if (!toml) return tl::unexpected(toml.error());
    sha.add_piece(*toml);
    const auto path =
        resolve_from_config(grid->base_path, setup.configuration.config.stations_path);
    auto it = stations.find(path);
    if (it == stations.end()) {
      auto table = read_file(path);
      if (!table) {
        return tl::unexpected(table.error().with_context(
            fmt::format("cannot read the station table {}", path.string())));
      }
      it = stations.emplace(path, std::move(*table)).first;
    }
    // Added for each variant even when the table came from the cache: 200 variants that name one
    // table cause one read and 200 pieces. The digest thus does not depend on the caching.
    sha.add_piece(it->second);
  }
  return sha.hex();
}

Result<std::string> period_digest(const std::vector<std::filesystem::path>& periods) {
  Sha256 sha;
  for (const auto& folder : periods) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("the period {} is not a folder", folder.string()));
    }
    std::vector<std::string> files;
    // The loop ends at the last entry or at the first error, and the check of `ec` after it tells
    // the two apart.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // A link to a file counts as that file. A linked folder is not entered, as the iterator by
      // default does not follow links to directories.
      if (std::filesystem::is_regular_file(it->path(), ec)) {
        // Relative and with '/' on every platform, so the same recording gives the same names
        // wherever its folder lies.
        files.push_back(it->path().lexically_relative(folder).generic_string());
      }
    }
    if (ec) {
      return tl::unexpected(Error::os(
          ec.value(), fmt::format("cannot list the period {}: {}", folder.string(), ec.message())));
    }
    // Directory order is unspecified and can differ between machines; unsorted, equal periods
    // could get different digests.
    std::sort(files.begin(), files.end());
    for (const auto& name : files) {
      const auto path = folder / name;
      const auto size = std::filesystem::file_size(path, ec);
      if (ec) {
        return tl::unexpected(
            Error::os(ec.value(), fmt::format("cannot read {}: {}", path.string(), ec.message())));
      }
      // Framed by hand rather than with add_piece, because the contents are streamed from disk. A
      // folder with just a.txt holding "hi" feeds a.txt NUL 2 NUL hi, then the folder's closing
      // NUL.
      sha.add(name);
      sha.add(std::string_view("\0", 1));
      sha.add(fmt::format("{}", size));
      sha.add(std::string_view("\0", 1));
      if (auto added = add_file(sha, path); !added) return tl::unexpected(added.error());
    }
    sha.add(std::string_view("\0", 1));
  }
  return sha.hex();
}

Result<SweepStamp> sweep_stamp(const std::filesystem::path& grid_path,
                               const std::vector<std::filesystem::path>& periods) {
  // The grid goes first, so that a bad one is reported before the period's files, which can be
  // large, are read.
  auto grid = grid_digest(grid_path);
  if (!grid) return tl::unexpected(grid.error());
  auto period = period_digest(periods);
  if (!period) return tl::unexpected(period.error());
  return SweepStamp{std::move(*grid), std::move(*period), kVersion, kCommit};
}

nlohmann::json shard_json(const ShardResults& results) {
  nlohmann::json rows = nlohmann::json::array();
  for (const ShardRow& row : results.rows) rows.push_back(row_json(row));
  // "variants" is the size of the whole grid, not the number of rows here; the merge uses it to
  // find variants that no shard gave.
  return {{"korrin_sweep_shard", kFormat},
          {"shard", results.shard.index},
          {"shards", results.shard.count},
          {"variants", results.variants},
          {"stamp",
           {{"grid", results.stamp.grid},
            {"period", results.stamp.period},
            {"version", results.stamp.version},
            {"commit", results.stamp.commit}}},
          {"rows", std::move(rows)}};
}

Result<ShardResults> parse_shard_text(std::string_view text, std::string_view what) {
  auto json = parse_json(text, what);
  if (!json) return tl::unexpected(json.error());
  // The readers throw both nlohmann's exceptions and std::invalid_argument. Both derive from
  // std::exception, so the one handler covers them and callers see only a Result.
  try {
    return read_results(*json);
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidInput, fmt::format("{} is malformed: {}", what, e.what()));
  }
}

Result<ShardResults> read_shard_file(const std::filesystem::path& path) {
  const std::string what = fmt::format("shard file {}", path.string());
  auto text = read_file(path);
  if (!text) return tl::unexpected(text.error().with_context(fmt::format("cannot read {}", what)));
  return parse_shard_text(*text, what);
}

Result<std::filesystem::path> write_shard_file(const std::filesystem::path& dir,
                                               const ShardResults& results) {
  // The split is part of the name, so shard 1 of 4 does not replace shard 1 of 8 in the same
  // folder. A merge of that folder then refuses the mixed splits.
  const auto path = dir / shard_file_name(results.shard);
  if (auto written = write_file_atomically(path, shard_json(results).dump() + "\n"); !written)
    return tl::unexpected(written.error());
  return path;
}

Result<std::vector<std::filesystem::path>> find_shard_files(
    const std::vector<std::filesystem::path>& inputs) {
  std::vector<std::filesystem::path> out;
  for (const auto& input : inputs) {
    std::error_code ec;
    // False for a missing path as well as for a plain file, so the next test separates them.
    if (!std::filesystem::is_directory(input, ec)) {
      if (!std::filesystem::exists(input, ec)) {
        return fail(ErrorKind::NotFound, fmt::format("{} does not exist", input.string()));
      }
      // The name is not checked, so a renamed shard file can still be merged when it is given
      // directly.
      out.push_back(input);
      continue;
    }
    std::vector<std::filesystem::path> found;
    for (auto it = std::filesystem::directory_iterator(input, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (is_shard_file_name(it->path().filename().string())) found.push_back(it->path());
    }
    if (ec) {
      return tl::unexpected(
          Error::os(ec.value(), fmt::format("cannot list {}: {}", input.string(), ec.message())));
    }
    if (found.empty()) {
      return fail(ErrorKind::NotFound,
                  fmt::format("{} holds no shard files (shard-I-of-N.json)", input.string()));
    }
    // Name order, not number order: shard-10-of-12.json comes before shard-2-of-12.json. The
    // merged rows do not depend on it, since they are placed by their own numbers.
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

Result<std::vector<sweep::VariantResult>> merge_shards(
    const std::vector<std::filesystem::path>& files) {
  // The functions below take the first shard without asking whether there is one, so an empty list
  // has to stop here.
  if (files.empty()) return fail(ErrorKind::InvalidInput, "no shard files to merge");
  std::vector<ReadShard> shards;
  for (const auto& file : files) {
    auto results = read_shard_file(file);
    if (!results) return tl::unexpected(results.error());
    shards.push_back({file, std::move(*results)});
  }
  // Has to come first: the next two steps take the split and the number of variants from the first
  // file, and a foreign file there would make their messages misleading.
  if (auto same = check_one_sweep(shards); !same) return tl::unexpected(same.error());
  if (auto complete = check_every_shard_once(shards); !complete)
    return tl::unexpected(complete.error());
  return rows_in_grid_order(shards);
}

}  // namespace korrin::driver
