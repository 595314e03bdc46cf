// Member calibration, bucket probabilities and the model-family average.

#include <gtest/gtest.h>

#include <vector>

#include "korrin/edge.h"
#include "korrin/prob.h"

namespace korrin {
namespace {

using openmeteo::ModelEnsemble;
using prob::Bound;
using prob::BucketSpec;
using prob::Unit;

// Checks how ensemble temperatures become the probability of a bucket. calibrate_members shifts
// and widens the members, bucket_probability takes the share of them that settles in a bucket, and
// family_probability averages such shares by model family, with model_family deciding which
// selectors belong together. Each test runs a table of cases, and the trace puts the name of the
// case into any failure.
TEST(CalibrateMembers, ShiftsByBiasAndWidensAroundTheMean) {
  struct Case {
    const char* name;
    std::vector<double> members;
    double bias;
    double spread;
    // A result is the mean less the bias, plus the spread times the member's distance from the
    // mean. In the first case the mean is 20, so 19 becomes 21 + 1.2 * -1 = 19.8.
    std::vector<double> want;
  };
  const Case cases[] = {
      {"warm bias removed, spread widened", {19.0, 20.0, 21.0}, -1.0, 1.2, {19.8, 21.0, 22.2}},
      {"empty stays empty", {}, -1.0, 1.2, {}},
      {"identity", {3.5, -2.0}, 0.0, 1.0, {3.5, -2.0}},
      {"order kept", {30.0, 10.0, 20.0}, 2.0, 2.0, {38.0, -2.0, 18.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> input = c.members;
    const std::vector<double> got = prob::calibrate_members(input, c.bias, c.spread);
    EXPECT_EQ(input, c.members);
    // Must stop the test on a mismatch, because the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12) << i;
  }
}

TEST(BucketProbability, ShareOfMembersSettlingInTheBucket) {
  struct Case {
    const char* name;
    std::vector<double> members;
    BucketSpec spec;
    double want;
  };
  // Members are converted and rounded one by one, then counted. In the first case they settle at
  // 64, 66, 67, 67 and 70°F, so 3 of 5 lie in 66-67. With no members the share is 0 even for a
  // bucket that takes almost anything, not the result of 0 / 0.
  const Case cases[] = {
      {"Fahrenheit range after per-member conversion",
       {18.0, 18.9, 19.2, 19.5, 21.0},
       {Bound::range(66, 67), Unit::F},
       0.6},
      {"empty members", {}, {Bound::above(-100), Unit::C}, 0.0},
      {"empty members, open bucket", {}, {Bound::below(100), Unit::F}, 0.0},
      {"halves round away from zero", {18.5, 18.49, -0.5}, {Bound::exact(19), Unit::C}, 1.0 / 3},
      {"or below", {9.6, 10.4, 10.5, 11.0}, {Bound::below(10), Unit::C}, 0.5},
      {"or above", {9.6, 10.4, 10.5, 11.0}, {Bound::above(11), Unit::C}, 0.5},
      {"inverted range holds nothing", {4.0, 5.0}, {Bound::range(5, 3), Unit::C}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(prob::bucket_probability(c.members, c.spec), c.want);
  }
}

TEST(ModelFamily, Names) {
  struct Case {
    const char* model;
    const char* want;
  };
  // A name that no rule matches stands for itself, lower-cased and without its '-' and '_'
  // separators.
  const Case cases[] = {
      {"ecmwf_ifs025", "ecmwf"},
      {"gfs_seamless", "ncep_gfs"},
      {"icon_seamless", "dwd_icon"},
      {"icon_eu", "dwd_icon"},
      {"cma_grapes_global", "cmagrapesglobal"},
      {"ECMWF-AIFS025", "ecmwf"},
      {"ncep_gefs025", "ncep_gfs"},
      {"gfs_icon_blend", "ncep_gfs"},  // the first rule that matches wins
      {"DWD_Model", "dwd_icon"},
      {"UKMO-Global_Ensemble", "ukmoglobalensemble"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(edge::model_family(c.model), c.want);
  }
}

TEST(FamilyProbability, EveryFamilyAndSelectorWeighsTheSame) {
  const BucketSpec ten{Bound::exact(10), Unit::C};
  const std::vector<std::string> two = {"ecmwf_ifs025", "gfs_seamless"};
  const std::vector<std::string> icons = {"icon_seamless", "icon_eu", "gfs_seamless"};
  struct Case {
    const char* name;
    std::vector<ModelEnsemble> ensembles;
    // Matched against the ensemble names exactly, case included, although model_family ignores
    // case. Ensembles outside this list are dropped.
    std::vector<std::string> required;
    std::optional<edge::Calibration> calibration;
    // Absent means that nothing could be counted, which differs from a probability of 0.
    std::optional<double> want;
  };
  // Selectors are averaged within a family first, then the families with each other. In the second
  // case icon gives (1 + 0) / 2 = 0.5 and gfs gives 1, hence 0.75. With calibration, the ecmwf
  // members become 9, 10 and 11 (share 1/3) and the gfs member 10 (share 1), so the mean is 2/3.
  const Case cases[] = {
      {"member count and context model do not weigh",
       {{"ecmwf_ifs025", {10.0, 10.0, 10.0, 10.0}},
        {"gfs_seamless", {20.0}},
        {"cma_grapes_global", {10.0}}},
       two,
       std::nullopt,
       0.5},
      {"selectors of one family collapse first",
       {{"icon_seamless", {10.0}}, {"icon_eu", {20.0}}, {"gfs_seamless", {10.0}}},
       icons,
       std::nullopt,
       0.75},
      {"a selector listed twice counts twice in its family",
       {{"icon_seamless", {10.0}}, {"icon_seamless", {10.0}}, {"icon_eu", {20.0}}},
       icons,
       std::nullopt,
       2.0 / 3},
      {"calibration applies to every counted ensemble",
       {{"ecmwf_ifs025", {10.5, 11.0, 11.5}}, {"gfs_seamless", {11.0}}},
       two,
       edge::Calibration{1.0, 2.0},
       2.0 / 3},
      {"no ensembles", {}, two, std::nullopt, std::nullopt},
      {"only empty ensembles",
       {{"ecmwf_ifs025", {}}, {"gfs_seamless", {}}},
       two,
       std::nullopt,
       std::nullopt},
      {"no required ensemble", {{"cma_grapes_global", {10.0}}}, two, std::nullopt, std::nullopt},
      {"empty required list", {{"ecmwf_ifs025", {10.0}}}, {}, std::nullopt, std::nullopt},
      {"required name differs in case",
       {{"ecmwf_ifs025", {10.0}}},
       {"ECMWF_IFS025"},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = edge::family_probability(c.ensembles, c.required, ten, c.calibration);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace korrin
