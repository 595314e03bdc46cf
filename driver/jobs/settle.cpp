// Settlement of resolved events: the winning bucket from the venue's flags on a closed event,
// or from the station's observed extreme once its local day is over, settles the open orders
// of every ledger, and one settlements row records the event.

#include "jobs/settle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "jobs/context.h"
#include "jobs/scan_detail.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/settlement.h"
#include "sources/listing.h"
#include "sources/observed.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::driver";

class Settler {
 public:
  explicit Settler(Context& context)
      : c_(context), observations_(context.sources, &context.health) {}

  Result<SettleReport> run() {
    auto body = c_.sources.listing();
    if (!body) {
      c_.health.failed(Source::Listing, body.error().message);
      return tl::unexpected(body.error().with_context("cannot read the event listing"));
    }
    auto listing = body_events(*body, "event listing");
    if (!listing) {
      c_.health.failed(Source::Listing, listing.error().message);
      return tl::unexpected(listing.error());
    }
    c_.health.ok(Source::Listing);
    const ListingEvents& parsed = **listing;
    auto open = c_.store.open_order_slugs();
    if (!open) return tl::unexpected(open.error());
    open_slugs_.insert(open->begin(), open->end());
    // Filled maker quotes wait for their event's winner as open orders do.
    auto waiting = c_.store.unsettled_maker_slugs();
    if (!waiting) return tl::unexpected(waiting.error());
    wanted_ = open_slugs_;
    wanted_.insert(waiting->begin(), waiting->end());
    std::set<std::string, std::less<>> listed;
    for (const gamma::WeatherEvent& event : parsed.events) {
      listed.insert(event.slug);
      if (auto r = settle_event(event); !r) return tl::unexpected(r.error());
    }
    if (auto r = settle_unlisted(listed); !r) return tl::unexpected(r.error());
    note_unlisted(listed);
    return report_;
  }

  // Events with open orders or filled maker quotes that the listing no longer shows (an
  // open-only listing drops an event once it closes) are looked up one by one where the
  // source can; a failed lookup is logged and leaves the event for the next run.
  Result<SettleReport> settle_unlisted(std::set<std::string, std::less<>>& listed) {
    for (const std::string& slug : wanted_) {
      if (listed.contains(slug)) continue;
      auto body = c_.sources.event_by_slug(slug);
      if (!body) {
        log::warn(kTarget, "cannot look up an event with open orders",
                  {{"event", slug}, {"reason", body.error().message}});
        c_.health.failed(Source::EventLookup, body.error().message);
        continue;
      }
      if (!*body) return report_;  // the source cannot look events up
      auto found = body_events(**body, fmt::format("event {}", slug));
      if (!found) {
        log::warn(kTarget, "cannot look up an event with open orders",
                  {{"event", slug}, {"reason", found.error().message}});
        c_.health.failed(Source::EventLookup, found.error().message);
        continue;
      }
      c_.health.ok(Source::EventLookup);
      for (const gamma::WeatherEvent& event : (*found)->events) {
        if (event.slug != slug) continue;
        listed.insert(event.slug);
        if (auto r = settle_event(event); !r) return tl::unexpected(r.error());
      }
    }
    return report_;
  }

 private:
  Result<void> settle_event(const gamma::WeatherEvent& event) {
    auto recorded = c_.store.settlement(event.slug);
    if (!recorded) return tl::unexpected(recorded.error());
    if (*recorded) {
      const std::string& winner = (*recorded)->winning_bucket;
      if (const auto flagged = settlement::flagged_winner(event); flagged && *flagged != winner) {
        log::warn(kTarget, "venue resolved a settled event differently",
                  {{"event", event.slug}, {"settled", winner}, {"venue", *flagged}});
      }
      // Orders left open on a recorded event (none in normal operation) settle against the
      // recorded winner; nothing is re-decided.
      if (!open_slugs_.contains(event.slug)) return {};
      return book(event, winner, /*record=*/false);
    }

    const std::optional<double> extreme = observed_extreme(event);
    const settlement::Outcome outcome = settlement::outcome(event, extreme);
    if (outcome.observed_disagrees) {
      log::warn(kTarget, "venue and observations disagree; the venue's resolution is booked",
                {{"event", event.slug},
                 {"venue", *outcome.winner},
                 {"observed", fmt::format("{:.1f}", *extreme)},
                 {"observed_buckets", fmt::format("{}", fmt::join(outcome.observed, ","))}});
    }
    if (!outcome.unclear.empty()) note_unclear(event, outcome.unclear);
    if (!outcome.winner) return {};
    return book(event, *outcome.winner, /*record=*/true);
  }

