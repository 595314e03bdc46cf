// The dashboard page over a real ledger file, the read-only ledger, `korrin serve` on
// loopback (in process and as the program) and `korrin dashboard`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dashboard_command.h"
#include "korrin/file.h"
#include "korrin/log.h"
#include "sources/settings.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "web/dashboard_page.h"
#include "web/server.h"

namespace korrin::driver {
namespace {

using korrin::test_support::slurp;

using store::testing::must;
using store::testing::RawDb;
using store::testing::StoreTest;

// The fixture's clock stands at this instant, so ages and the page's 24-hour counts come out the
// same whenever the tests run. The parse result is dereferenced unchecked, so the text must stay a
// valid timestamp.
const clock::WallTime kNow = *store::parse_timestamp("2026-07-20T12:00:00Z");

// The markup of the section with `id`, from its opening tag to its end.
std::string section(const std::string& html, const std::string& id) {
  // The pattern ends with the closing quote of the id, so an id that merely begins with the wanted
  // one does not match, while further attributes on the tag are allowed.
  const auto begin = html.find("<section id=\"" + id + "\"");
  if (begin == std::string::npos) return {};
  // The cut is made at the first closing tag after the opening one, so it returns a whole section
  // only while sections are not nested. The result is empty only when the opening tag is absent,
  // which is how the tests check that a section is there.
  const auto end = html.find("</section>", begin);
  return html.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// These ids are expected on a page even when the ledger cannot be read. The verification section
// is not in the list; a test of its own covers it.
const char* const kSections[] = {"results", "quality",  "strategies", "funnel",
                                 "sources", "activity", "positions",  "maker"};

// A ledger file with known rows, written and closed before each test reads it.
class DashboardTest : public ::testing::Test {
 public:
  // Only paths and settings are set here and no ledger is created. A test that needs rows calls
  // fill() first, and one about a missing or broken file points source.db_path elsewhere.
  DashboardTest() : clock(kNow), scoped(clock) {
    db = dir.path() / "ledger.db";
    source.config.scan_interval_min = 15;
    source.db_path = db.string();
    source.settings.forecast = (dir.path() / "forecasts").string();
  }

  // The forecast files' folder as a failure's reason names it.
  std::string forecast_file() const { return (dir.path() / "forecasts" / "KLGA.json").string(); }

  // The store is a local, so it is closed when this returns and the tests that compare the file's
  // bytes start from a finished file. The counts and sums the tests look for come from these rows,
  // so changing a value here means changing those expectations too.
  void fill() {
    auto ledger = must(store::Store::open(db.string()));
    // Open: 20 shares at 0.5 for 10 USD; its bucket label carries markup.
    auto open = StoreTest::order("ev-1", "m-open", edge::Side::No);
    open.bucket = "<script>alert(1)</script>";
    open.city = "New York City";
    // Far beyond kNow, so the order stays an open position whatever date the page compares it
    // with.
    open.target_date = "2099-01-01";
    must(ledger.insert_order(open));
    // Settled at +5 gross with a 0.25 entry fee: +4.75 net on target date 2026-07-18.
    auto won = StoreTest::order("ev-2", "m-won", edge::Side::No);
    // The daily chart files the result under this target date, not under the day the order was
    // settled, which is kNow's date.
    won.target_date = "2026-07-18";
    won.entry_fee = 0.25;
    must(ledger.insert_order(won));
    // The 2 picks the second order inserted into this new ledger. Swapping the two inserts would
    // settle the open order instead and turn the expectations for both around.
    must(ledger.settle_order(store::Ledger::Paper, 2, 5.0));
    // The bucket of the open order was quoted at 0.30 / 0.40: NO exits at 0.60.
    auto snap = StoreTest::snapshot("ev-1", open.bucket, 0.3, 0.4);
    snap.best_bid = 0.3;
    snap.best_ask = 0.4;
    snap.quote_source = "clob";
    must(ledger.insert_snapshot(snap));
    // A shadow order is kept apart from the paper orders: it feeds the strategies and activity
    // sections but leaves the paper order count at 2 and the paper money at risk at 10 USD.
    must(ledger.insert_shadow_order("shadow_c",
                                    StoreTest::shadow_order("ev-3", "m-c3", edge::Side::Yes)));
    // The 2 new orders become the funnel sentence that the page, server and command tests search
    // for as proof that real ledger data reached the output.
    paper::Funnel cycle;
    cycle.candidate_count = 3;
    cycle.priority_candidate_count = 2;
    cycle.fee_gate_skipped = 1;
    cycle.new_orders = 2;
    must(ledger.insert_paper_cycle(cycle));
    // The listing answers; the forecast answered once, then failed with a reason naming its
    // file and carrying markup.
    must(ledger.record_source_statuses(
        {{"listing", "2026-07-20T11:45:00+00:00", {}, ""},
         {"forecast", "2026-07-20T11:00:00+00:00", "2026-07-20T11:45:00.5+00:00",
          "forecast for KLGA: " + forecast_file() + ": <b>gone</b>"}}));
  }

  // Members are built in this order and destroyed in reverse. The clock must come before the scope
  // that refers to it, and the folder comes first so that it outlives everything that uses files
  // inside it.
  test_support::TempDir dir;
  clock::ManualClock clock;
  clock::ScopedClock scoped;
  std::filesystem::path db;
  DashboardSource source;
};

TEST_F(DashboardTest, PageShowsTheLedgerInItsSections) {
  fill();
  const DashboardPage page = render_dashboard(source);
  ASSERT_FALSE(page.error) << page.error->message;
  const std::string& html = page.html;
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the page begins with this text. The same idiom checks prefixes in other tests here.
  EXPECT_EQ(html.rfind("<!doctype html>\n<html lang=\"zh-CN\">", 0), 0u);
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(html.find("name=\"viewport\""), std::string::npos);
  // The fixture's scan interval of 15 minutes gives 15 x 60 = 900 seconds.
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"900\">"), std::string::npos);
  EXPECT_NE(html.find("<style>"), std::string::npos);
  // The pattern takes in the closing quote and the next attribute, so it finds an element that
  // carries the class and not a mere mention of the name, for instance in the inline style.
  EXPECT_EQ(html.find("error-banner\" role"), std::string::npos);
  for (const char* id : kSections) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(section(html, id).empty());
  }

