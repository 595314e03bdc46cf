// Forecast batches and their restore, snapshots, and the mid-price history.

#include <gtest/gtest.h>

#include <algorithm>

#include "korrin/store.h"
#include "korrin/store/members.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;
using openmeteo::ModelEnsemble;
using testing::must;
using Rows = std::vector<std::vector<std::string>>;

// Checks that forecasts and price snapshots written to the store can be read back as a usable
// state. Ensembles go in as one batch with a row per model, and a restore picks the newest
// complete batch within an age limit, falling back to rows written without a batch. Snapshots feed
// a history of mid prices per event and bucket, read afresh or extended from the last row id seen.
// The fixture's clock stamps the writes and sets the cutoffs, so the order of writes and clock
// moves decides what each read returns. Direct SQL plants the damaged rows and the triggers.
const std::vector<std::string> kRequired = {"ecmwf", "gfs", "icon"};
// The unsigned 64-bit count lets a test pass an age too large for signed time arithmetic.
constexpr std::chrono::duration<std::uint64_t> kTwelveHours{12 * 3600};

class ForecastsTest : public testing::StoreTest {
 protected:
  // Writes under the same station, date and kind that restore reads, and returns the batch id.
  std::int64_t batch(const std::vector<ModelEnsemble>& ensembles) {
    return must(
        store.insert_forecast_batch("TEST", "2099-01-01", gamma::ExtremeKind::Highest, ensembles));
  }
  // A forecasts row written without a batch, stamped now.
  void legacy(const std::string& model, const std::string& members_json) {
    // forecast_batch_id is left out and so stays null, which is what marks the row as legacy. The
    // arguments are pasted into the SQL as they are, so they must not contain a single quote.
    db.exec(
        "INSERT INTO forecasts (ts, station, target_date, kind, model, members_json) VALUES "
        "('" +
        Store::now() + "', 'TEST', '2099-01-01', 'highest', '" + model + "', '" + members_json +
        "')");
  }
  // The Result is handed back unopened so that tests can inspect the error. An empty optional
  // inside a success means that nothing suitable was found.
  Result<std::optional<StoredForecastBatch>> restore(
      const std::vector<std::string>& required = kRequired,
      std::chrono::duration<std::uint64_t> max_age = kTwelveHours) {
    return store.load_recent_forecast_batch("TEST", "2099-01-01", gamma::ExtremeKind::Highest,
                                            required, max_age);
  }
  static std::vector<std::string> models(const StoredForecastBatch& b) {
    std::vector<std::string> out;
    for (const auto& e : b.ensembles) out.push_back(e.model);
    // Sorted so that comparisons do not depend on the order in which the restore lists the models.
    std::sort(out.begin(), out.end());
    return out;
  }
  // An absent model and one without members both give an empty vector, so callers compare against
  // expected values that are not empty.
  static std::vector<double> members(const StoredForecastBatch& b, const std::string& model) {
    for (const auto& e : b.ensembles) {
      if (e.model == model) return e.members;
    }
    return {};
  }
};

// Holds the three required models plus cma, which no test requires but which a restore must still
// carry along.
const std::vector<ModelEnsemble> kComplete = {
    {"ecmwf", {20, 21}}, {"gfs", {21, 22}}, {"icon", {19, 20}}, {"cma", {21.5}}};

