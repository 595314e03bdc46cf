#pragma once
// The outside world of a live run: the venue's listing, the ensemble forecast service, the
// venue's fee parameters and the station observation service, each a local file or an
// http(s) URL named in the [driver] table. Requests are retried, paced and capped as the
// [driver] http_* settings say (sources/fetch.h); what still fails comes back as an error.
//
// Fees: the `fees` setting (a file or URL template) is an override; without it a market's
// fees are what its listing entry says: none when it says "feesEnabled": false (rate 0, even
// beside a fee schedule, for the venue charges nothing on a market whose fees are not
// enabled), else the fee schedule object it carries ("feeSchedule" or "fee_schedule"); an
// entry with neither has no fees to trade with. A per-token answer {"base_fee": <basis
// points>} is a flat charge on the traded amount, not the rate of the curve
// rate x p x (1 - p): the two agree only at 0, so a base fee of 0 reads as rate 0 and any
// other base fee is refused, never converted. Fee numbers may be written as JSON numbers or
// decimal texts, as the venue writes them.

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sources/books.h"
#include "sources/fetch.h"
#include "sources/settings.h"
#include "sources/sources.h"

namespace korrin::driver {

// A market's fee schedule as its listing entry or a fee source gives it: the taker fee
// parameters and, when given, the maker rebate rate (a fraction of the taker fee).
struct FeeSchedule {
  clob::FeeDetails fee;
  std::optional<double> rebate_rate;
  bool fee_free = false;  // the listing says "feesEnabled": false; `fee` is rate 0

  bool operator==(const FeeSchedule&) const = default;
};

class LiveSources : public Sources {
 public:
  // Requests use fetch_options(settings); books come from RestBookSource when `books_api`
  // is set.
  explicit LiveSources(const DriverSettings& settings);
  LiveSources(const DriverSettings& settings, FetchOptions options);

  // The listing (paged from `listing_api`, or the `listing` file or URL), as JSON text; the
  // fee schedules of its markets are kept for fees().
  [[nodiscard]] Result<Body> listing() override;
  [[nodiscard]] Result<Body> forecast(const Station& station,
                                      const std::vector<std::string>& models,
                                      date::year_month_day date) override;
  [[nodiscard]] Result<clob::FeeDetails> fees(const gamma::BucketMarket& market) override;
  [[nodiscard]] Result<Body> observations(const Station& station) override;
  // Takes one snapshot of the books of `token_ids` (duplicates asked for once) when a book
  // source is set, replacing the previous one; logs how many tokens got no book.
  BookRequests prepare_books(const std::vector<std::string>& token_ids) override;
  std::optional<clob::TopOfBook> top_of_book(std::string_view token_id) override;
  // "<listing_api>/events?slug=<slug>"; absent without `listing_api`.
  [[nodiscard]] Result<std::optional<Body>> event_by_slug(std::string_view slug) override;

  // Books from `source` instead (none: no snapshots, listing quotes only).
  void set_book_source(std::unique_ptr<BookSource> source);
  // The fee schedules of the last listing read, by market id; a schedule that could not be
  // read is kept as its error.
  const std::map<std::string, Result<FeeSchedule>, std::less<>>& listing_fees() const {
    return listing_fees_;
  }

 private:
  [[nodiscard]] Result<clob::FeeDetails> override_fees(const gamma::BucketMarket& market);
  // Logs, at the first request of `what` to a service (a URL `location`), which service the
  // command is about to wait on; files and later requests say nothing.
  void announce(const char* what, std::string_view location);

  const DriverSettings& settings_;
  FetchOptions options_;
  // The fee file read once: market id -> parameters, and the optional "default" entry.
  std::optional<std::map<std::string, clob::FeeDetails, std::less<>>> fee_table_;
  std::map<std::string, Result<FeeSchedule>, std::less<>> listing_fees_;
  std::unique_ptr<BookSource> book_source_;
  std::map<std::string, clob::TopOfBook, std::less<>> books_;
  std::set<std::string, std::less<>> announced_;
};

// The fee schedules of the markets of `listing` (a JSON array of events), by market id
// ("conditionId", else "id", as texts): a fee-free schedule (rate 0, `fee_free`) for every
// market with "feesEnabled": false, whatever else it carries, and the "feeSchedule" or
// "fee_schedule" object of every other market that has one (kept as its error when it cannot
// be read). A market with neither is left out.
std::map<std::string, Result<FeeSchedule>, std::less<>> listing_fee_schedules(
    const nlohmann::json& listing);

// A fee schedule object: "rate" (number, required), "exponent" (whole number, default 1),
// "taker_only" or "takerOnly" (boolean, default false), "rebate_rate" or "rebateRate"
// (number in [0, 1], optional), each number a JSON number or a decimal text; or a per-token
// answer {"base_fee": <basis points>}, which gives rate 0 when it is 0 and is refused
// otherwise (see above). Fails naming the field that is wrong.
[[nodiscard]] Result<FeeSchedule> parse_fee_schedule(const nlohmann::json& value);

// The forecast request for `station` (hourly temperature_2m, every model comma-joined,
// timezone GMT, past and forecast days reaching from the day before `date` to the day after
// it, counted from today's UTC date) against the service at `base_url`.
std::string forecast_url(const std::string& base_url, const Station& station,
                         const std::vector<std::string>& models, date::year_month_day date);

// The fee parameters of one fee schedule object (parse_fee_schedule without the rebate).
[[nodiscard]] Result<clob::FeeDetails> parse_fee_object(const nlohmann::json& value);

// `text` with every "{name}" replaced by `value`.
std::string fill_template(std::string text, std::string_view name, std::string_view value);

// The live sources of a run: files and URLs named in the [driver] table (a SourcesFactory).
std::unique_ptr<Sources> make_live_sources(const DriverSettings& settings,
                                           const std::filesystem::path& config_path);

}  // namespace korrin::driver