  const std::string results = section(html, "results");
  // Only the open paper order counts: 20 shares x 0.5 = 10 USD. The settled order and the shadow
  // order must not add to it.
  EXPECT_NE(results.find("<b>1</b><small>$10.00 在险"), std::string::npos) << results;
  EXPECT_NE(results.find("<b class=\"pos\">+5.00</b>"), std::string::npos);  // gross
  EXPECT_NE(results.find("<time>2026-07-18</time>"), std::string::npos);     // daily chart
  EXPECT_NE(results.find("<strong class=\"pos\">+4.75</strong>"), std::string::npos);  // net

  const std::string positions = section(html, "positions");
  EXPECT_NE(positions.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // This looks through the whole page, not just the positions table, because the label could be
  // printed elsewhere too. It also means the page cannot use a plain script tag of its own without
  // breaking this check.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // NO exits at 1 - 0.40: 20 x 0.60 - 10 = +2.00.
  EXPECT_NE(positions.find("<td class=\"num\">0.600</td><td class=\"num pos\">+2.00</td>"),
            std::string::npos)
      << positions;

  EXPECT_NE(section(html, "funnel").find("本轮新增 2 单。"), std::string::npos);
  const std::string strategies = section(html, "strategies");
  EXPECT_NE(strategies.find("id=\"strategy-c3\""), std::string::npos);
  EXPECT_NE(strategies.find("<span class=\"exp-code\">C4</span>"), std::string::npos);
  EXPECT_NE(strategies.find("<div class=\"verdict research\">"), std::string::npos);
  // The shadow_c order opened now: one open, 10 USD at risk, one opened in 24 hours.
  EXPECT_NE(strategies.find("<b>1</b><span>当前持仓</span></div><div><b>$10.00"),
            std::string::npos);
  EXPECT_NE(section(html, "activity").find("<b>1</b><span>C3 开仓</span>"), std::string::npos);
  EXPECT_NE(section(html, "maker").find("<b>0</b><span>挂单中</span>"), std::string::npos);

  // A source whose last failure came after its last success is failing, with the reason as
  // text; one that never failed shows a dash for it.
  const std::string sources = section(html, "sources");
  EXPECT_NE(sources.find("<h2>数据源状态</h2>"), std::string::npos);
  // The datetime attribute keeps the recorded stamp with its fraction, while the visible text is
  // cut to whole seconds: 11:45:00.5 is shown as 11:45:00. The failure at 11:45 is later than the
  // success at 11:00, hence the failing state.
  EXPECT_NE(sources.find("<tr data-source=\"forecast\"><td class=\"\">集合预报 "
                         "<code>forecast</code></td><td class=\"neg\">失败中</td><td class=\"\">"
                         "<time datetime=\"2026-07-20T11:00:00+00:00\">2026-07-20 11:00:00 "
                         "UTC</time></td><td class=\"\"><time "
                         "datetime=\"2026-07-20T11:45:00.5+00:00\">2026-07-20 11:45:00 "
                         "UTC</time></td><td class=\"reason\">forecast for KLGA: " +
                         forecast_file() + ": &lt;b&gt;gone&lt;/b&gt;</td></tr>"),
            std::string::npos)
      << sources;
  EXPECT_NE(sources.find("<tr data-source=\"listing\"><td class=\"\">事件列表 "
                         "<code>listing</code></td><td class=\"pos\">正常</td>"),
            std::string::npos)
      << sources;
  EXPECT_NE(sources.find("<td class=\"\">—</td><td class=\"reason\">—</td></tr>"),
            std::string::npos)
      << sources;
  // The listing was recorded first, yet the forecast row comes first, so the order of the rows is
  // not the order of recording. Both rows were found above, so neither position can be the
  // not-found value.
  EXPECT_LT(sources.find("data-source=\"forecast\""), sources.find("data-source=\"listing\""));
}

// A ledger that no job of a version keeping source health has opened shows the section
// waiting for its first record, not an error.
TEST_F(DashboardTest, ALedgerWithoutSourceHealthShowsItsSectionEmpty) {
  fill();
  // The temporary connection ends with this statement, so the table is gone before the page opens
  // the file.
  RawDb(db.string()).exec("DROP TABLE source_health");
  const DashboardPage page = render_dashboard(source);
  EXPECT_FALSE(page.error) << page.error->message;
  EXPECT_NE(section(page.html, "sources").find("还没有数据源记录"), std::string::npos);
}

// Two kinds of failure are covered. When the file cannot be read as a ledger, no section has data;
// when a single table is missing, only the section that needs it shows a banner and the others
// keep their numbers. In both kinds the page is still complete and the error is also returned to
// the caller.
TEST_F(DashboardTest, LedgerErrorsBecomeBannersInsteadOfData) {
  struct Case {
    const char* name;
    // Called inside the loop, not while the table is built, because the last case fills the
    // fixture's own ledger, which must not exist for the cases before it.
    std::function<std::filesystem::path(DashboardTest&)> prepare;
    const char* message;  // in the banner
    const char* section;  // holds the banner
    bool others_have_data;
  };
  // The missing path has markup in its folder name, so one case checks both that the path is
  // escaped in the banner and that opening creates no folder.
  const Case cases[] = {
      {"missing file", [](DashboardTest& t) { return t.dir.path() / "<b>none</b>" / "x.db"; },
       "cannot open the ledger", "results", false},
      {"not a database",
       [](DashboardTest& t) { return t.dir.write("junk.db", std::string(4096, 'x')); },
       "file is not a database", "results", false},
      {"missing table",
       [](DashboardTest& t) {
         t.fill();
         RawDb(t.db.string()).exec("DROP TABLE paper_cycles");
         return t.db;
       },
       "no such table: paper_cycles", "funnel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source.db_path = c.prepare(*this).string();
    const DashboardPage page = render_dashboard(source);
    // The error is set even when only one section failed, so a caller can tell a partly broken
    // page from a good one without searching the markup.
    ASSERT_TRUE(page.error);
    EXPECT_NE(page.error->message.find(c.message), std::string::npos) << page.error->message;
    EXPECT_NE(page.html.find("class=\"error-banner\""), std::string::npos);
    EXPECT_NE(page.html.find(c.message), std::string::npos);
    EXPECT_EQ(page.html.find("<b>none</b>"), std::string::npos);  // the path is escaped
    for (const char* id : kSections) EXPECT_FALSE(section(page.html, id).empty()) << id;
    // The settled order's gross result stands for data in general: it must appear exactly in the
    // case where the rest of the ledger is still readable.
    EXPECT_EQ(section(page.html, "results").find("+5.00") != std::string::npos, c.others_have_data);
    if (c.others_have_data) {
      EXPECT_NE(section(page.html, c.section).find("error-banner"), std::string::npos);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "<b>none</b>"));  // nothing was created
}

TEST_F(DashboardTest, ReadOnlyLedgerNeverWrites) {
  fill();
  // Taken before the read-only ledger is opened, so the comparison below covers the opening, the
  // refused insert and the drawing of a page.
  const std::string before = slurp(db);
  auto ledger = must(store::Store::open_read_only(db.string()));
  // The refusal comes back as an error value carrying SQLite's own code, so the ledger remains
  // usable and the page is drawn from it right afterwards.
  const auto refused = ledger.insert_order(StoreTest::order("ev-9", "m-9", edge::Side::Yes));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlite_code, SQLITE_READONLY) << refused.error().message;
  EXPECT_FALSE(dashboard_page(ledger, source).error);
  EXPECT_EQ(slurp(db), before);
  // The two are the orders from fill(); the refused one would have made three.
  EXPECT_EQ(RawDb(db.string()).integer("SELECT COUNT(*) FROM paper_orders"), 2);

  const auto missing = store::Store::open_read_only((dir.path() / "missing.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sqlite_code, SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
}

TEST(RefreshSeconds, ScanIntervalWithAFloor) {
  config::Config config;
  // The result is minutes x 60 but at least 60: 15 gives 900, while 0 and 1 both give 60. Without
  // the floor, an interval of 0 would make the browser reload without pause.
  for (const auto& [minutes, seconds] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 60}, {1, 60}, {15, 900}}) {
    config.scan_interval_min = minutes;
    EXPECT_EQ(refresh_seconds(config), seconds) << minutes;
  }
}

TEST(ServeSettings, DefaultsAndRefusals) {
  const auto defaults = parse_driver_settings("", "/etc/korrin.toml");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->serve_host, "127.0.0.1");
  EXPECT_EQ(defaults->serve_port, 8080);
  // Port 0 is a valid setting, not an absent one: it asks the system to choose a free port.
  const auto set =
      parse_driver_settings("[driver]\nserve_host = \"0.0.0.0\"\nserve_port = 0\n", "k.toml");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->serve_host, "0.0.0.0");
  EXPECT_EQ(set->serve_port, 0);
  // These cover the first value past the top of the port range, a negative port, a wrong type for
  // each key and an empty host. The shared prefix checked below shows that the message names the
  // offending key.
  for (const char* toml : {"[driver]\nserve_port = 65536", "[driver]\nserve_port = -1",
                           "[driver]\nserve_port = \"80\"", "[driver]\nserve_host = 1",
                           "[driver]\nserve_host = \"\""}) {
    SCOPED_TRACE(toml);
    const auto refused = parse_driver_settings(toml, "k.toml");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("driver.serve_"), std::string::npos);
  }
}

