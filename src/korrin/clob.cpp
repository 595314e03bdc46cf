#include "korrin/clob.h"

#include <fmt/format.h>

#include <cmath>

namespace korrin::clob {
namespace {

// The fewest digits that read back to the same double, with no fractional part for whole
// values ("10", "0.5", "1e-07").
std::string shortest(double value) { return fmt::format("{}", value); }

// The shortest form with a decimal point always shown ("1.0", "0.05", "1.0e-07").
std::string with_point(double value) {
  std::string text = shortest(value);
  if (!std::isfinite(value) || text.find('.') != std::string::npos) return text;
  const auto exp = text.find('e');
  text.insert(exp == std::string::npos ? text.size() : exp, ".0");
  return text;
}

}  // namespace

Result<double> FeeDetails::taker_fee_usd(double shares, double price) const {
  // A market without a taker fee is priced at zero whatever its other parameters say.
  if (rate == 0.0) return 0.0;
  if (exponent != 1) {
    return fail(ErrorKind::InvalidInput, fmt::format("unsupported CLOB fee exponent {} (rate {})",
                                                     exponent, shortest(rate)));
  }
  // Written as the negation of the valid ranges so that a NaN is refused too.
  const bool valid = price >= 0.0 && price <= 1.0 && shares >= 0.0 && rate >= 0.0;
  if (!valid) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("invalid fee inputs: shares={}, price={}, fee={}", shortest(shares),
                            shortest(price), to_string(*this)));
  }
  return shares * rate * price * (1.0 - price);
}

Result<double> FeeDetails::taker_fee_per_share(double price) const {
  return taker_fee_usd(1.0, price);
}

std::string to_string(const FeeDetails& fee) {
  return fmt::format("FeeDetails {{ rate: {}, exponent: {}, taker_only: {} }}",
                     with_point(fee.rate), fee.exponent, fee.taker_only);
}

}  // namespace korrin::clob
