// Simulated maker quotes on recent signals: a bid rested on the signal side's token under
// each quoting policy, recorded in the ledger, which later fills it from reported trades or
// lets it expire.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korrin/log.h"
#include "korrin/maker.h"
#include "korrin/store.h"

namespace korrin::maker {
namespace {

constexpr std::int64_t kCandidateMaxAgeMinutes = 20;
constexpr std::int64_t kOrderLifetimeMinutes = 30;
constexpr double kCrossTolerance = 1e-9;   // "improve" must stay this far below the best ask
constexpr double kOnTickTolerance = 1e-9;  // a best bid this close to a multiple lies on the tick
constexpr int kMaxTickDigits = 9;          // a tick is a decimal of at most this many places

enum class Policy { Join, Improve };

struct PolicyInfo {
  Policy policy;
  const char* name;
};
constexpr PolicyInfo kPolicies[] = {{Policy::Join, "join"}, {Policy::Improve, "improve"}};

struct Quote {
  double price = 0.0;
  double queue_ahead = 0.0;
};

// A tick as step / scale with scale a power of ten. Prices on it are computed from integers,
// (n * step) / scale, which gives the double nearest to the decimal: bid + tick in floating
// point drifts off it (0.511 + 0.001 is not the double of 0.512).
struct Grid {
  std::int64_t step = 1;
  std::int64_t scale = 1;

  double price(std::int64_t n) const {
    return static_cast<double>(n * step) / static_cast<double>(scale);
  }
};

// The grid of `tick`; absent unless it lies in (0, 1) and is a decimal of at most
// kMaxTickDigits places.
std::optional<Grid> grid_of(double tick) {
  if (!(tick > 0.0 && tick < 1.0)) return std::nullopt;
  std::int64_t scale = 1;
  for (int digits = 0; digits <= kMaxTickDigits; ++digits, scale *= 10) {
    const double units = tick * static_cast<double>(scale);
    const double whole = std::round(units);
    if (whole >= 1.0 && std::abs(units - whole) <= 1e-6) {
      return Grid{static_cast<std::int64_t>(whole), scale};
    }
  }
  return std::nullopt;
}

// What a policy can do on a book: a quote, nothing, or nothing because the best bid is not
// on the tick.
struct Quoted {
  std::optional<Quote> quote;
  bool off_tick = false;
};

// The quote of `policy` on `book` with the price step `tick`.
Quoted quote(Policy policy, const BookState& book, double tick) {
  const auto bid = book.best_bid();
  if (!bid) return {};
  const auto [bid_price, bid_size] = *bid;
  // Written to refuse NaN too: a "nan" key is the highest bid under the total order.
  if (!(bid_price >= 0.0 && bid_price < 1.0)) return {};
  const auto price = on_tick(bid_price, tick, policy == Policy::Join ? 0 : 1);
  if (!price) return {std::nullopt, true};
  if (policy == Policy::Join) {
    // A quote needs a positive price: at 0 the stake would buy infinitely many shares. A bid
    // just below 1 may lie on the tick at 1 itself, where a quote can only lose.
    if (!(*price > 0.0 && *price < 1.0)) return {};
    return {Quote{*price, bid_size}};
  }
  const auto ask = book.best_ask();
  if (!ask) return {};
  // Room below the ask must be proven: a "-nan" key is the lowest ask under the total order
  // and hides the real ones, so an ask that is not a number leaves no room either.
  if (!(*price + kCrossTolerance < *ask)) return {};
  if (*price >= 1.0) return {};
  return {Quote{*price, 0.0}};
}

void log_opened(const store::MakerCandidate& c, const char* policy, const Quote& q, double shares) {
  log::info("korrin::maker", "opened conservative maker simulation",
            {{"market", c.market_id},
             {"side", edge::as_str(c.side)},
             {"policy", policy},
             {"price", fmt::format("{:.3f}", q.price)},
             {"shares", fmt::format("{:.2f}", shares)},
             {"queue_ahead", fmt::format("{:.2f}", q.queue_ahead)}});
}

}  // namespace

TokenIndex token_index(const AssetMap& assets) {
  TokenIndex index;
  for (const auto& [token, meta] : assets) {
    if (meta.tradable) {
      (meta.side == edge::Side::Yes ? index.yes : index.no).insert_or_assign(meta.market_id, token);
    }
    index.listed.insert_or_assign(token, meta.tick);
  }
  return index;
}

std::optional<double> on_tick(double price, double tick, std::int64_t steps) {
  const auto grid = grid_of(tick);
  if (!grid) return std::nullopt;
  const double units = price * static_cast<double>(grid->scale) / static_cast<double>(grid->step);
  // Past 1e15 steps a double no longer tells one step from the next (NaN fails here too).
  if (!(std::abs(units) <= 1e15)) return std::nullopt;
  const std::int64_t at = std::llround(units);
  if (!(std::abs(price - grid->price(at)) <= kOnTickTolerance)) return std::nullopt;
  return grid->price(at + steps);
}

double quote_tick(const TokenIndex& tokens, const TickMap& reported, std::string_view token) {
  if (const auto it = reported.find(token); it != reported.end()) return it->second;
  if (const auto it = tokens.listed.find(token); it != tokens.listed.end() && it->second) {
    return *it->second;
  }
  return kDefaultTick;
}

Result<Placement> place_candidates(store::Store& store, const AssetMap& assets,
                                   const BookMap& books, const TickMap& ticks) {
  return place_candidates(store, token_index(assets), books, ticks);
}

Result<Placement> place_candidates(store::Store& store, const TokenIndex& tokens,
                                   const BookMap& books, const TickMap& ticks) {
  std::vector<std::string_view> names;
  for (const PolicyInfo& p : kPolicies) names.emplace_back(p.name);
  // One read of the window serves every policy.
  auto by_policy = store.maker_candidates(kCandidateMaxAgeMinutes, names);
  if (!by_policy) return tl::unexpected(by_policy.error());
  Placement done;
  for (std::size_t i = 0; i < std::size(kPolicies); ++i) {
    const PolicyInfo& p = kPolicies[i];
    for (const store::MakerCandidate& c : (*by_policy)[i]) {
      const auto& of_side = c.side == edge::Side::Yes ? tokens.yes : tokens.no;
      const auto token = of_side.find(c.market_id);
      if (token == of_side.end()) continue;
      const auto book = books.find(token->second);
      if (book == books.end() || !(c.stake_usd > 0.0)) continue;
      const double tick = quote_tick(tokens, ticks, token->second);
      const Quoted q = quote(p.policy, book->second, tick);
      if (q.off_tick) ++done.off_tick;
      if (!q.quote) continue;
      const double shares = c.stake_usd / q.quote->price;
      auto inserted = store.insert_maker_sim_order(
          c, {std::string(token->second), p.name, q.quote->price, shares, q.quote->queue_ahead,
              kOrderLifetimeMinutes, tick});
      if (!inserted) return tl::unexpected(inserted.error());
      if (!*inserted) continue;
      log_opened(c, p.name, *q.quote, shares);
      ++done.opened;
    }
  }
  return done;
}

store::FillRule fill_rule(const config::Config& config) {
  switch (config.maker_queue_model) {
    case config::QueueModel::AtTouch:
      return {true, 0.0};
    case config::QueueModel::Proportional:
      return {false, 1.0 - config.maker_queue_cancel_fraction};
    case config::QueueModel::Behind:
      break;
  }
  return {};
}

}  // namespace korrin::maker