// ---- korrin serve, in process ----

TEST_F(DashboardTest, ServesThePageHealthAndNothingElse) {
  fill();
  const std::string before = slurp(db);
  DashboardServer server(source);
  // With port 0 the system picks a free port and bind returns the one chosen, so the test depends
  // on no fixed port being free.
  const auto port = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message;
  ASSERT_GT(*port, 0);
  // run() keeps its thread until stop() is called, so it gets one of its own while the test acts
  // as the client.
  std::thread loop([&] { server.run(); });
  httplib::Client client("127.0.0.1", *port);

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<section id=\"positions\""), std::string::npos);
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  auto css = client.Get("/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  // Routes match whole paths: neither a usual alias of the front page nor a path below a known one
  // is answered.
  for (const char* path : {"/nope", "/index.html", "/healthz/x"}) {
    auto missing = client.Get(path);
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
  }
  // The order matters: stop() makes run() return, and the join waits for that before the server
  // object goes out of scope.
  server.stop();
  loop.join();
  EXPECT_EQ(slurp(db), before);
}

TEST_F(DashboardTest, HealthIsUnavailableWithoutALedger) {
  {
    // The scope closes this connection before the server reads the file. The result is a
    // well-formed SQLite database that simply is not a ledger.
    RawDb foreign((dir.path() / "foreign.db").string());
    foreign.exec("CREATE TABLE notes (text TEXT)");
  }
  // SQLite accepts a file of zero bytes as a database without tables, so this one opens and fails
  // only at the first query, unlike the missing file.
  std::ofstream(dir.path() / "empty.db").flush();
  struct Case {
    const char* file;
    // Compared as a prefix of the body. The missing file's case stops before SQLite's own wording;
    // the other two end in a newline, which pins their whole first line.
    std::string reason;
  };
  const Case cases[] = {
      {"missing.db", "ledger unavailable: "},
      {"empty.db", "ledger unavailable: no such table: forecast_batches\n"},
      {"foreign.db", "ledger unavailable: no such table: forecast_batches\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    source.db_path = (dir.path() / c.file).string();
    DashboardServer server(source);
    const auto port = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(port);
    std::thread loop([&] { server.run(); });
    httplib::Client client("127.0.0.1", *port);
    auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    // A program watching the server is told by the status code that the ledger is unusable, while
    // the page below still answers 200 because it carries the error as text for a person.
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(health->body.substr(0, c.reason.size()), c.reason);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("error-banner"), std::string::npos);
    server.stop();
    loop.join();
  }
}