// Members read back: the store's own compact form number by number, any other valid JSON
// array through the parser, and nothing else.
TEST(ParseMembers, ReadsJsonArraysOfNumbersOnly) {
  using Members = std::optional<std::vector<double>>;
  // An empty optional means the text is refused as a whole, which differs from the valid empty
  // array. One bad element is enough to refuse the rest.
  const std::pair<const char*, Members> cases[] = {
      {"[17.5,18,-0.25,1e2]", std::vector<double>{17.5, 18, -0.25, 100}},
      {"[]", std::vector<double>{}},
      {"[ 17.5 , 18 ]", std::vector<double>{17.5, 18}},  // spaces: the parser
      {"[0.1,0.30000000000000004]", std::vector<double>{0.1, 0.30000000000000004}},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[.5]", std::nullopt},
      {"[+1]", std::nullopt},
      {"[nan]", std::nullopt},
      {"[inf]", std::nullopt},
      {"[null]", std::nullopt},  // a NaN member as JSON writes it
      {"[1,\"2\"]", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
      {"[1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Doubles are compared exactly, so 0.30000000000000004 must come back without losing its last
    // digit.
    EXPECT_EQ(detail::parse_members(text), want);
  }
}

TEST_F(ForecastsTest, RestoresTheBatchOverNewerLegacyRows) {
  const std::int64_t id = batch(kComplete);
  // The rows of a batch share its time and id, and whole numbers are stored with a decimal point:
  // 20 becomes 20.0.
  EXPECT_EQ(db.rows("SELECT model, members_json, ts, forecast_batch_id FROM forecasts ORDER BY id"),
            (Rows{{"ecmwf", "[20.0,21.0]", "2026-07-01T12:00:00+00:00", std::to_string(id)},
                  {"gfs", "[21.0,22.0]", "2026-07-01T12:00:00+00:00", std::to_string(id)},
                  {"icon", "[19.0,20.0]", "2026-07-01T12:00:00+00:00", std::to_string(id)},
                  {"cma", "[21.5]", "2026-07-01T12:00:00+00:00", std::to_string(id)}}));
  clock.advance(1min);
  // One minute newer than the batch and deliberately far off, so 99 would show up if legacy rows
  // were preferred or merged.
  legacy("ecmwf", "[99.0]");

  const auto restored = must(restore());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->id, id);
  EXPECT_EQ(restored->fetched_at, kStart);
  EXPECT_EQ(models(*restored), (std::vector<std::string>{"cma", "ecmwf", "gfs", "icon"}));
  EXPECT_EQ(members(*restored, "ecmwf"), (std::vector<double>{20.0, 21.0}));

  // A snapshot and a paper order priced on that batch trace back to its one row.
  Snapshot s = snapshot("ev", "20°C", 0.3, 0.32);
  s.forecast_batch_id = restored->id;
  must(store.insert_snapshot(s));
  NewOrder o = order("ev", "m1", edge::Side::No);
  o.forecast_batch_id = restored->id;
  must(store.insert_order(o));
  // One snapshot, one order and one batch with the same id join to exactly one row; a missing id
  // on either side would give 0.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM snapshots s JOIN paper_orders p "
                       "ON p.forecast_batch_id = s.forecast_batch_id "
                       "JOIN forecast_batches b ON b.id = s.forecast_batch_id"),
            1);
}

TEST_F(ForecastsTest, IncompleteNewerBatchesArePassedOverNotMerged) {
  const std::int64_t complete = batch(kComplete);
  struct Case {
    const char* name;
    std::vector<ModelEnsemble> newer;
  };
  // The value 30 appears nowhere in the complete batch, so a merge would be visible. A model with
  // an empty member list counts as missing.
  const Case cases[] = {
      {"missing model", {{"ecmwf", {30}}, {"gfs", {30}}}},
      {"empty members", {{"ecmwf", {30}}, {"gfs", {30}}, {"icon", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(1min);
    // The rejected batches pile up: in the second round two of them have to be passed over to
    // reach the complete one.
    batch(c.newer);
    const auto restored = must(restore());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->id, complete);
    EXPECT_EQ(members(*restored, "ecmwf"), (std::vector<double>{20.0, 21.0}));
  }
}

TEST_F(ForecastsTest, NewestRowOfAModelWinsWithinABatch) {
  // ecmwf is written twice in one batch; the later row with 4 replaces the one with 1, leaving
  // three ensembles from four rows.
  const std::int64_t id = batch({{"ecmwf", {1}}, {"gfs", {2}}, {"icon", {3}}, {"ecmwf", {4}}});
  const auto restored = must(restore());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->id, id);
  EXPECT_EQ(restored->ensembles.size(), 3u);
  EXPECT_EQ(members(*restored, "ecmwf"), std::vector<double>{4});
}

TEST_F(ForecastsTest, BatchOutsideTheWindowIsNeverReturned) {
  batch(kComplete);
  // One nanosecond past the limit is already too old. Allowing one second more brings the same
  // batch back, so it was age alone that hid it.
  clock.advance(12h + 1ns);
  EXPECT_EQ(must(restore()), std::nullopt);
  EXPECT_TRUE(must(restore(kRequired, kTwelveHours + std::chrono::duration<std::uint64_t>(1))));
}

TEST_F(ForecastsTest, LegacyRowsGroupByTheirNewestRow) {
  // Written oldest first; relative to the newest row: -6 s, -5.9 s, -3 s and 0 s.
  legacy("icon", "[1.0]");
  clock.advance(100ms);
  legacy("gfs", "[2.0]");
  clock.advance(2900ms);
  legacy("ecmwf", "[3.0]");
  clock.advance(3s);
  legacy("gfs", "[4.0]");
  const auto newest = clock.utc_now();

  // The newest group (0, -3 and -5.9 s) lacks icon; the row at -6 s starts the next group,
  // which is complete only with ecmwf and gfs required.
  EXPECT_EQ(must(restore()), std::nullopt);
  // Inside the group the newer gfs row with 4.0 beats the one with 2.0, and the group takes the
  // time of its newest row. There is no batch, so there is no id.
  const auto two = must(restore({"gfs", "ecmwf"}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->id, std::nullopt);
  EXPECT_EQ(two->fetched_at, newest);
  EXPECT_EQ(members(*two, "gfs"), std::vector<double>{4.0});
  EXPECT_EQ(two->ensembles.size(), 2u);
  // The newest group has no icon, so the search moves on to the group that starts six seconds
  // earlier.
  const auto icon = must(restore({"icon"}));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->fetched_at, newest - 6s);
  EXPECT_EQ(icon->ensembles.size(), 1u);
}

TEST_F(ForecastsTest, LegacyRowsCountOnlyWithoutACompleteBatch) {
  batch({{"ecmwf", {1}}});  // incomplete
  legacy("ecmwf", "[5.0]");
  legacy("gfs", "[6.0]");
  legacy("icon", "[7.0]");
  // The batch has only ecmwf, so the three legacy rows are used, and its value 1 is not mixed in.
  const auto restored = must(restore());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->id, std::nullopt);
  EXPECT_EQ(members(*restored, "ecmwf"), std::vector<double>{5.0});
  // With no model required, a batch row is always complete; without any batch row the
  // legacy rows are not consulted.
  EXPECT_TRUE(must(restore({}))->id.has_value());
  // The batch header and the legacy rows remain; only the forecasts tied to a batch are gone.
  db.exec("DELETE FROM forecasts WHERE forecast_batch_id IS NOT NULL");
  EXPECT_EQ(must(restore({})), std::nullopt);
}

