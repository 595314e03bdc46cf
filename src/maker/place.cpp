// Simulated maker quotes on recent signals: a bid rested on the signal side's token under
// each quoting policy, recorded in the ledger, which later fills it from reported trades or
// lets it expire.

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log.h"
#include "maker.h"
#include "store.h"

namespace korrin::maker {
namespace {

constexpr std::int64_t kCandidateMaxAgeMinutes = 20;
constexpr std::int64_t kOrderLifetimeMinutes = 30;
constexpr double kTick = 0.01;            // "improve" steps this far above the best bid
constexpr double kPriceScale = 1000.0;    // improved prices are multiples of 0.001
constexpr double kCrossTolerance = 1e-9;  // "improve" must stay this far below the best ask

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

// The quote of `policy` on `book`; absent when the policy cannot quote it.
std::optional<Quote> quote(Policy policy, const BookState& book) {
  const auto bid = book.best_bid();
  if (!bid) return std::nullopt;
  const auto [bid_price, bid_size] = *bid;
  // Written to refuse NaN too: a "nan" key is the highest bid under the total order.
  if (!(bid_price >= 0.0 && bid_price < 1.0)) return std::nullopt;
  if (policy == Policy::Join) {
    // A quote needs a positive price: at 0 the stake would buy infinitely many shares.
    if (!(bid_price > 0.0)) return std::nullopt;
    return Quote{bid_price, bid_size};
  }

  const double price = std::round((bid_price + kTick) * kPriceScale) / kPriceScale;
  const auto ask = book.best_ask();
  if (!ask) return std::nullopt;
  // Room below the ask must be proven: a "-nan" key is the lowest ask under the total order
  // and hides the real ones, so an ask that is not a number leaves no room either.
  if (!(price + kCrossTolerance < *ask)) return std::nullopt;
  if (price >= 1.0) return std::nullopt;
  return Quote{price, 0.0};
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
    (meta.side == edge::Side::Yes ? index.yes : index.no).insert_or_assign(meta.market_id, token);
  }
  return index;
}

Result<std::uint64_t> place_candidates(store::Store& store, const AssetMap& assets,
                                       const BookMap& books) {
  return place_candidates(store, token_index(assets), books);
}

Result<std::uint64_t> place_candidates(store::Store& store, const TokenIndex& tokens,
                                       const BookMap& books) {
  std::vector<std::string_view> names;
  for (const PolicyInfo& p : kPolicies) names.emplace_back(p.name);
  // One read of the window serves every policy.
  auto by_policy = store.maker_candidates(kCandidateMaxAgeMinutes, names);
  if (!by_policy) return tl::unexpected(by_policy.error());
  std::uint64_t opened = 0;
  for (std::size_t i = 0; i < std::size(kPolicies); ++i) {
    const PolicyInfo& p = kPolicies[i];
    for (const store::MakerCandidate& c : (*by_policy)[i]) {
      const auto& of_side = c.side == edge::Side::Yes ? tokens.yes : tokens.no;
      const auto token = of_side.find(c.market_id);
      if (token == of_side.end()) continue;
      const auto book = books.find(token->second);
      if (book == books.end()) continue;
      const auto q = quote(p.policy, book->second);
      if (!q || !(c.stake_usd > 0.0)) continue;
      const double shares = c.stake_usd / q->price;
      auto inserted =
          store.insert_maker_sim_order(c, {std::string(token->second), p.name, q->price, shares,
                                           q->queue_ahead, kOrderLifetimeMinutes});
      if (!inserted) return tl::unexpected(inserted.error());
      if (!*inserted) continue;
      log_opened(c, p.name, *q, shares);
      ++opened;
    }
  }
  return opened;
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