// A client on another machine sees the ledger by its file name only, also in errors.
TEST_F(DashboardTest, RemoteViewersSeeNoFileSystemPaths) {
  fill();
  const std::string name = db.filename().string();
  const DashboardPage local = render_dashboard(source);
  const DashboardPage remote = render_dashboard(source, Viewer::Remote);
  // Without a viewer argument the page is drawn for this machine, and the full path is shown.
  EXPECT_NE(local.html.find("<code>" + db.string() + "</code>"), std::string::npos);
  EXPECT_NE(remote.html.find("<code>" + name + "</code>"), std::string::npos);
  // Searching for the folder's full path covers the whole page, including the forecast failure
  // whose recorded reason contains it.
  EXPECT_EQ(remote.html.find(dir.path().string()), std::string::npos);
  // A source's failure names the files it read by their folder's name.
  EXPECT_NE(remote.html.find("forecast for KLGA: " + dir.path().filename().string() +
                             "/forecasts/KLGA.json: &lt;b&gt;gone"),
            std::string::npos);

  source.db_path = (dir.path() / "missing.db").string();
  const DashboardPage failed = render_dashboard(source, Viewer::Remote);
  ASSERT_TRUE(failed.error);
  // The returned error is shortened as well as the markup, so passing it on does not bring the
  // path back.
  EXPECT_EQ(failed.error->message.rfind("cannot open the ledger missing.db: ", 0), 0u)
      << failed.error->message;
  EXPECT_EQ(failed.html.find(dir.path().string()), std::string::npos);
  EXPECT_NE(render_dashboard(source).html.find(source.db_path), std::string::npos);
}