TEST_F(ForecastsTest, CorruptStoredValuesFailTheRestore) {
  const std::int64_t id = batch(kComplete);
  db.exec("UPDATE forecasts SET members_json = '[1, \"x\"]' WHERE model = 'gfs'");
  // Damaged members are an error and not a reason to pass over the batch, unlike a model that is
  // merely missing.
  EXPECT_EQ(restore().error().message, "invalid forecast members for gfs");
  // Makes the members readable again, so that the next failure can come only from the timestamp.
  db.exec("UPDATE forecasts SET members_json = '[1]'");
  // Drops the offset from the batch time.
  db.exec("UPDATE forecast_batches SET ts = '2026-07-01T12:00:00' WHERE id = " +
          std::to_string(id));
  // The text compares above the cutoff, so the row is read, and its time is refused.
  EXPECT_EQ(restore().error().message, "invalid forecast timestamp 2026-07-01T12:00:00");
  // The largest unsigned age cannot be subtracted from the current time, so the call reports an
  // error instead of wrapping to a wrong cutoff.
  EXPECT_EQ(
      restore(kRequired, std::chrono::duration<std::uint64_t>(~std::uint64_t{0})).error().message,
      "forecast cache age overflow");
}

TEST_F(ForecastsTest, BatchIsAllOrNothing) {
  EXPECT_EQ(store
                .insert_forecast_batch("TEST", "2099-01-01", gamma::ExtremeKind::Highest,
                                       {{"ecmwf", {20}}, {"gfs", {std::nan("")}}})
                .error()
                .message,
            "non-finite forecast member for gfs");
  // icon is third in kComplete, so the insert fails once ecmwf and gfs have gone in, and those
  // rows must vanish too.
  db.exec(
      "CREATE TRIGGER no_icon BEFORE INSERT ON forecasts WHEN NEW.model = 'icon' "
      "BEGIN SELECT RAISE(ABORT, 'icon refused'); END");
  EXPECT_EQ(
      store.insert_forecast_batch("TEST", "2099-01-01", gamma::ExtremeKind::Highest, kComplete)
          .error(),
      (Error::sqlite(SQLITE_CONSTRAINT, "icon refused")));
  // Checked after both failures, so the refused NaN batch must have left nothing behind either.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM forecast_batches"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM forecasts"), 0);
  db.exec("DROP TRIGGER no_icon");
  // An empty fetch stores a batch row that no restore sees.
  batch({});
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM forecast_batches"), 1);
  // Even with no model required, a batch needs at least one forecast row to be found.
  EXPECT_EQ(must(restore({})), std::nullopt);
}

