#pragma once
// The outside world of a live run: the venue's listing, the ensemble forecast service, the
// venue's fee parameters and the station observation service, each a local file or an
// http(s) URL named in the [driver] table. Network errors, timeouts and rate limits (code
// 429) come back as errors; nothing is retried here.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "sources/fetch.h"
#include "sources/settings.h"
#include "sources/sources.h"

namespace korrin::driver {

class LiveSources : public Sources {
 public:
  explicit LiveSources(const DriverSettings& settings);

  Result<std::string> listing() override;
  Result<std::string> forecast(const Station& station, const std::vector<std::string>& models,
                               date::year_month_day date) override;
  Result<clob::FeeDetails> fees(const gamma::BucketMarket& market) override;
  Result<std::string> observations(const Station& station) override;

 private:
  const DriverSettings& settings_;
  FetchOptions options_;
  // The fee file read once: market id -> parameters, and the optional "default" entry.
  std::optional<std::map<std::string, clob::FeeDetails, std::less<>>> fee_table_;
};

// The forecast request for `station` (hourly temperature_2m, every model comma-joined,
// timezone GMT, past and forecast days reaching from the day before `date` to the day after
// it, counted from today's UTC date) against the service at `base_url`.
std::string forecast_url(const std::string& base_url, const Station& station,
                         const std::vector<std::string>& models, date::year_month_day date);

// The fee parameters of one JSON object {"rate": number, "exponent": integer (default 1),
// "taker_only": boolean (default false)}; fails naming what is wrong.
[[nodiscard]] Result<clob::FeeDetails> parse_fee_object(const nlohmann::json& value);

// `text` with every "{name}" replaced by `value`.
std::string fill_template(std::string text, std::string_view name, std::string_view value);

}  // namespace korrin::driver
