// Taker fee curve: prices, refusals of unsupported curves and invalid inputs, text forms.

#include "korrin/clob.h"

#include <gtest/gtest.h>

#include <limits>

namespace korrin::clob {
namespace {

// Checks the taker fee against worked values that fit shares * rate * price * (1 - price), and
// checks which inputs are refused and with what message. Together the tables fix the order of the
// tests: a zero rate gives a zero fee before anything else is looked at, then the exponent is
// judged, then shares and price. Errors about inputs quote the fee details in the same text form
// that the last test pins down.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TakerFee, Prices) {
  struct Case {
    const char* name;
    FeeDetails fee;
    double shares;
    double price;
    double want;
  };
  // The first row is 100 * 0.05 * 0.7 * 0.3 = 1.05. The zero-rate rows carry an unsupported
  // exponent, negative shares or NaN and still expect 0, so they fail if the rate is not tested
  // first.
  const Case cases[] = {
      {"above half", {0.05, 1, false}, 100.0, 0.70, 1.05},
      {"mirror price costs the same", {0.05, 1, false}, 100.0, 0.30, 1.05},
      {"peak at half", {0.05, 1, true}, 10.0, 0.5, 0.125},
      {"price 0", {0.05, 1, false}, 100.0, 0.0, 0.0},
      {"price 1", {0.05, 1, false}, 100.0, 1.0, 0.0},
      {"no shares", {0.05, 1, false}, 0.0, 0.4, 0.0},
      {"not rounded to cents", {0.02, 1, false}, 3.0, 0.1, 0.0054},
      {"zero rate skips the exponent", {0.0, 2, false}, 10.0, 0.5, 0.0},
      {"zero rate skips input checks", {0.0, 1, false}, -3.0, 7.0, 0.0},
      {"negative zero rate", {-0.0, 7, false}, kNaN, kNaN, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fee = c.fee.taker_fee_usd(c.shares, c.price);
    // Stops the test on an error, because the fee is dereferenced on the next line.
    ASSERT_TRUE(fee.has_value()) << fee.error().message;
    EXPECT_NEAR(*fee, c.want, 1e-12);
  }
}

TEST(TakerFee, SymmetricAroundHalf) {
  const FeeDetails fee{0.07, 1, false};
  for (int i = 0; i <= 100; ++i) {
    // Dividing an integer makes the last price exactly 1.0; adding 0.01 repeatedly could drift
    // past 1 and be refused.
    const double p = i / 100.0;
    SCOPED_TRACE(p);
    EXPECT_NEAR(*fee.taker_fee_usd(37.0, p), *fee.taker_fee_usd(37.0, 1.0 - p), 1e-12);
    // p * (1 - p) is at most 1/4, which bounds the fee per share at 0.0175 for this rate; the
    // 1e-15 allows for rounding.
    EXPECT_LE(*fee.taker_fee_per_share(p), 0.07 / 4 + 1e-15);
  }
}

TEST(TakerFee, PerShareIsOneShare) {
  const FeeDetails fee{0.05, 1, false};
  EXPECT_DOUBLE_EQ(*fee.taker_fee_per_share(0.5), 0.0125);
  for (double p : {0.0, 0.13, 0.5, 0.77, 1.0}) {
    SCOPED_TRACE(p);
    // Exact equality is intended: the per-share fee must be the same double as the fee for one
    // share, not merely close.
    EXPECT_EQ(*fee.taker_fee_per_share(p), *fee.taker_fee_usd(1.0, p));
  }
  // The exponent refusal must come through the per-share call with its message unchanged.
  const auto refused = FeeDetails{0.05, 2, false}.taker_fee_per_share(0.5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unsupported CLOB fee exponent 2 (rate 0.05)");
}

// Fails closed: an unsupported curve or an invalid input is an error, never a zero fee.
TEST(TakerFee, Refusals) {
  struct Case {
    const char* name;
    FeeDetails fee;
    double shares;
    double price;
    const char* message;
  };
  // 1.0000000000000002 is the next double above 1, so the price limit has no tolerance and the
  // message must print enough digits to show it. Whole rates differ by message: the exponent error
  // writes 10, while the quoted fee details write -1.0.
  const Case cases[] = {
      {"exponent 2", {0.05, 2, false}, 10.0, 0.5, "unsupported CLOB fee exponent 2 (rate 0.05)"},
      {"exponent 0", {0.5, 0, false}, 10.0, 0.5, "unsupported CLOB fee exponent 0 (rate 0.5)"},
      {"whole rate", {10.0, -1, false}, 1.0, 0.5, "unsupported CLOB fee exponent -1 (rate 10)"},
      {"tiny rate", {1e-7, 3, false}, 1.0, 0.5, "unsupported CLOB fee exponent 3 (rate 1e-07)"},
      {"exponent checked before inputs",
       {0.05, 2, false},
       -1.0,
       1.2,
       "unsupported CLOB fee exponent 2 (rate 0.05)"},
      {"price above 1",
       {0.05, 1, true},
       10.0,
       1.2,
       "invalid fee inputs: shares=10, price=1.2, fee=FeeDetails { rate: 0.05, exponent: 1, "
       "taker_only: true }"},
      {"price just above 1",
       {0.05, 1, false},
       2.5,
       1.0000000000000002,
       "invalid fee inputs: shares=2.5, price=1.0000000000000002, fee=FeeDetails { rate: 0.05, "
       "exponent: 1, taker_only: false }"},
      {"negative price",
       {0.05, 1, false},
       3.0,
       -0.25,
       "invalid fee inputs: shares=3, price=-0.25, fee=FeeDetails { rate: 0.05, exponent: 1, "
       "taker_only: false }"},
      {"negative shares",
       {0.05, 1, false},
       -0.5,
       0.5,
       "invalid fee inputs: shares=-0.5, price=0.5, fee=FeeDetails { rate: 0.05, exponent: 1, "
       "taker_only: false }"},
      {"negative whole rate",
       {-1.0, 1, false},
       100.0,
       0.5,
       "invalid fee inputs: shares=100, price=0.5, fee=FeeDetails { rate: -1.0, exponent: 1, "
       "taker_only: false }"},
      {"NaN price",
       {0.05, 1, false},
       1.0,
       kNaN,
       "invalid fee inputs: shares=1, price=nan, fee=FeeDetails { rate: 0.05, exponent: 1, "
       "taker_only: false }"},
      {"NaN shares",
       {0.05, 1, false},
       kNaN,
       0.5,
       "invalid fee inputs: shares=nan, price=0.5, fee=FeeDetails { rate: 0.05, exponent: 1, "
       "taker_only: false }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fee = c.fee.taker_fee_usd(c.shares, c.price);
    // The streamed *fee is evaluated only when the assertion fails, which is exactly when a value
    // exists.
    ASSERT_FALSE(fee.has_value()) << *fee;
    EXPECT_EQ(fee.error().message, c.message);
    // A fee refusal must leave the database error code unset.
    EXPECT_EQ(fee.error().sqlite_code, std::nullopt);
  }
}

TEST(FeeDetailsText, RateAlwaysShowsADecimalPoint) {
  struct Case {
    FeeDetails fee;
    const char* want;
  };
  // A whole number gains ".0", and so does a whole mantissa, as in 1.0e-07; nan stays bare. The
  // sum 0.1 + 0.2 needs all 17 digits to read back as the same double.
  const Case cases[] = {
      {{0.05, 1, true}, "FeeDetails { rate: 0.05, exponent: 1, taker_only: true }"},
      {{1.0, 1, false}, "FeeDetails { rate: 1.0, exponent: 1, taker_only: false }"},
      {{10.0, 2, false}, "FeeDetails { rate: 10.0, exponent: 2, taker_only: false }"},
      {{0.0, -3, false}, "FeeDetails { rate: 0.0, exponent: -3, taker_only: false }"},
      {{-0.0, 1, false}, "FeeDetails { rate: -0.0, exponent: 1, taker_only: false }"},
      {{0.1 + 0.2, 1, false},
       "FeeDetails { rate: 0.30000000000000004, exponent: 1, taker_only: false }"},
      {{1e-7, 1, false}, "FeeDetails { rate: 1.0e-07, exponent: 1, taker_only: false }"},
      {{2.5e20, 1, false}, "FeeDetails { rate: 2.5e+20, exponent: 1, taker_only: false }"},
      {{1e16, 1, false}, "FeeDetails { rate: 1.0e+16, exponent: 1, taker_only: false }"},
      {{kNaN, 1, false}, "FeeDetails { rate: nan, exponent: 1, taker_only: false }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_string(c.fee), c.want);
  }
}

}  // namespace
}  // namespace korrin::clob
