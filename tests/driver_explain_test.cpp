// `korrin explain`: the ledger read back for one order (driver/jobs/explain_reader) and put
// together (src/korrin/explain), over a small ledger of two scan cycles written as the scan writes
// them.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "commands/explain_command.h"
#include "jobs/explain_reader.h"
#include "jobs/replay.h"
#include "korrin/explain.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/recorded_sources.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using explain::Source;
using store::Ledger;
using store::testing::must;
using store::testing::StoreTest;

clock::WallTime at(int hour, int minute) {
  return clock::WallTime(date::sys_days(date::year{2026} / 7 / 1)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

const clob::FeeDetails kFee{0.05, 1, false};

config::Config test_config() {
  config::Config c;
  c.edge_threshold = 0.095;
  c.kelly_fraction = 0.25;
  c.bankroll_usd = 1000.0;
  c.max_stake_usd = 10.0;
  c.max_open_exposure_usd = 400.0;
  c.priority_edge_cap = 0.2;
  c.max_open_orders_per_event = 2;
  c.spread_factor = 1.0;
  c.edge_cap = 0.5;
  c.models = {"ecmwf_ifs025", "gfs_seamless"};
  return c;
}

// The YES probabilities of a bucket: raw, corrected, family, family corrected.
using Probs = std::array<double, 4>;

// Members (daily highs, °C) of the forecast of KLGA for July 3: with the bias of 1 °C and a
// spread of 1, "21°C" has YES probabilities {0.75, 0.125, 0.75, 0.125} and "22°C"
// {0.125, 0, 0.125, 0}.
const std::vector<openmeteo::ModelEnsemble> kEnsembles = {
    {"ecmwf_ifs025", {21, 21, 22, 20}},
    {"gfs_seamless", {21, 21, 21, 21}},
};

// Two scan cycles, at 12:00 and 12:15 on July 1 (New York's date, so the lead to July 3 is
// two days), over the event "nyc" (buckets m21, m22, priced from the stored batch) and
// "other" (o1, o2, without a batch). Cycle 1 ranks o2 (edge 0.10, refused by the fee gate),
// m21 (0.325, booked: order 1) and o1 (0.25, booked: order 2); cycle 2 ranks m21 (a
// duplicate), m22 (0.30, booked: order 3) and o1 (a duplicate). Cycle 1 is written at one
// instant, as a replay writes; cycle 2 a millisecond a row, as a live scan writes (its
// funnel row at 12:15:00.004).
class ExplainLedger {
 public:
  ExplainLedger() {
    clock.set(at(6, 0));
    must(store.upsert_station_lead_bias({"KLGA", gamma::ExtremeKind::Highest, 2, 1.0, 0.5,
                                         std::nullopt, std::nullopt, 0.8, 30, 0}));
    clock.set(at(11, 0));
    batch = must(
        store.insert_forecast_batch("KLGA", "2026-07-03", gamma::ExtremeKind::Highest, kEnsembles));

    clock.set(at(12, 0));
    const auto m21 = nyc("21°C", "m21", 0.45, 0.47, {0.75, 0.125, 0.75, 0.125}, 0.55, 0.325);
    const auto o2 = other("o2", 0.30, 0.10);
    const auto o1 = other("o1", 0.40, 0.25);
    for (const auto& s : {m21, o2, o1}) must(store.insert_snapshot(s));
    book(m21, 0.875);
    book(o1, 0.85);
    must(store.insert_paper_cycle({3, 1, 0, 0, 1, 0, 0, 2}));

    clock.set(at(12, 15));
    const auto m22 = nyc("22°C", "m22", 0.30, 0.33, {0.125, 0.0, 0.125, 0.0}, 0.70, 0.30);
    for (const auto& s : {m21, m22, o1}) {
      must(store.insert_snapshot(s));
      clock.advance(std::chrono::milliseconds(1));
    }
    book(m22, 1.0);
    clock.advance(std::chrono::milliseconds(1));
    must(store.insert_paper_cycle({3, 0, 0, 0, 0, 0, 2, 1}));
  }

  store::Snapshot nyc(const std::string& bucket, const std::string& market, double bid, double ask,
                      Probs p, double no_price, double edge) {
    store::Snapshot s = StoreTest::snapshot("nyc", bucket, bid, ask);
    s.city = "New York City";
    s.target_date = "2026-07-03";
    s.market_id = market;
    s.best_bid = bid;
    s.best_ask = ask;
    s.best_bid_size = 50.0;
    s.best_ask_size = 40.0;
    s.quote_source = "clob";
    s.model_prob = p[0];
    s.model_prob_corr = p[1];
    s.model_prob_family = p[2];
    s.model_prob_family_corr = p[3];
    s.forecast_batch_id = batch;
    signal(s, no_price, edge);
    return s;
  }

  store::Snapshot other(const std::string& market, double bid, double edge) {
    store::Snapshot s = StoreTest::snapshot("other", market, bid, bid + 0.02);
    s.market_id = market;
    s.best_bid = bid;
    s.best_ask = bid + 0.02;
    signal(s, 1.0 - bid, edge);
    return s;
  }

  static void signal(store::Snapshot& s, double no_price, double edge) {
    s.edge = edge;
    s.signal_side = edge::Side::No;
    s.signal_price = no_price;
    s.signal_usd = 10.0;
  }

  // Books the snapshot's signal as the scan does: sized with the fee, then written.
  void book(const store::Snapshot& s, double prob_no) {
    const edge::Signal signal{edge::Side::No, *s.signal_price, prob_no,
                              *s.edge,        *s.signal_usd,   *s.signal_usd / *s.signal_price};
    const auto sized = must(paper::fee_adjusted_order(signal, kFee, config));
    ASSERT_TRUE(sized.has_value());
    paper::OrderCandidate c;
    c.event_slug = s.event_slug;
    c.market_id = s.market_id;
    c.city = s.city;
    c.kind = s.kind;
    c.target_date = s.target_date;
    c.bucket = s.bucket;
    c.signal = signal;
    c.model_prob_corr = 1.0 - s.model_prob_corr.value_or(0.0);
    c.model_prob_family = 1.0 - s.model_prob_family.value_or(0.0);
    c.model_prob_family_corr = 1.0 - s.model_prob_family_corr.value_or(0.0);
    c.forecast_batch_id = s.forecast_batch_id;
    c.market_prob = 1.0 - (*s.best_bid + *s.best_ask) / 2.0;
    must(store.insert_order(
        store::new_order(c, sized->shares, sized->usd, sized->net_edge, kFee, sized->entry_fee)));
  }

  explain::Explanation explained(Ledger ledger, std::int64_t id, const config::Config& with) {
    const auto inputs = must(gather_order(store, stations, ledger, id), "gather_order");
    return explain::explain(inputs, with, 30);
  }

  // Cash with fee of paper order `id`.
  double cash(int id) {
    return db.real("SELECT usd + entry_fee FROM paper_orders WHERE id = " + std::to_string(id));
  }

  store::testing::TempDir dir;
  std::string path = dir.file("ledger.db");
  clock::ManualClock clock{at(0, 0)};
  clock::ScopedClock scoped_clock{clock};
  store::Store store = must(store::Store::open(path), "Store::open");
  store::testing::RawDb db{path};
  config::Config config = test_config();
  Stations stations = must(Stations::parse(test_support::kStations, "stations"), "stations");
  std::int64_t batch = 0;
};

// One ledger per test, fresh.
class ExplainTest : public ::testing::Test, public ExplainLedger {};

}  // namespace
}  // namespace korrin::driver