// The verification section: the ledger's settled events scored, the report kept until a
// settlement is written, and a station table that cannot be read emptying only this section.
TEST_F(DashboardTest, VerificationFollowsTheSettlementsAndItsStationTable) {
  fill();
  // The report needs the station's city and time zone to match the forecast with the event. This
  // table knows only the one station the test uses.
  source.stations = std::make_shared<const Stations>(
      must(Stations::parse("[[station]]\ncode='KLGA'\ncity='New York City'\nlatitude=40\n"
                           "longitude=-73\ntimezone='America/New_York'\n",
                           "stations")));
  {
    // Scanned the day before, New York's date.
    clock.set(*store::parse_timestamp("2026-07-17T16:00:00Z"));
    // The store is opened and written while the clock reads 16:00 UTC, which is noon on July 17 in
    // New York (UTC-4 in summer), one day ahead of the target date.
    auto ledger = must(store::Store::open(db.string()));
    const auto batch = must(ledger.insert_forecast_batch(
        "KLGA", "2026-07-18", gamma::ExtremeKind::Highest, {{"gfs_seamless", {30.0, 31.0}}}));
    // Two buckets of one event with probabilities 0.4 + 0.6 = 1, each quoted 0.05 either side, so
    // the second is 0.55 / 0.65. Both point at the same forecast batch.
    for (const auto& [label, p] : {std::pair{"85°F or below", 0.4}, {"86-87°F", 0.6}}) {
      auto s = StoreTest::snapshot("nyc", label, std::nullopt, std::nullopt);
      s.target_date = "2026-07-18";
      s.model_prob = p;
      s.best_bid = p - 0.05;
      s.best_ask = p + 0.05;
      s.forecast_batch_id = batch;
      must(ledger.insert_snapshot(s));
    }
    // Put back before any page is drawn, so the rest of the test runs at the usual time.
    clock.set(kNow);
  }
  // Returns 40 characters from the marker on, enough for the marker and its value (34 characters
  // for a single digit) and short enough to read in a failure message. It gives "none" when the
  // section has no such marker.
  const auto cases = [](const std::string& html) {
    const std::string v = section(html, "verification");
    const auto at = v.find("data-verify=\"cases\"");
    return at == std::string::npos ? std::string("none") : v.substr(at, 40);
  };
  const DashboardPage before = render_dashboard(source);
  ASSERT_FALSE(before.error) << before.error->message;
  EXPECT_NE(section(before.html, "verification").find("还没有可检验的预报"), std::string::npos);

  // This connection stays open while another one writes the settlement below, so a new report
  // shows that the change is noticed from outside and not only after reopening.
  auto ledger = must(store::Store::open_read_only(db.string()));
  const auto kept = must(source.verification->report(ledger, *source.stations, source.config, 30));
  // Nothing was written between the two calls, so the second must return the report already kept.
  EXPECT_EQ(must(source.verification->report(ledger, *source.stations, source.config, 30)), kept);
  {
    auto writer = must(store::Store::open(db.string()));
    must(writer.insert_settlement(
        {"nyc", "New York City", gamma::ExtremeKind::Highest, "2026-07-18", "86-87°F"}));
  }
  const auto fresh = must(source.verification->report(ledger, *source.stations, source.config, 30));
  EXPECT_NE(fresh, kept);
  // The event counts once although two of its buckets were recorded.
  EXPECT_EQ(fresh->cases, 1u);
  const DashboardPage after = render_dashboard(source);
  EXPECT_EQ(cases(after.html).rfind("data-verify=\"cases\" data-value=\"1\"", 0), 0u)
      << cases(after.html);

  // The parsed table is still in place, so this shows that a recorded station error takes
  // precedence over it.
  source.stations_error = Error::io("cannot read /secret/stations.toml");
  const DashboardPage local = render_dashboard(source);
  // The error belongs to the station table, not to the ledger, so it is shown in its section and
  // does not mark the whole page as failed.
  EXPECT_FALSE(local.error);
  EXPECT_NE(section(local.html, "verification").find("/secret/stations.toml"), std::string::npos);
  const DashboardPage remote = render_dashboard(source, Viewer::Remote);
  // A remote viewer gets a general sentence instead of the reason, since the reason contains a
  // path other than the ledger's.
  EXPECT_EQ(remote.html.find("/secret"), std::string::npos);
  EXPECT_NE(section(remote.html, "verification").find("the station table cannot be read"),
            std::string::npos);
}