  // The observed extreme of the event's local day, when its station is known and its
  // reports span the whole day up to now.
  std::optional<double> observed_extreme(const gamma::WeatherEvent& event) {
    if (!event.station_code) return std::nullopt;
    auto station = c_.stations.find(*event.station_code);
    if (!station) {
      if (unknown_stations_.insert(*event.station_code).second) {
        log::warn(kTarget, "events of this station are not settled from observations",
                  {{"event", event.slug}, {"reason", station.error().message}});
      }
      return std::nullopt;
    }
    const Station& s = **station;
    const date::sys_days next_day{date::sys_days{event.target_date} + date::days{1}};
    const auto day_end = local_day_start(*s.zone, date::year_month_day{next_day});
    if (clock::utc_now() < day_end) return std::nullopt;
    const nlohmann::json* body = observations_.body(s);
    if (body == nullptr) return std::nullopt;
    return observed_day_extreme(*body, *s.zone, event.target_date, event.kind);
  }

  void note_unclear(const gamma::WeatherEvent& event, const std::string& why) {
    ++report_.events_unclear;
    log::warn(kTarget, "event has no clear winner; not settled",
              {{"event", event.slug}, {"reason", why}});
  }

  // Settles the event's open orders of every ledger against `winner` and, when `record`,
  // writes its settlements row: all in one write scope, so a failure books nothing.
  Result<void> book(const gamma::WeatherEvent& event, const std::string& winner, bool record) {
    auto scope = c_.store.begin();
    if (!scope) return tl::unexpected(scope.error());
    SettleReport booked;
    auto orders = c_.store.open_orders_for_event(event.slug);
    if (!orders) return tl::unexpected(orders.error());
    for (const store::OpenOrder& o : *orders) {
      const double pnl = settlement::payoff(o.side, o.bucket, o.shares, o.usd, winner);
      if (auto r = c_.store.settle_order(o.ledger, o.id, pnl); !r) return r;
      ++booked.orders_settled;
      booked.pnl += pnl;
    }
    bool written = false;
    if (record) {
      auto inserted =
          c_.store.insert_settlement({.event_slug = event.slug,
                                      .city = event.city,
                                      .kind = event.kind,
                                      .target_date = detail::date_text(event.target_date),
                                      .winning_bucket = winner});
      if (!inserted) return tl::unexpected(inserted.error());
      written = *inserted;
    }
    if (auto r = scope->commit(); !r) return r;
    if (written) ++report_.events_settled;
    report_.orders_settled += booked.orders_settled;
    report_.pnl += booked.pnl;
    if (written || booked.orders_settled > 0) {
      log::info(kTarget, "event settled",
                {{"event", event.slug},
                 {"winner", winner},
                 {"orders", std::to_string(booked.orders_settled)},
                 {"pnl", fmt::format("{:.4f}", booked.pnl)}});
    }
    return {};
  }

  // Open orders on events the listing no longer shows cannot be settled here; say so.
  void note_unlisted(const std::set<std::string, std::less<>>& listed) {
    std::uint64_t unlisted = 0;
    for (const std::string& slug : wanted_) unlisted += listed.contains(slug) ? 0 : 1;
    if (unlisted > 0) {
      log::info(kTarget, "events with open orders are not in the listing",
                {{"events", std::to_string(unlisted)}});
    }
  }

  Context& c_;
  std::set<std::string, std::less<>> open_slugs_;  // events with open orders at the start
  std::set<std::string, std::less<>> wanted_;      // and those with filled maker quotes unsettled
  std::set<std::string, std::less<>> unknown_stations_;  // warned about in this run
  ObservationBook observations_;
  SettleReport report_;
};

}  // namespace

Result<SettleReport> settle_open(Context& context) {
  auto report = Settler(context).run();
  write_health(context.health, context.store);
  return report;
}

std::string format_settle_report(const SettleReport& r) {
  std::string line = fmt::format("settled {} {}, {} {}, gross pnl {:.4f} USD", r.events_settled,
                                 r.events_settled == 1 ? "event" : "events", r.orders_settled,
                                 r.orders_settled == 1 ? "order" : "orders", r.pnl);
  if (r.events_unclear > 0) {
    line += fmt::format("; {} without a clear winner (see the log)", r.events_unclear);
  }
  return line;
}

}  // namespace korrin::driver