TEST_F(ForecastsTest, SnapshotWritesEveryColumnAndFeedsTheHistory) {
  // The helper's two prices become the reference quotes, while the best quotes below are set to
  // other values so the two pairs cannot be confused.
  Snapshot s = snapshot("ev", "20°C", 0.30, 0.32);
  s.market_id = "market";
  s.best_bid = 0.40;
  s.best_ask = 0.44;
  s.best_bid_size = 123;
  s.best_ask_size = 45;
  s.quote_source = "clob";
  s.model_prob = 0.2;
  s.model_prob_corr = 0.22;
  s.model_prob_family = 0.21;
  s.model_prob_family_corr = 0.23;
  s.edge = 0.2;
  s.signal_side = edge::Side::No;
  s.signal_price = 0.56;
  s.signal_usd = 10;
  must(store.insert_snapshot(s));
  // Columns are named in the query, so a value bound to the wrong column shows up. The batch id
  // was not set and is stored as null.
  EXPECT_EQ(db.rows("SELECT ts, event_slug, city, kind, target_date, bucket, market_id, "
                    "best_bid, best_ask, best_bid_size, best_ask_size, reference_bid, "
                    "reference_ask, quote_source, model_prob, model_prob_corr, "
                    "model_prob_family, model_prob_family_corr, forecast_batch_id, edge, "
                    "signal_side, signal_price, signal_usd FROM snapshots"),
            (Rows{{"2026-07-01T12:00:00+00:00",
                   "ev",
                   "Test",
                   "highest",
                   "2099-01-01",
                   "20°C",
                   "market",
                   "0.4",
                   "0.44",
                   "123.0",
                   "45.0",
                   "0.3",
                   "0.32",
                   "clob",
                   "0.2",
                   "0.22",
                   "0.21",
                   "0.23",
                   "NULL",
                   "0.2",
                   "NO",
                   "0.56",
                   "10.0"}}));

  clock.advance(1min);
  const auto history = must(store.recent_price_history(5));
  ASSERT_EQ(history.size(), 1u);
  // The history is keyed by event slug and bucket.
  const auto& points = history.at({"ev", "20°C"});
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].at, kStart);
  // The mid comes from the reference quotes, (0.30 + 0.32) / 2 = 0.31; the best quotes would have
  // given 0.42.
  EXPECT_DOUBLE_EQ(points[0].mid, 0.31);
}

TEST_F(ForecastsTest, HistoryKeepsStrictQuotesInTimeOrderWithinTheWindow) {
  struct Write {
    const char* bucket;
    std::optional<double> bid, ask;
  };
  // A point needs 0 < bid < ask < 1, with both quotes present. The order matters, since the loop
  // below treats the first and the seventh entry specially.
  const Write writes[] = {
      {"a", 0.40, 0.42},         // too old once the clock moves on
      {"a", 0.50, 0.50},         // bid equal to ask
      {"a", 0.50, 1.0},          // ask of one
      {"a", 0.0, 0.1},           // bid of zero
      {"a", 0.6, 0.5},           // crossed
      {"a", std::nullopt, 0.5},  // missing bid
      {"b", 0.1, 0.2},           // best quotes alone make no point
      {"a", 0.20, 0.30},        {"a", 0.30, 0.40}, {"b", 0.50, 0.70},
  };
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    Snapshot s = snapshot("ev", writes[i].bucket, writes[i].bid, writes[i].ask);
    // Index 6 is the b row with 0.1 and 0.2: its reference quotes are removed and the same prices
    // set as best quotes.
    if (i == 6) {
      s.reference_bid.reset();
      s.reference_ask.reset();
      s.best_bid = 0.1;
      s.best_ask = 0.2;
    }
    must(store.insert_snapshot(s));
    // The first write ends up more than ten minutes old, while the other nine span nine seconds
    // and stay within five minutes.
    clock.advance(i == 0 ? 10min : 1s);
  }
  const auto history = must(store.recent_price_history(5));
  ASSERT_EQ(history.size(), 2u);
  const auto& a = history.at({"ev", "a"});
  ASSERT_EQ(a.size(), 2u);
  // (0.20 + 0.30) / 2 = 0.25, then (0.30 + 0.40) / 2 = 0.35.
  EXPECT_DOUBLE_EQ(a[0].mid, 0.25);
  EXPECT_DOUBLE_EQ(a[1].mid, 0.35);
  EXPECT_LT(a[0].at, a[1].at);
  EXPECT_EQ(history.at({"ev", "b"}).size(), 1u);
  EXPECT_TRUE(must(store.recent_price_history(-1)).empty());  // cutoff in the future
  // The largest window must not overflow. It reaches back to the first write, whose mid of 0.41
  // gives bucket a its third point.
  EXPECT_EQ(must(store.recent_price_history(std::numeric_limits<std::int64_t>::max())).size(), 2u);
  EXPECT_EQ(must(store.recent_price_history(std::numeric_limits<std::int64_t>::max()))
                .at({"ev", "a"})
                .size(),
            3u);
}