namespace korrin::explain {
void PrintTo(const Figure& f, std::ostream* out) {
  *out << (f.value ? std::to_string(*f.value) : std::string("none")) << " " << as_str(f.source);
}
}  // namespace korrin::explain

namespace korrin::driver {
namespace {

// A figure recomputed from sums of stored amounts: equal up to their rounding.
void expect_amount(const explain::Figure& f, double value) {
  ASSERT_TRUE(f.value);
  EXPECT_NEAR(*f.value, value, 1e-9);
  EXPECT_EQ(f.source, Source::Recomputed);
}

std::vector<std::string> outcomes(const explain::Explanation& e) {
  std::vector<std::string> out;
  for (const auto& c : e.candidates) {
    out.push_back(c.market_id + " " + c.outcome + (c.this_order ? " *" : ""));
  }
  return out;
}

TEST_F(ExplainTest, APaperOrderShowsWhatItsCycleSawAndDid) {
  const auto e = explained(Ledger::Paper, 3, config);
  EXPECT_EQ(e.event_slug, "nyc");
  EXPECT_EQ(e.bucket, "22°C");
  EXPECT_EQ(e.side, edge::Side::No);
  ASSERT_TRUE(e.cycle);
  EXPECT_EQ(e.cycle->id, 2);
  EXPECT_EQ(e.cycle->row.ts, "2026-07-01T12:15:00.004+00:00");
  EXPECT_EQ(e.cycle_start, "2026-07-01T12:00:00+00:00");
  // The forecast and its calibration.
  EXPECT_EQ(e.batch_id, batch);
  EXPECT_EQ(e.station, "KLGA");
  ASSERT_EQ(e.models.size(), 2u);
  EXPECT_EQ(e.models[0], (explain::ModelSummary{"ecmwf_ifs025", "ecmwf", true, 4, 21.0, 20, 22}));
  EXPECT_EQ(e.lead_days, 2);
  EXPECT_EQ(e.bias, (explain::Figure{1.0, Source::Recorded}));
  EXPECT_EQ(e.bias_from, "station_lead_bias lead 2 written at 2026-07-01T06:00:00+00:00");
  EXPECT_EQ(e.probabilities_reproduced, true);
  // The probabilities of NO, the quotes, the fee and the size.
  EXPECT_EQ(e.p_raw, (explain::Figure{0.875, Source::Recorded}));
  EXPECT_EQ(e.p_family_corrected, (explain::Figure{1.0, Source::Recorded}));
  EXPECT_EQ(e.deciding, "family_corrected");
  EXPECT_EQ(e.quote_source, "clob");
  EXPECT_EQ(e.best_bid_size, (explain::Figure{50.0, Source::Recorded}));
  EXPECT_EQ(e.fee_rate, (explain::Figure{0.05, Source::Recorded}));
  EXPECT_EQ(e.entry_fee_reproduced, true);
  EXPECT_EQ(e.signal_stake, (explain::Figure{10.0, Source::Recorded}));
  EXPECT_EQ(e.kelly_stake, (explain::Figure{10.0, Source::Recomputed}));
  EXPECT_EQ(e.size_reproduced, true);
  // The cycle's candidates and the caps: orders 1 and 2 were open, one of them on the event.
  EXPECT_EQ(outcomes(e),
            (std::vector<std::string>{"m21 duplicate", "m22 booked *", "o1 duplicate"}));
  EXPECT_EQ(e.event_open_orders, (explain::Figure{1.0, Source::Recomputed}));
  expect_amount(e.open_exposure, cash(1) + cash(2));
  EXPECT_EQ(e.max_open_exposure, (explain::Figure{400.0, Source::Setting}));
}

TEST_F(ExplainTest, TheFirstCycleRanksItsCandidatesAndNamesTheGateFromItsCounts) {
  const auto e = explained(Ledger::Paper, 1, config);
  ASSERT_TRUE(e.cycle);
  EXPECT_EQ(e.cycle->id, 1);
  EXPECT_FALSE(e.cycle_start);
  // o2 is ranked first (an edge below the priority cap) and the counts leave only the fee gate.
  EXPECT_EQ(outcomes(e), (std::vector<std::string>{"o2 fee_gate", "m21 booked *", "o1 booked"}));
  EXPECT_EQ(e.open_exposure, (explain::Figure{0.0, Source::Recomputed}));
  EXPECT_EQ(e.event_open_orders, (explain::Figure{0.0, Source::Recomputed}));
}

// What the ledger holds changes what can be told: each case changes one thing after the
// cycles were written and explains order 3 again.
TEST_F(ExplainTest, FiguresTheLedgerCannotTellAreNotRecordedOrFlagged) {
  struct Case {
    const char* name;
    std::function<void(ExplainLedger&, config::Config&)> change;
    std::function<void(const explain::Explanation&, ExplainLedger&)> check;
    std::int64_t id = 3;  // the order explained
  };
  const Case cases[] = {
      {"an order settled before the cycle leaves the exposure",
       [](ExplainLedger& t, config::Config&) {
         t.clock.set(at(12, 10));
         must(t.store.insert_settlement(
             {"other", "Test", gamma::ExtremeKind::Highest, "2099-01-01", "o1"}));
         must(t.store.settle_order(store::Ledger::Paper, 2, 1.0));
       },
       [](const explain::Explanation& e, ExplainLedger& t) {
         expect_amount(e.open_exposure, t.cash(1));
       }},
      {"an order settled after the cycle was still open",
       [](ExplainLedger& t, config::Config&) {
         t.clock.set(at(13, 0));
         must(t.store.insert_settlement(
             {"other", "Test", gamma::ExtremeKind::Highest, "2099-01-01", "o1"}));
         must(t.store.settle_order(store::Ledger::Paper, 2, 1.0));
       },
       [](const explain::Explanation& e, ExplainLedger& t) {
         expect_amount(e.open_exposure, t.cash(1) + t.cash(2));
       }},
      {"an order closed early keeps no time of its close",
       [](ExplainLedger& t, config::Config&) { must(t.store.close_order(2, 0.0, -5.0, 0.0)); },
       [](const explain::Explanation& e, ExplainLedger&) {
         EXPECT_EQ(e.open_exposure, explain::Figure{});
         // The closed order is on another event: the event's count still stands.
         EXPECT_EQ(e.event_open_orders, (explain::Figure{1.0, Source::Recomputed}));
       }},
      {"a calibration rewritten after the cycle hides the bias used",
       [](ExplainLedger& t, config::Config&) {
         t.clock.set(at(13, 0));
         must(t.store.upsert_station_lead_bias({"KLGA", gamma::ExtremeKind::Highest, 2, 0.2, 0.5,
                                                std::nullopt, std::nullopt, 0.8, 31, 0}));
       },
       [](const explain::Explanation& e, ExplainLedger&) {
         EXPECT_EQ(e.bias, explain::Figure{});
         EXPECT_EQ(e.bias_from,
                   "not recorded: station_lead_bias lead 2 was rewritten after the cycle (at "
                   "2026-07-01T13:00:00+00:00)");
         EXPECT_FALSE(e.probabilities_reproduced);
       }},
      {"a calibration older than bias_max_age_days was not used",
       [](ExplainLedger& t, config::Config&) {
         t.db.exec("UPDATE station_lead_bias SET updated_ts = '2026-05-01T00:00:00+00:00'");
       },
       [](const explain::Explanation& e, ExplainLedger&) {
         EXPECT_EQ(e.bias, (explain::Figure{0.0, Source::Recorded}));
         // The stored probabilities were computed with the bias of 1: they do not come back.
         EXPECT_EQ(e.probabilities_reproduced, false);
       }},
      {"a spread factor changed since no longer gives the stored probabilities",
       [](ExplainLedger&, config::Config& c) { c.spread_factor = 3.0; },
       [](const explain::Explanation& e, ExplainLedger&) {
         EXPECT_EQ(e.probabilities_reproduced, false);
         EXPECT_EQ(e.spread_factor, (explain::Figure{3.0, Source::Setting}));
       },
       1},
      {"a stake cap changed since no longer gives the booked size",
       [](ExplainLedger&, config::Config& c) { c.max_stake_usd = 5.0; },
       [](const explain::Explanation& e, ExplainLedger&) {
         EXPECT_EQ(e.size_reproduced, false);
         EXPECT_EQ(e.entry_fee_reproduced, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExplainLedger t;
    config::Config with = t.config;
    c.change(t, with);
    c.check(t.explained(Ledger::Paper, c.id, with), t);
  }
}

TEST_F(ExplainTest, TrendAndMakerOrdersAreExplainedFromTheirCycle) {
  // A shadow entry is written after its cycle's funnel; a maker quote rests on a snapshot.
  clock.set(at(12, 15) + std::chrono::milliseconds(5));
  store::NewShadowOrder o = StoreTest::shadow_order("nyc", "m21", edge::Side::No);
  o.city = "New York City";
  o.target_date = "2026-07-03";
  o.bucket = "21°C";
  o.signal_value = 0.8;
  ASSERT_TRUE(must(store.insert_shadow_order(store::kShadowPolicy, o)));
  const auto candidates = must(store.maker_candidates(20, "join"));
  const auto m22 = std::find_if(candidates.begin(), candidates.end(),
                                [](const auto& c) { return c.market_id == "m22"; });
  ASSERT_NE(m22, candidates.end());
  ASSERT_TRUE(must(store.insert_maker_sim_order(*m22, {"m22-no", "join", 0.69, 14.0, 5.0, 30})));

  struct Case {
    const char* name;
    Ledger ledger;
    std::string bucket;
    std::string deciding;
  };
  const Case cases[] = {{"shadow", Ledger::Shadow, "21°C", "trend"},
                        {"maker", Ledger::Maker, "22°C", "maker_signal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = explained(c.ledger, 1, config);
    ASSERT_TRUE(e.cycle);
    EXPECT_EQ(e.cycle->id, 2);
    EXPECT_EQ(e.bucket, c.bucket);
    EXPECT_EQ(e.deciding, c.deciding);
    EXPECT_EQ(e.batch_id, batch);
    EXPECT_EQ(e.probabilities_reproduced, true);
    EXPECT_EQ(e.candidates.size(), 3u);
    EXPECT_EQ(e.open_exposure, explain::Figure{});  // the main strategy's caps are not theirs
    const auto seam = must(order_cycle(store, c.ledger, 1), "order_cycle");
    EXPECT_EQ(seam.cycle_ts, "2026-07-01T12:15:00.004+00:00");
    EXPECT_EQ(seam.event_slug, "nyc");
  }
}

TEST_F(ExplainTest, AnOrderNotInTheLedgerIsNotFoundAndTheLedgersHoldingItAreNamed) {
  struct Case {
    Ledger ledger;
    std::int64_t id;
    std::string message;
  };
  const Case cases[] = {
      {Ledger::Shadow, 2,
       "order 2 is not in the shadow ledger; an order 2 is in the paper ledger "
       "(--ledger paper)"},
      {Ledger::Paper, 9, "order 9 is not in the paper ledger; no ledger has an order 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto found = gather_order(store, stations, c.ledger, c.id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(found.error().message, c.message);
    EXPECT_FALSE(order_cycle(store, c.ledger, c.id));
  }
}

TEST_F(ExplainTest, TextAndJsonShowEveryFigureWithItsSource) {
  const auto e = explained(Ledger::Paper, 3, config);
  const std::string text = format_explanation(e);
  for (const char* line :
       {"order 3 (paper ledger), open, booked 2026-07-01T12:15:00.003+00:00\n",
        "  bucket            22°C  market m22\n", "cycle 2 at 2026-07-01T12:15:00.004+00:00\n",
        "  bias              1.000 °C (station_lead_bias lead 2 written at",
        "  family corrected  1.0000  <- decided\n", "  spread factor     1.000 (current setting)\n",
        "  kelly stake       $10.00 (recomputed)\n", "<- this order\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  const nlohmann::json json = explanation_json(e);
  EXPECT_EQ(json["order"]["id"], 3);
  EXPECT_EQ(json["calibration"]["bias"], (nlohmann::json{{"value", 1.0}, {"source", "recorded"}}));
  EXPECT_EQ(json["caps"]["open_exposure"]["source"], "recomputed");
  EXPECT_EQ(json["candidates"][1]["outcome"], "booked");
  EXPECT_EQ(json["probabilities"]["deciding"], "family_corrected");
}

// The program over the ledger of a replayed period: the scan's own rows, explained.
TEST(ExplainProgramTest, ExplainsAReplayedOrderAndRefusesOneTheLedgerDoesNotHold) {
  const std::filesystem::path period = test_support::source_dir() / "tests" / "fixtures" / "period";
  test_support::TempDir dir;
  const std::filesystem::path db = dir.path() / "replay.db";
  auto replayed = run_replay({period / "korrin.toml", period, db});
  ASSERT_TRUE(replayed) << replayed.error().message;
  const std::string base =
      "--config " + (period / "korrin.toml").string() + " explain --db " + db.string() + " ";

  const auto text = test_support::run_korrin(base + "1");
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("order 1 (paper ledger), settled"), std::string::npos) << text.out;

  const auto json_run = test_support::run_korrin(base + "1 --format json");
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  const auto json = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(json["order"]["status"], "settled");
  EXPECT_EQ(json["fees"]["entry_fee_reproduced"], true);
  EXPECT_EQ(json["sizing"]["size_reproduced"], true);
  EXPECT_EQ(json["calibration"]["probabilities_reproduced"], true);
  EXPECT_EQ(json["candidates"].size(), json["cycle"]["funnel"]["candidate_count"]);

  const auto missing = test_support::run_korrin(base + "1 --ledger shadow");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("order 1 is not in the shadow ledger; an order 1 is in the paper and "
                             "maker ledgers (--ledger paper)"),
            std::string::npos)
      << missing.err;
}

// A re-run's orders set against the ledger's: matched on market, side and strategy (the
// same id first), then compared exactly on what was decided, not on when it was written.
TEST(ExplainCompareTest, MatchesTheReRunsOrderAndListsWhatDiffers) {
  store::OrderRecord order;
  order.id = 4;
  order.ts = "2026-07-17T12:00:01+00:00";
  order.market_id = "m1";
  order.side = edge::Side::No;
  order.price = 0.41;
  order.shares = 20;
  order.fee_rate = 0.02;
  const auto with = [&](auto change) {
    store::OrderRecord o = order;
    o.ts = "2026-07-17T12:00:00+00:00";
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    std::vector<store::OrderRecord> rerun;
    explain::Verdict verdict;
    std::optional<std::int64_t> id;
    std::vector<std::string> differences;
  };
  const std::vector<Case> cases = {
      {"same values, another id and time",
       {with([](auto& o) { o.id = 9; })},
       explain::Verdict::Same,
       9,
       {}},
      {"the same id is preferred",
       {with([](auto& o) { o.id = 3; }), with([](auto& o) { o.shares = 21; })},
       explain::Verdict::Different,
       4,
       {"shares: 20 in the ledger, 21 re-run"}},
      {"a fee rate lost",
       {with([](auto& o) { o.fee_rate.reset(); })},
       explain::Verdict::Different,
       4,
       {"fee_rate: 0.02 in the ledger, none re-run"}},
      {"only the other side or market",
       {with([](auto& o) { o.side = edge::Side::Yes; }), with([](auto& o) { o.market_id = "m2"; })},
       explain::Verdict::NotBooked,
       std::nullopt,
       {}},
      {"nothing booked", {}, explain::Verdict::NotBooked, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const explain::Rerun r = explain::compare(order, c.rerun);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.differences, c.differences);
  }
}

}  // namespace
}  // namespace korrin::driver
