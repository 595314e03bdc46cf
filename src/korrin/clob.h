#pragma once
// The venue's taker fee curve and the top of one token's order book.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "korrin/error.h"

namespace korrin::clob {

// Fee parameters of one market. The fee of a fill is shares x rate x price x (1 - price);
// only exponent 1 is supported.
struct FeeDetails {
  double rate = 0.0;          // 0 means no taker fee
  std::int64_t exponent = 1;  // exponent of the curve
  bool taker_only = false;    // carried, not used in the computation

  // The fee in US dollars of `shares` at `price`; an error for an unsupported curve or
  // invalid inputs, never a zero fee in their place.
  [[nodiscard]] Result<double> taker_fee_usd(double shares, double price) const;
  // The fee of one share at `price`: taker_fee_usd(1.0, price).
  [[nodiscard]] Result<double> taker_fee_per_share(double price) const;

  bool operator==(const FeeDetails&) const = default;
};

// "FeeDetails { rate: 0.05, exponent: 1, taker_only: true }"
std::string to_string(const FeeDetails& fee);

// Best bid and best ask of one token as (price, size in shares); absent sides have no level.
struct TopOfBook {
  std::optional<std::pair<double, double>> bid;
  std::optional<std::pair<double, double>> ask;

  bool operator==(const TopOfBook&) const = default;
};

}  // namespace korrin::clob