TEST_F(ForecastsTest, HistoryOrdersEqualTimesByRowId) {
  // Three snapshots share one timestamp, and their prices are neither rising nor falling, so only
  // insertion order explains the expected result.
  for (double bid : {0.5, 0.1, 0.3})
    must(store.insert_snapshot(snapshot("ev", "a", bid, bid + 0.1)));
  clock.advance(1s);
  must(store.insert_snapshot(snapshot("ev", "a", 0.7, 0.8)));
  const auto history = must(store.recent_price_history(5));
  std::vector<double> mids;
  for (const auto& point : history.at({"ev", "a"})) mids.push_back(point.mid);
  ASSERT_EQ(mids.size(), 4u);
  EXPECT_DOUBLE_EQ(mids[0], 0.55);
  EXPECT_DOUBLE_EQ(mids[1], 0.15);
  EXPECT_DOUBLE_EQ(mids[2], 0.35);
  EXPECT_DOUBLE_EQ(mids[3], 0.75);
}

TEST_F(ForecastsTest, KeptHistoryBroughtUpToDateMatchesAFreshRead) {
  // Each step writes some quotes (one invalid, one stamped before the last point of its pair
  // as a writer with a slow clock would), moves on 20 minutes, and brings the kept history up
  // to date through a 45-minute window: it must equal a fresh read every time.
  PriceHistory kept;
  // Starting from id 0 makes the first call read the table from its beginning.
  std::int64_t last_id = 0;
  for (int step = 0; step < 6; ++step) {
    for (const char* bucket : {"a", "b", "c"}) {
      const double bid = 0.1 + 0.05 * step;
      must(store.insert_snapshot(snapshot("ev", bucket, bid, bid + 0.02)));
    }
    must(store.insert_snapshot(snapshot("ev", "a", 0.5, 0.4)));  // crossed: no point
    // The row gets a higher id but an earlier time than those just written. On odd steps it
    // belongs before the last point of b, so appending it by id would break the time order.
    clock.advance(-30s);
    must(store.insert_snapshot(snapshot("ev", step % 2 ? "b" : "d", 0.3, 0.4)));
    // Rows are about 20, 40 and 60 minutes old after three steps, so from the third step on each
    // call also has to drop points beyond 45 minutes.
    clock.advance(30s + 20min);
    const std::int64_t before = last_id;
    last_id = must(store.extend_price_history(kept, last_id, 45));
    EXPECT_GT(last_id, before);
    EXPECT_EQ(kept, must(store.recent_price_history(45))) << "step " << step;
  }
  // Nothing new, and later everything out of the window.
  EXPECT_EQ(must(store.extend_price_history(kept, last_id, 45)), last_id);
  clock.advance(2h);
  // Old points are removed even when there are no new rows, and a pair left without points loses
  // its key, otherwise the map would not be empty.
  EXPECT_EQ(must(store.extend_price_history(kept, last_id, 45)), last_id);
  EXPECT_TRUE(kept.empty());
}

TEST_F(ForecastsTest, HistoryFailsOnAnUnreadableTimestamp) {
  must(store.insert_snapshot(snapshot("ev", "a", 0.2, 0.3)));
  // As text this sorts after a real cutoff, so the row is selected, and then month 99 cannot be
  // parsed. The whole read fails rather than leaving the row out.
  db.exec("UPDATE snapshots SET ts = '9999-99-99T00:00:00+00:00'");
  EXPECT_EQ(store.recent_price_history(5).error().message,
            "invalid snapshot timestamp 9999-99-99T00:00:00+00:00");
}

}  // namespace
}  // namespace korrin::store
