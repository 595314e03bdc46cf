#include "sources/live_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "clock.h"
#include "commands/job_command.h"
#include "json_text.h"

namespace korrin::driver {
namespace {

constexpr const char* kDefaultFeeEntry = "default";

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

std::string fill_template(std::string text, std::string_view name, std::string_view value) {
  const std::string needle = fmt::format("{{{}}}", name);
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + value.size())) {
    text.replace(at, needle.size(), value);
  }
  return text;
}

std::string forecast_url(const std::string& base_url, const Station& station,
                         const std::vector<std::string>& models, date::year_month_day date) {
  // The station's local day lies within the UTC days before and after it, whatever the zone.
  const auto today = date::floor<date::days>(clock::utc_now());
  const auto target = date::sys_days{date};
  const auto ahead = (target - today).count();
  const long long forecast_days = std::clamp<long long>(ahead + 2, 1, 35);
  const long long past_days = std::clamp<long long>(1 - ahead, 0, 92);
  return fmt::format(
      "{}{}latitude={}&longitude={}&hourly=temperature_2m&models={}&timezone=GMT&past_days={}"
      "&forecast_days={}",
      base_url, base_url.find('?') == std::string::npos ? '?' : '&', station.latitude,
      station.longitude, url_encode(join(models)), past_days, forecast_days);
}

Result<clob::FeeDetails> parse_fee_object(const nlohmann::json& value) {
  if (!value.is_object())
    return fail(ErrorKind::InvalidInput,
                fmt::format("fee parameters are a JSON {}, not an object", value.type_name()));
  clob::FeeDetails fee;
  const auto rate = value.find("rate");
  if (rate == value.end() || !rate->is_number())
    return fail(ErrorKind::InvalidInput, "fee parameters without a numeric \"rate\"");
  fee.rate = rate->get<double>();
  if (const auto exponent = value.find("exponent"); exponent != value.end()) {
    if (!exponent->is_number_integer())
      return fail(ErrorKind::InvalidInput, "fee \"exponent\" is not an integer");
    fee.exponent = exponent->get<std::int64_t>();
  }
  if (const auto taker_only = value.find("taker_only"); taker_only != value.end()) {
    if (!taker_only->is_boolean())
      return fail(ErrorKind::InvalidInput, "fee \"taker_only\" is not a boolean");
    fee.taker_only = taker_only->get<bool>();
  }
  return fee;
}

LiveSources::LiveSources(const DriverSettings& settings) : settings_(settings) {
  options_.timeout = std::chrono::seconds(settings.http_timeout_s);
}

Result<std::string> LiveSources::listing() {
  if (!settings_.listing)
    return fail(ErrorKind::InvalidInput, "no event listing: set 'listing' in the [driver] table");
  const std::string& location = *settings_.listing;
  return fetch(location, options_).or_else([&](const Error& e) -> Result<std::string> {
    return tl::unexpected(e.with_context("event listing"));
  });
}

Result<std::string> LiveSources::forecast(const Station& station,
                                          const std::vector<std::string>& models,
                                          date::year_month_day date) {
  std::string location = settings_.forecast;
  if (is_url(location)) {
    location = forecast_url(location, station, models, date);
  } else if (std::error_code ec; std::filesystem::is_directory(location, ec)) {
    location = (std::filesystem::path(location) / (station.code + ".json")).string();
  }
  return fetch(location, options_).or_else([&](const Error& e) -> Result<std::string> {
    return tl::unexpected(e.with_context(fmt::format("forecast for {}", station.code)));
  });
}

Result<clob::FeeDetails> LiveSources::fees(const gamma::BucketMarket& market) {
  if (!settings_.fees)
    return fail(ErrorKind::InvalidInput, "no fee source: set 'fees' in the [driver] table");
  const std::string& location = *settings_.fees;
  if (is_url(location)) {
    std::string url = fill_template(location, "market_id", url_encode(market.market_id));
    url = fill_template(std::move(url), "token_id", url_encode(market.token_yes.value_or("")));
    auto body = fetch(url, options_);
    if (!body)
      return tl::unexpected(body.error().with_context(fmt::format("fees of {}", market.market_id)));
    auto json = parse_json(*body, fmt::format("fee answer for {}", market.market_id));
    if (!json) return tl::unexpected(json.error());
    return parse_fee_object(*json).or_else([&](const Error& e) -> Result<clob::FeeDetails> {
      return tl::unexpected(e.with_context(fmt::format("fees of {}", market.market_id)));
    });
  }
  if (!fee_table_) {
    auto body = fetch(location, options_);
    if (!body) return tl::unexpected(body.error().with_context("fee file"));
    auto json = parse_json(*body, fmt::format("fee file {}", location));
    if (!json) return tl::unexpected(json.error());
    if (!json->is_object())
      return fail(ErrorKind::InvalidInput,
                  fmt::format("fee file {} is not a JSON object", location));
    std::map<std::string, clob::FeeDetails, std::less<>> table;
    for (const auto& [id, value] : json->items()) {
      auto fee = parse_fee_object(value);
      if (!fee)
        return tl::unexpected(
            fee.error().with_context(fmt::format("fee file {}: entry {}", location, id)));
      table.emplace(id, *fee);
    }
    fee_table_ = std::move(table);
  }
  if (auto it = fee_table_->find(market.market_id); it != fee_table_->end()) return it->second;
  if (auto it = fee_table_->find(kDefaultFeeEntry); it != fee_table_->end()) return it->second;
  return fail(ErrorKind::NotFound,
              fmt::format("fee file {} has no entry for market {} and no \"default\"", location,
                          market.market_id));
}

Result<std::string> LiveSources::observations(const Station& station) {
  const bool url = is_url(settings_.observations_url);
  const std::string location = fill_template(settings_.observations_url, "station",
                                             url ? url_encode(station.code) : station.code);
  return fetch(location, options_).or_else([&](const Error& e) -> Result<std::string> {
    return tl::unexpected(e.with_context(fmt::format("observations of {}", station.code)));
  });
}

}  // namespace korrin::driver

namespace korrin::driver {

std::unique_ptr<Sources> make_live_sources(const DriverSettings& settings,
                                           const std::filesystem::path& config_path) {
  (void)config_path;  // the settings' paths are already resolved from the configuration
  return std::make_unique<LiveSources>(settings);
}

}  // namespace korrin::driver
