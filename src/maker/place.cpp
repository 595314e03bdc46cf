// Simulated maker quotes on recent signals: a bid rested on the signal side's token under
// each quoting policy, recorded in the ledger, which later fills it from reported trades or
// lets it expire.

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <unordered_map>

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

// (market id, side) -> token id, the market id a view into the asset map.
using PairView = std::pair<std::string_view, edge::Side>;
struct PairHash {
  std::size_t operator()(const PairView& p) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(p.first);
    return h ^ (static_cast<std::size_t>(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
using TokenIndex = std::unordered_map<PairView, std::string_view, PairHash>;

TokenIndex token_index(const AssetMap& assets) {
  TokenIndex index;
  index.reserve(assets.size());
  for (const auto& [token, meta] : assets) {
    index.insert_or_assign(PairView(meta.market_id, meta.side), token);
  }
  return index;
}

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

Result<std::uint64_t> place_candidates(store::Store& store, const AssetMap& assets,
                                       const BookMap& books) {
  const TokenIndex tokens = token_index(assets);
  std::uint64_t opened = 0;
  for (const PolicyInfo& p : kPolicies) {
    auto candidates = store.maker_candidates(kCandidateMaxAgeMinutes, p.name);
    if (!candidates) return tl::unexpected(candidates.error());
    for (const store::MakerCandidate& c : *candidates) {
      const auto token = tokens.find(PairView(c.market_id, c.side));
      if (token == tokens.end()) continue;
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

}  // namespace korrin::maker
