// A market's fee schedule as the listing or a fee answer gives it: the input read as one fee
// schedule object (driver::parse_fee_schedule) and as a listing (driver::listing_fee_schedules;
// an object with "markets" is taken as one listed event, any other object as one listed
// market). A schedule that reads has a rebate rate in [0, 1] and reads the same through
// driver::parse_fee_object; a fee-free entry charges nothing; every entry of the listing's
// schedules names a market of the listing, and a market said to be fee-free, listed once, is
// fee-free there.

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "korrin/clob.h"
#include "korrin/json_text.h"
#include "sources/live_sources.h"
#include "support.h"

using namespace korrin;

namespace {

void check_schedule(const driver::FeeSchedule& schedule) {
  fuzz::check(
      !schedule.rebate_rate || (*schedule.rebate_rate >= 0.0 && *schedule.rebate_rate <= 1.0),
      "a rebate rate lies in [0, 1]");
  for (const double p : {0.0, 0.3, 1.0}) {
    const auto usd = schedule.fee.taker_fee_usd(10.0, p);
    fuzz::check(!usd || (std::isfinite(*usd) && *usd >= 0.0),
                "a fee that is not refused is a finite amount of at least 0");
  }
}

// The listing's markets by the id the listing reader takes ("conditionId" when a text, else
// "id"), with how often each is listed and whether the last listed says "feesEnabled": false.
struct Listed {
  int count = 0;
  bool fee_free = false;
};

std::map<std::string, Listed> listed_markets(const nlohmann::json& listing) {
  std::map<std::string, Listed> out;
  for (const nlohmann::json& event : listing) {
    if (!event.is_object()) continue;
    const auto markets = event.find("markets");
    if (markets == event.end() || !markets->is_array()) continue;
    for (const nlohmann::json& market : *markets) {
      if (!market.is_object()) continue;
      std::optional<std::string> id;
      for (const char* key : {"conditionId", "id"}) {
        const auto it = market.find(key);
        if (it != market.end() && it->is_string()) {
          id = it->get<std::string>();
          break;
        }
      }
      if (!id) continue;
      Listed& l = out[*id];
      ++l.count;
      const auto enabled = market.find("feesEnabled");
      l.fee_free = enabled != market.end() && *enabled == false;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const auto value = parse_json(fuzz::text(data, size), "fee schedule");
  if (!value) return 0;

  const auto schedule = driver::parse_fee_schedule(*value);
  const auto fee = driver::parse_fee_object(*value);
  fuzz::check(schedule.has_value() == fee.has_value(), "both fee readers agree");
  if (schedule) {
    fuzz::check(!schedule->fee_free, "a schedule object alone is never fee-free");
    fuzz::check(schedule->fee == *fee, "both fee readers read the same parameters");
    check_schedule(*schedule);
  }

  nlohmann::json listing = *value;
  if (value->is_object()) {
    listing = value->contains("markets")
                  ? nlohmann::json::array({*value})
                  : nlohmann::json::array({{{"markets", nlohmann::json::array({*value})}}});
  }
  const auto schedules = driver::listing_fee_schedules(listing);
  const auto markets = listed_markets(listing.is_array() ? listing : nlohmann::json::array());
  for (const auto& [id, read] : schedules) {
    const auto it = markets.find(id);
    fuzz::check(it != markets.end(), "a schedule names a listed market");
    if (!read) continue;
    check_schedule(*read);
    if (read->fee_free) {
      fuzz::check(read->fee == clob::FeeDetails{0.0, 1, false} && !read->rebate_rate,
                  "a fee-free market charges nothing");
    }
  }
  for (const auto& [id, l] : markets) {
    if (l.count != 1 || !l.fee_free) continue;
    const auto it = schedules.find(id);
    fuzz::check(it != schedules.end() && it->second && it->second->fee_free,
                "a market said to be fee-free is fee-free");
  }
  return 0;
}