TEST(WithoutPaths, ReplacesEveryFormOfTheLedgerPath) {
  // A relative ledger path may appear in a message in its resolved form, so the expected text is
  // built from the current folder and not written out.
  const auto absolute = std::filesystem::current_path() / "data" / "ledger.db";
  struct Case {
    const char* name;
    std::string text;
    std::string db_path;
    std::string want;
  };
  // The path is reduced to its file name wherever it occurs, and the text around it is kept: "at
  // data/ledger.db." becomes "at ledger.db." with its full stop. A message without the path comes
  // back unchanged.
  const Case cases[] = {
      {"as given", "cannot open /srv/k/ledger.db: no", "/srv/k/ledger.db",
       "cannot open ledger.db: no"},
      {"twice", "/x/a.db and /x/a.db", "/x/a.db", "a.db and a.db"},
      {"relative, shown absolute", "at " + absolute.string(), "data/ledger.db", "at ledger.db"},
      {"relative, as given", "at data/ledger.db.", "data/ledger.db", "at ledger.db."},
      {"absent", "no such table: x", "/srv/ledger.db", "no such table: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_paths(c.text, c.db_path), c.want);
  }
}

TEST(IsLoopback, OnlyThisMachinesOwnAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"localhost", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"", false},
      {"10.0.0.1", false},
      {"::", false},
      {"127.example.com", false},
      {"::ffff:10.0.0.1", false},
      {"1270.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback(c.address), c.loopback);
  }
}

TEST_F(DashboardTest, BindingBeyondLoopbackIsWarnedAbout) {
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    // Created before the server so that it sees what bind() logs, and anew for each host so that
    // events of one pass cannot count in the next.
    log::CapturingSink sink;
    DashboardServer server(source);
    ASSERT_TRUE(server.bind(host, 0));
    const auto events = sink.events();
    const bool warned = std::any_of(events.begin(), events.end(), [](const log::Event& e) {
      return e.level == log::Level::Warn && e.message.find("other machines") != std::string::npos;
    });
    EXPECT_EQ(warned, std::string(host) != "127.0.0.1");
  }
}

// ---- The program ----

// A running korrin with its standard output and error on pipes.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    // In each pair, index 0 is the reading end kept by the test and index 1 the writing end given
    // to the child.
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
      std::vector<char*> argv;
      // The argument array holds bare pointers, so this string needs a name that lives until
      // execv; pointing into a temporary would leave the first entry dangling.
      const std::string binary = test_support::korrin_binary().string();
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the list by this null. If it returns at all it has failed, and the
      // child leaves at once with 127 instead of running on as a second copy of the tests.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its copies of the writing ends by now. If it kept them, reading to the
    // end would never finish, even after the child had exited.
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // Stops a child that a test left early without waiting for. The check on pid_ matters after a
    // failed fork: kill with -1 would signal every process the user may signal.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // One line of standard output (without its newline); empty at the end.
  std::string line() {
    // Read one byte at a time so that nothing after the newline is consumed; what follows stays in
    // the pipe for out().
    std::string text;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // Reads until every writing end is closed, so it blocks while the child still runs. What it
  // returns is used up, and a second call on the same pipe gives an empty string.
  std::string rest_of(int fd) {
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
  std::string out() { return rest_of(out_); }
  std::string err() { return rest_of(err_); }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit code, or -1 when the program did not exit normally or within 20 seconds
  // (it is then killed).
  int wait() {
    int status = 0;
    // waitpid returns 0 while the child is still running, so this polls up to 2000 times, 10 ms
    // apart, which makes the 20 seconds. The last pass kills the child and collects it; a death by
    // signal is not a normal exit and yields -1.
    for (int i = 0; i < 2000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 1999) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    // Keeps the destructor from signalling a process id that has already been collected and that
    // the system may have given to another process.
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
};

class ProgramTest : public DashboardTest {
 protected:
  ProgramTest() {
    // The configuration is a copy of the example in the source tree, so these tests also show that
    // the program accepts that file. The ledger is named on the command line in each run.
    std::string toml = slurp(test_support::source_dir() / "examples" / "korrin.toml");
    config = dir.write("korrin.toml", toml).string();
  }
  std::string config;
};

TEST_F(ProgramTest, ServeAnnouncesItsPortAndStopsOnSignals) {
  fill();
  const std::string before = slurp(db);
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Program serve({"--config", config, "serve", "--db", db.string(), "--port", "0"});
    // Waits until the program has announced itself, so the requests below need no delay or retry.
    // It is also the only way to learn which port was chosen.
    const std::string line = serve.line();
    const std::string prefix = "korrin: serving http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << serve.err();
    ASSERT_EQ(line.back(), '/') << line;
    const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
    const int port = std::stoi(digits);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("本轮新增 2 单。"), std::string::npos);

    // A second server on the same port cannot bind.
    Program clash(
        {"--config", config, "serve", "--db", db.string(), "--port", std::to_string(port)});
    EXPECT_EQ(clash.wait(), 1);
    EXPECT_NE(clash.err().find("cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);

    serve.signal(sig);
    // An exit code of 0 means the program handled the signal and ended by itself; had the signal
    // killed it, wait() would return -1.
    EXPECT_EQ(serve.wait(), 0);
    EXPECT_EQ(serve.out(), "");  // the announcement is the only line
  }
  EXPECT_EQ(slurp(db), before);
}

// ---- korrin dashboard ----

TEST_F(ProgramTest, DashboardWritesThePageWhole) {
  fill();
  const auto out = dir.path() / "site" / "dashboard.html";
  std::filesystem::create_directories(out.parent_path());
  {
    std::ofstream old(out);
    // An existing page has to be replaced, not appended to or refused.
    old << "old page";
  }
  Program run({"--config", config, "dashboard", "--out", out.string(), "--db", db.string()});
  EXPECT_EQ(run.wait(), 0) << run.err();
  const std::string html = slurp(out);
  EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(html.find("本轮新增 2 单。"), std::string::npos);
  // Nothing but the page is left beside it.
  std::vector<std::string> names;
  // Listing the folder would reveal a temporary file that was written beside the page and not
  // moved or removed.
  for (const auto& entry : std::filesystem::directory_iterator(out.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"dashboard.html"});
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // The page must be readable by other users, such as the account of a web server. A file made
  // private while being written would keep that mode after a rename.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ProgramTest, DashboardFailuresNameTheFile) {
  fill();
  // A parent that is a regular file cannot hold the page, whoever runs the test.
  const auto blocked = dir.write("plain", "x") / "dashboard.html";
  Program unwritable(
      {"--config", config, "dashboard", "--out", blocked.string(), "--db", db.string()});
  EXPECT_EQ(unwritable.wait(), 1);
  EXPECT_NE(unwritable.err().find("cannot write the dashboard " + blocked.string()),
            std::string::npos);

  // An unreadable ledger still gives a page, with the error on it, and exit code 1.
  const auto out = dir.path() / "error.html";
  Program junk({"--config", config, "dashboard", "--out", out.string(), "--db",
                dir.write("junk.db", std::string(4096, 'x')).string()});
  EXPECT_EQ(junk.wait(), 1);
  EXPECT_NE(junk.err().find("shows a ledger error"), std::string::npos);
  EXPECT_NE(slurp(out).find("error-banner"), std::string::npos);

  // A missing one gives no page, and no ledger is made.
  const auto none = dir.path() / "none.html";
  const auto absent = dir.path() / "missing.db";
  // Unlike the junk file above, an absent ledger stops the command before any page is written, so
  // a mistyped path cannot replace a good page with an error.
  Program missing(
      {"--config", config, "dashboard", "--out", none.string(), "--db", absent.string()});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.err().rfind("korrin: dashboard: no ledger at " + absent.string() + ": ", 0), 0u)
      << missing.err();
  EXPECT_FALSE(std::filesystem::exists(none));
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST(WriteFileAtomically, ReplacesOrLeavesNothing) {
  test_support::TempDir dir;
  const auto path = dir.path() / "page.html";
  ASSERT_TRUE(write_file_atomically(path, "one"));
  // The second write goes over an existing file and must succeed as the first did.
  ASSERT_TRUE(write_file_atomically(path, "two"));
  EXPECT_EQ(slurp(path), "two");
  // Missing parent folders are not created. The error names the path the caller asked for, not
  // that of any intermediate file.
  const auto failed = write_file_atomically(dir.path() / "no" / "page.html", "x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find((dir.path() / "no" / "page.html").string()),
            std::string::npos);
  // The one entry is page.html: neither the two successful writes nor the failed one left anything
  // else in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace korrin::driver
