// The venue's HTTP services as they are, against a local stand-in: requests that retry and
// wait as they should, the paged listing, book snapshots, fee schedules, settlement of events
// that left the listing, and a scan that fails whole when a page fails.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "jobs/scan.h"
#include "jobs/settle.h"
#include "korrin/clock.h"
#include "korrin/config.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/store.h"
#include "record/recorder.h"
#include "record/recording_sources.h"
#include "record/replay_sources.h"
#include "sources/books.h"
#include "sources/fetch.h"
#include "sources/listing.h"
#include "sources/live_sources.h"
#include "sources/settings.h"
#include "support/config_text.h"
#include "support/mock_venue.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/recorded_sources.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::Fault;
using test_support::MockVenue;

// Waits asked for, recorded instead of slept; safe across threads.
struct SleepLog {
  // The sleeper can run on several request threads at once, so each push takes the lock. The tests
  // read waits without it, which holds only once the fetch has returned or the threads are joined.
  std::mutex mutex;
  // Kept in the order the calls took the lock. With one thread that is the order of the retries;
  // with several it is arbitrary.
  std::vector<milliseconds> waits;

  // The returned function captures this log by address, so the log must outlive every FetchOptions
  // that carries the function. It returns at once, which lets a test ask for waits of seconds or
  // minutes without taking that long.
  Sleeper sleeper() {
    return [this](milliseconds d) {
      const std::lock_guard lock(mutex);
      waits.push_back(d);
    };
  }
};

// Bounds small enough to check by hand: backoff starts at 100 ms and is capped at 1000 ms, and a
// Retry-After counts for at most 5 s. retries counts the attempts after the first, so the default
// of 2 allows three requests. The log must outlive the options, whose sleep function points into
// it.
FetchOptions quick(SleepLog& log, int retries = 2) {
  FetchOptions options;
  options.retries = retries;
  options.backoff = milliseconds(100);
  options.backoff_max = milliseconds(1000);
  options.retry_after_max = seconds(5);
  options.sleep = log.sleeper();
  return options;
}

using test_support::event;
using test_support::market;

// Ids run from e1 to en, so with pages of 3 the second page starts at e4. The paging tests rely on
// this numbering.
std::vector<json> events(int n) {
  std::vector<json> out;
  for (int i = 1; i <= n; ++i) out.push_back(event("e" + std::to_string(i)));
  return out;
}

// The text is parsed afresh on each call, so a test may alter the object it gets. There is no
// error path: .value() takes for granted that the fixture parses.
json read_fixture(const std::string& name) {
  return parse_json(test_support::slurp(test_support::source_dir() / "tests/fixtures" / name), name)
      .value();
}

// Every required key of the configuration, then the start of its [driver] table.
const std::string kConfigHead = test_support::config_head(15) + "http_retries = 0\n";

// ---- Requests ----

TEST(HttpClient, RetriesTimeoutsFailuresAnd429WithinTheirBounds) {
  // The queued faults answer first, one per request, and after them the served body does. A case
  // that succeeds therefore makes one request more than it has faults.
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    // Attempts allowed after the first one; 0 means a single request.
    int retries;
    bool ok;
    std::size_t requests;
    // Compared exactly and in order, so an extra, missing or misplaced wait fails the case.
    std::vector<milliseconds> waits;
  };
  // With three faults and three retries the waits double, 100, 200, 400 ms, and the fourth request
  // gets the body. A Retry-After of 3 gives 3000 ms, above the backoff cap of 1000 ms, since it
  // has its own bound; 600 is cut to that bound, 5000 ms. A 400 is not asked again although two
  // retries are left.
  const Case cases[] = {
      {"5xx then success", {{503, {}}}, 2, true, 2, {milliseconds(100)}},
      {"backoff doubles",
       {{502, {}}, {500, {}}, {504, {}}},
       3,
       true,
       4,
       {milliseconds(100), milliseconds(200), milliseconds(400)}},
      {"429 waits its Retry-After", {{429, "3"}}, 2, true, 2, {milliseconds(3000)}},
      {"Retry-After is capped", {{429, "600"}}, 2, true, 2, {milliseconds(5000)}},
      {"429 without Retry-After backs off", {{429, {}}}, 2, true, 2, {milliseconds(100)}},
      {"retries run out",
       {{500, {}}, {500, {}}, {500, {}}},
       2,
       false,
       3,
       {milliseconds(100), milliseconds(200)}},
      {"no retries", {{503, {}}}, 0, false, 1, {}},
      {"4xx is final", {{400, {}}}, 2, false, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new venue for each case, so request counts start at zero and no fault is left over from
    // the case before.
    MockVenue venue;
    venue.serve("/x", R"({"ok": true})");
    venue.queue_faults("/x", c.faults);
    SleepLog log;
    const auto body = fetch(venue.base() + "/x", quick(log, c.retries));
    EXPECT_EQ(body.has_value(), c.ok) << (body ? "" : body.error().message);
    EXPECT_EQ(venue.requests("/x").size(), c.requests);
    EXPECT_EQ(log.waits, c.waits);
    // The attempt count is expected in the message only when there was more than one request. Of
    // the cases, just "retries run out" gets here, and its last fault is a 500, which is why the
    // status below can be a constant.
    if (!c.ok && c.requests > 1) {
      EXPECT_NE(body.error().message.find("after " + std::to_string(c.requests) + " attempts"),
                std::string::npos)
          << body.error().message;
      EXPECT_EQ(body.error().http_status, 500);
    }
  }
}

// Calls decode_body directly, with no server, so each coding and each kind of damage can be tried
// by itself. The last argument, 65536, limits the decoded size, not the size received.
TEST(HttpClient, DecodesGzipAndDeflateAndRefusesBodiesThatDoNotDecode) {
  const std::string text = R"({"hourly": {"time": ["2026-07-18T06:00"]}})";
  const std::string gz = test_support::gzipped(text);
  // One byte in the middle is changed and the length kept, so the failure has to be reported as
  // undecodable and not as truncated.
  std::string corrupt = gz;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  // One MiB of equal bytes compresses to far less than 65536 bytes, so only a check made on the
  // decoded size can refuse it.
  const std::string zeros(1u << 20, '\0');
  struct Case {
    const char* name;
    const char* encoding;
    std::string body;
    // No value means the body must be refused, and error then holds a part of the expected
    // message.
    std::optional<std::string> want;
    const char* error = "";
  };
  // Content-Encoding lists codings in the order they were applied, so "deflate, gzip" is undone
  // gzip first. A gzip stream ends in 8 bytes of checksum and length: the body cut by 6 has all
  // its data and must still count as truncated. Gzip members set one after the other decode to
  // their joined texts, here the JSON followed by "[]". The coding's name is matched without
  // regard to case or surrounding spaces.
  const Case cases[] = {
      {"gzip", "gzip", gz, text},
      {"x-gzip in capitals", "X-GZIP", gz, text},
      {"deflate wrapped in zlib", "deflate", test_support::deflated(text, true), text},
      {"raw deflate", "deflate", test_support::deflated(text, false), text},
      {"no coding", "", text, text},
      {"identity", " identity ", text, text},
      {"two gzip members", "gzip", gz + test_support::gzipped("[]"), text + "[]"},
      {"codings undone last first", "deflate, gzip",
       test_support::gzipped(test_support::deflated(text, true)), text},
      {"nothing to decode", "gzip", "", ""},
      {"cut short", "gzip", gz.substr(0, gz.size() - 6), std::nullopt, "truncated body"},
      {"cut in its header", "gzip", gz.substr(0, 5), std::nullopt, "truncated body"},
      {"garbled", "gzip", corrupt, std::nullopt, "undecodable body"},
      {"not gzip at all", "gzip", text, std::nullopt, "undecodable body: not a gzip stream"},
      {"bytes after a deflate stream", "deflate", test_support::deflated(text, true) + "x",
       std::nullopt, "undecodable body"},
      {"a coding not asked for", "br", text, std::nullopt,
       "undecodable body: Content-Encoding \"br\" was not asked for"},
      {"a bomb", "gzip", test_support::gzipped(zeros), std::nullopt,
       "body larger than 65536 bytes once decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_body(c.encoding, c.body, 65536);
    if (c.want) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(*decoded, *c.want);
      continue;
    }
    ASSERT_FALSE(decoded);
    // The same kind an unreachable service gives, so callers can treat a damaged body as an
    // outage.
    EXPECT_EQ(decoded.error().kind, ErrorKind::Unavailable);
    EXPECT_NE(decoded.error().message.find(c.error), std::string::npos) << decoded.error().message;
  }
}

// A gzip body cut short with the right Content-Length: libcurl takes it as whole, so korrin
// decodes it itself and asks again, as after a timeout.
TEST(HttpClient, ABodyCutShortIsRetriedAsATimeoutIs) {
  const std::string text = R"({"ok": true})";
  const std::string gz = test_support::gzipped(text);
  // Four of the eight closing bytes are missing. The status is 200 and all the compressed data is
  // there, so only the incomplete end of the stream shows that something was lost.
  const Fault cut{200, {}, gz.substr(0, gz.size() - 4), "gzip"};
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    // Set for each case because the oversized body needs a low limit, 65536, while the others run
    // under 1 MiB.
    std::size_t max_bytes;
    bool ok;
    std::size_t requests;
    const char* error;
  };
  // Damage is retried and size is not. "not gzip at all" uses all three attempts and reports the
  // last failure, the truncation, not the first. The oversized body stops after one request
  // although two retries are left, as another download would be just as large.
  const Case cases[] = {
      {"cut once, whole on the retry", {cut}, 1u << 20, true, 2, ""},
      {"cut every time", {cut, cut, cut}, 1u << 20, false, 3, "truncated body"},
      {"not gzip at all",
       {{200, {}, text, "gzip"}, cut, cut},
       1u << 20,
       false,
       3,
       "truncated body"},
      {"a bomb is refused at once",
       {{200, {}, test_support::gzipped(std::string(1u << 20, ' ')), "gzip"}},
       1u << 16,
       false,
       1,
       "larger than 65536 bytes once decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockVenue venue;
    venue.serve("/x", text);
    venue.queue_faults("/x", c.faults);
    SleepLog log;
    FetchOptions options = quick(log, 2);
    options.max_bytes = c.max_bytes;
    // Set up before the fetch, so that the events logged during its retries are there to be
    // searched afterwards.
    log::CapturingSink sink;
    const auto body = fetch(venue.base() + "/x", options);
    EXPECT_EQ(venue.requests("/x").size(), c.requests);
    // One wait comes before each retry and none after the last attempt, so three requests make two
    // waits.
    EXPECT_EQ(log.waits.size(), c.requests - 1);
    if (c.ok) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, text);
      // The message and the reason must belong to the same event; a "request retried" with some
      // other reason does not count.
      bool logged = false;
      for (const auto& event : sink.events()) {
        for (const auto& field : event.fields) {
          logged = logged || (event.message == "request retried" && field.name == "reason" &&
                              field.value.find("truncated body") != std::string::npos);
        }
      }
      EXPECT_TRUE(logged) << "the retry says why";
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::Unavailable);
    EXPECT_NE(body.error().message.find(c.error), std::string::npos) << body.error().message;
    // The error starts with the full URL, so a reader of the log can tell which service failed.
    EXPECT_TRUE(body.error().message.starts_with(venue.base() + "/x: ")) << body.error().message;
  }
}

TEST(HttpClient, RetriesAnUnreachableServiceThenFails) {
  std::string base;
  {
    // Lives only to obtain an address. At the end of this block the venue is destroyed, and
    // nothing answers at that address when fetch tries it.
    MockVenue gone;
    base = gone.base();
  }
  SleepLog log;
  const auto body = fetch(base + "/x", quick(log, 2));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::Unavailable);
  // Two waits mean three attempts: a failed connection is retried like a 5xx answer.
  EXPECT_EQ(log.waits.size(), 2u);
}

TEST(HttpClient, SendsItsNameAcceptsGzipAndPostsJson) {
  MockVenue venue;
  // Only t1 gets a book, while the request below asks for t1 and t2. The answer holds one entry,
  // so a token without a book is left out and does not make the request fail.
  venue.set_book("t1", {{"asset_id", "t1"}, {"bids", json::array()}, {"asks", json::array()}});
  SleepLog log;
  const auto body =
      http_request({venue.base() + "/books", books_request_body({"t1", "t2"})}, quick(log));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(json::parse(*body).size(), 1u);
  const auto seen = venue.requests("/books");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // Both sides are parsed before the comparison, so spacing and key order in the body do not
  // matter, but the order of the tokens does.
  EXPECT_EQ(json::parse(seen[0].body), json::parse(R"([{"token_id":"t1"},{"token_id":"t2"}])"));
  EXPECT_TRUE(seen[0].user_agent.starts_with("korrin/")) << seen[0].user_agent;
  EXPECT_NE(seen[0].accept_encoding.find("gzip"), std::string::npos) << seen[0].accept_encoding;
  // Only what korrin decodes itself is asked for.
  EXPECT_EQ(seen[0].accept_encoding.find("br"), std::string::npos) << seen[0].accept_encoding;
}

// Four threads ask one host under a 30 s interval. As the sleeper returns at once, all four claim
// their slots at nearly the same moment: 0, 30, 60 and 90 s from the first. The three recorded
// waits are therefore close to 30, 60 and 90 s.
TEST(HttpClient, PacesRequestsToOneHostAcrossThreads) {
  MockVenue venue;
  venue.serve("/x", "{}");
  SleepLog log;
  FetchOptions options = quick(log);
  options.host_interval = seconds(30);  // recorded, never slept
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(fetch(venue.base() + "/x", options)); });
  }
  // All threads must be done before log.waits is read below without its lock.
  for (auto& t : threads) t.join();
  // The first request goes at once; each other waits for its own later slot.
  ASSERT_EQ(log.waits.size(), 3u);
  // Which thread gets which slot is not fixed, so the waits are sorted before they are compared.
  std::sort(log.waits.begin(), log.waits.end());
  // The bounds sit 5 s below 30, 60 and 90 s, because a thread that starts late waits that much
  // less for its slot.
  EXPECT_GT(log.waits[0], seconds(25));
  EXPECT_GT(log.waits[1], seconds(55));
  EXPECT_GT(log.waits[2], seconds(85));
}

// ---- The paged listing ----

TEST(PagedListing, ReadsUntilAnEmptyPageAndMergesById) {
  MockVenue venue;
  venue.set_events(events(7));
  venue.set_page_cap(3);  // below the limit asked for: a short page does not end the listing
  // After the first page, e2 moves to the end with a new volume: it comes again on the last
  // page. e4 slides into the part already read, so offset paging misses it this time (the
  // next read sees it): a changing listing can repeat and skip, and only repeats can be fixed.
  venue.move_after_page(1, "e2", {{"volume", 123}});
  SleepLog log;
  // Asks for 5 events a page and allows up to 50 pages.
  ListingQuery query{venue.base(), "tag_slug=weather", 5, 50};
  const auto listing = read_paged_listing(query, quick(log));
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->repeats, 1u);
  // The empty page that ends the listing is not counted, so there are 3 pages for 4 requests.
  EXPECT_EQ(listing->pages, 3u);
  std::vector<std::string> ids;
  for (const json& e : listing->events) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3", "e5", "e6", "e7"}));
  EXPECT_EQ(listing->events[1]["volume"], 123);  // the last copy wins, in the first place
  const auto pages = venue.requests("/events");
  ASSERT_EQ(pages.size(), 4u);
  // The offset grows by the number of events received, 3, 3 and 1, and not by the limit of 5.
  // Stepping by the limit would jump from 0 to 5 and leave out events the venue never sent.
  const std::vector<std::string> offsets = {"0", "3", "6", "7"};  // the last page is empty
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].params.at("offset"), offsets[i]);
    EXPECT_EQ(pages[i].params.at("limit"), "5");
    EXPECT_EQ(pages[i].params.at("closed"), "false");
    EXPECT_EQ(pages[i].params.at("tag_slug"), "weather");
  }
}

TEST(PagedListing, AFailedPageFailsTheWholeListingNamingIt) {
  struct Case {
    const char* name;
    // Run after the events and the page cap are in place, and it breaks one page or leaves the
    // venue as it is.
    std::function<void(MockVenue&)> set_up;
    std::size_t max_pages;
    const char* message;
  };
  // Pages are counted from 1, and the offset is the number of events read before the page: with 3
  // a page, page 2 is at 3 and page 3 at 6. Seven events need three pages and then an empty one,
  // so a cap of 2 must end in an error and not in a shortened listing.
  const Case cases[] = {
      {"5xx page", [](MockVenue& v) { v.fail_page(2, 500); }, 50, "listing page 2 (offset 3)"},
      {"not JSON", [](MockVenue& v) { v.garble_page(3, "[{\"id\": "); }, 50,
       "listing page 3 (offset 6)"},
      {"not an array", [](MockVenue& v) { v.garble_page(2, R"({"data": []})"); }, 50,
       "listing page 2 (offset 3)"},
      {"page cap", [](MockVenue&) {}, 2, "did not end within 2 pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockVenue venue;
    venue.set_events(events(7));
    venue.set_page_cap(3);
    c.set_up(venue);
    SleepLog log;
    // No retries, so a single bad answer is enough to fail the page.
    const auto listing = read_paged_listing({venue.base(), "", 100, c.max_pages}, quick(log, 0));
    ASSERT_FALSE(listing);
    EXPECT_NE(listing.error().message.find(c.message), std::string::npos)
        << listing.error().message;
  }
}

// Runs the program itself as a process, so the configuration, the paging and the printed table are
// checked together.
TEST(PagedListing, EventsCommandReadsEveryPage) {
  MockVenue venue;
  std::vector<json> listed = events(5);
  // One title in five is of the other kind, so the table must show a "lowest" row. The title is
  // parsed, not just copied.
  listed[3]["title"] = "Lowest temperature in New York City on November 2?";
  venue.set_events(listed);
  venue.set_page_cap(2);
  test_support::TempDir dir;
  // The head ends inside the [driver] table, so a key appended to it belongs to that table.
  const auto config = dir.write(
      "korrin.toml", std::string(kConfigHead) + "listing_api = \"" + venue.base() + "\"\n");
  const auto run = test_support::run_korrin("--config " + config.string() + " events");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("5 listed events: 5 weather events"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| lowest |"), std::string::npos) << run.out;
  // Five events at two a page: offsets 0, 2 and 4 bring events, and offset 5 brings the empty
  // page.
  EXPECT_EQ(venue.requests("/events").size(), 4u);
}

// ---- Book snapshots ----

TEST(Books, BestLevelsByPriceWhateverTheirOrder) {
  struct Case {
    const char* name;
    json book;
    clob::TopOfBook want;
  };
  using Level = std::pair<double, double>;
  // The best bid is the highest price and the best ask the lowest, wherever they stand in the
  // list: asks of 0.99 and .53 give 0.53. Prices are matched as numbers, so "0.5" with size 1 and
  // ".50" with size 2.5 are one level of 3.5. A level of size 0 is passed over, so the best bid is
  // 0.4 and not 0.6. A missing or empty side gives no level and no error.
  const Case cases[] = {
      {"documented example, both ascending",
       read_fixture("clob/book_event.json"),
       {Level{0.50, 15}, Level{0.52, 25}}},
      {"asks descending as recorded live",
       {{"bids", {{{"price", "0.01"}, {"size", "5"}}, {{"price", "0.47"}, {"size", "43841.48"}}}},
        {"asks", {{{"price", "0.99"}, {"size", "9"}}, {{"price", ".53"}, {"size", "2"}}}}},
       {Level{0.47, 43841.48}, Level{0.53, 2}}},
      {"one price written twice adds up",
       {{"bids", {{{"price", "0.5"}, {"size", "1"}}, {{"price", ".50"}, {"size", "2.5"}}}},
        {"asks", json::array()}},
       {Level{0.5, 3.5}, std::nullopt}},
      {"size 0 is no level",
       {{"bids", {{{"price", "0.6"}, {"size", "0"}}, {{"price", "0.4"}, {"size", "3"}}}},
        {"asks", {{{"price", 0.7}, {"size", 4}}}}},
       {Level{0.4, 3}, Level{0.7, 4}}},
      {"no sides", json::object(), {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto top = book_top(c.book);
    ASSERT_TRUE(top) << top.error().message;
    EXPECT_EQ(*top, c.want);
  }

  // Each of these must refuse the whole book, not just drop the bad level. A missing side is
  // allowed, as "no sides" above shows, so the refusal comes from the side that is given. A price
  // above 1 and a negative size are refused although they are numbers.
  const json bad[] = {
      json::array(),
      {{"bids", "none"}},
      {{"bids", {"0.5"}}},
      {{"bids", {{{"price", "abc"}, {"size", "1"}}}}},
      {{"asks", {{{"price", "1.5"}, {"size", "1"}}}}},
      {{"asks", {{{"price", "0.5"}, {"size", "-1"}}}}},
      {{"asks", {{{"price", "0.5"}}}}},
  };
  for (const json& b : bad) {
    SCOPED_TRACE(b.dump());
    EXPECT_FALSE(book_top(b));
  }
}

TEST(Books, SnapshotsInBatchesAndFallsBackPerToken) {
  MockVenue venue;
  for (const char* t : {"a", "b", "c", "d"}) {
    venue.set_book(t, {{"asset_id", t},
                       {"bids", {{{"price", ".48"}, {"size", "30"}}}},
                       {"asks", {{{"price", ".52"}, {"size", "25"}}}}});
  }
  // A price that is not a number, to make this one book malformed while the answer that carries it
  // is still used.
  venue.set_book("bad", {{"asset_id", "bad"}, {"bids", {{{"price", "x"}, {"size", "1"}}}}});
  // Every answer also carries a book nobody asked for: counted, never kept.
  venue.add_unasked_book({{"asset_id", "stranger"}, {"bids", json::array()}});
  venue.queue_faults("/books", {{500, {}}});  // the first batch fails
  SleepLog log;
  // Batches of two split the six tokens into a and b, c and d, bad and none. With no retries the
  // single fault is spent on the first batch, and the other two must go on in spite of it.
  RestBookSource source(venue.base(), 2, quick(log, 0));
  const BookSnapshot snapshot = source.books({"a", "b", "c", "d", "bad", "none"});
  EXPECT_EQ(snapshot.requests, 3u);
  EXPECT_EQ(snapshot.failed_requests, 1u);
  // This is "bad". The token "none" simply has no book, and that is not counted as malformed.
  EXPECT_EQ(snapshot.malformed, 1u);
  EXPECT_EQ(snapshot.unasked, 2u);       // once in each answer that came
  EXPECT_EQ(snapshot.books.size(), 2u);  // c and d; a and b were in the failed batch
  EXPECT_TRUE(snapshot.books.contains("c"));
  for (const auto& seen : venue.requests("/books")) {
    if (seen.body.empty()) continue;  // the failed one, answered before its body was read
    EXPECT_LE(json::parse(seen.body).size(), 2u);
  }

  // The scan's view: top_of_book answers from the snapshot, nothing for the rest.
  DriverSettings settings;
  settings.books_api = venue.base();
  settings.books_batch = 10;
  LiveSources sources(settings, quick(log, 0));
  // Nothing has been prepared yet, so there is no answer, although the venue does hold a book for
  // this token. top_of_book does not fetch on its own.
  EXPECT_FALSE(sources.top_of_book("a"));
  // Must come before top_of_book. The token given twice is sent once, so the request seen below
  // holds two entries.
  sources.prepare_books({"a", "a", "zzz"});
  EXPECT_EQ(json::parse(venue.requests("/books").back().body).size(), 2u);
  const auto top = sources.top_of_book("a");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->bid, (std::pair{0.48, 30.0}));
  EXPECT_EQ(top->ask, (std::pair{0.52, 25.0}));
  // Asked for, but the venue has no book for it: the same empty result as for a token that was
  // never prepared.
  EXPECT_FALSE(sources.top_of_book("zzz"));

  EXPECT_EQ(fetch_book(venue.base(), "d", quick(log, 0)).value().ask, (std::pair{0.52, 25.0}));
  // A reachable service without this book gives NotFound, which callers can tell from Unavailable,
  // the kind for a service that fails.
  EXPECT_EQ(fetch_book(venue.base(), "none", quick(log, 0)).error().kind, ErrorKind::NotFound);
}

// ---- Fees ----

TEST(Fees, SchedulesInEitherCaseAndBaseFeesOnlyWhenZero) {
  struct Case {
    const char* name;
    json value;
    // No value means the input must be refused, with refusal as a part of the message.
    std::optional<FeeSchedule> want;
    const char* refusal = "";  // part of the error, when refused
  };
  // Missing fields have defaults: exponent 1, taker_only false, no rebate rate. A base fee is
  // taken only when it is 0, since no other base fee gives the rate of the curve. An exponent of
  // 1e300 must be refused before any conversion, because turning a double outside the range of an
  // integer type into it is undefined in C++. Messages use the snake case name even if the key
  // came in camel case, so "rebateRate" is reported as "rebate_rate".
  const Case cases[] = {
      {"snake case",
       {{"rate", 0.02}, {"exponent", 1}, {"taker_only", true}, {"rebate_rate", 0.2}},
       FeeSchedule{{0.02, 1, true}, 0.2}},
      {"camel case",
       {{"rate", 0.03}, {"takerOnly", false}, {"rebateRate", 0.25}},
       FeeSchedule{{0.03, 1, false}, 0.25}},
      {"rate alone", {{"rate", 0.05}}, FeeSchedule{{0.05, 1, false}, std::nullopt}},
      {"numbers as texts",
       {{"rate", "0.04"}, {"exponent", "1"}, {"rebateRate", "0.25"}},
       FeeSchedule{{0.04, 1, false}, 0.25}},
      {"a whole exponent written 1.0",
       {{"rate", 0.04}, {"exponent", 1.0}},
       FeeSchedule{{0.04, 1, false}, std::nullopt}},
      {"base fee 0", {{"base_fee", 0}}, FeeSchedule{{0.0, 1, false}, std::nullopt}},
      {"recorded base fee \"0\"", read_fixture("venue/nt_clob_fee_rate_response_zero.json"),
       FeeSchedule{{0.0, 1, false}, std::nullopt}},
      {"recorded market schedule", read_fixture("venue/nt_gamma_market_live.json")["feeSchedule"],
       FeeSchedule{{0.04, 1, true}, 0.25}},
      {"documented base fee", read_fixture("clob/fee_rate_response.json"), std::nullopt,
       "a base fee of 30 basis points does not give the fee curve's rate"},
      {"recorded base fee \"150\"", read_fixture("venue/nt_clob_fee_rate_response_nonzero.json"),
       std::nullopt, "a base fee of 150 basis points does not give the fee curve's rate"},
      {"base fee not a number",
       {{"base_fee", true}},
       std::nullopt,
       "fee \"base_fee\" is not a number: true"},
      {"rate not a number",
       {{"rate", "high"}},
       std::nullopt,
       "fee \"rate\" is not a number: \"high\""},
      {"rate null", {{"rate", nullptr}}, std::nullopt, "fee \"rate\" is not a number: null"},
      {"fractional exponent",
       {{"rate", 0.02}, {"exponent", "1.5"}},
       std::nullopt,
       "fee \"exponent\" is not a whole number: \"1.5\""},
      {"exponent beyond a whole number's range",
       {{"rate", 0.02}, {"exponent", 1e300}},
       std::nullopt,
       "fee \"exponent\" is not a whole number"},
      {"rebate above 1",
       {{"rate", 0.02}, {"rebateRate", "2"}},
       std::nullopt,
       "fee \"rebate_rate\" is not a number in [0, 1]"},
      {"text flag",
       {{"rate", 0.02}, {"takerOnly", "yes"}},
       std::nullopt,
       "fee \"taker_only\" is not a boolean"},
      {"no rate", {{"exponent", 1}}, std::nullopt, "fee parameters without a \"rate\""},
      {"not an object", json::array(), std::nullopt, "not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_fee_schedule(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.refusal), std::string::npos) << got.error().message;
    }
  }
}

TEST(Fees, FromTheListingUnlessAFeeSourceOverridesThem) {
  test_support::TempDir dir;
  // Carries a rate of 0.04 beside a flag that turns fees off. The flag must win, and the expected
  // fee is 0.
  json fee_free = market("m4", "63°F", json{{"rate", 0.04}});
  fee_free["feesEnabled"] = false;  // the schedule beside it charges nothing
  // The flag alone gives no rate, so this market must be refused and not taken as free.
  json enabled_without_schedule = market("m5", "64°F");
  enabled_without_schedule["feesEnabled"] = true;
  json by_id = market("m6", "65°F", json{{"rate", "0.02"}});
  by_id.erase("conditionId");
  // The key is there but null, so the market has to be found under its "id" instead.
  by_id["conditionId"] = nullptr;
  by_id["id"] = "m6";
  const json listing = json::array(
      {event("e1", "2026-11-01", false,
             {market("m1", "60-61°F", json{{"rate", 0.04}, {"takerOnly", true}}),
              market("m2", "62°F or above"), market("m3", "59°F or below", json{{"rate", "x"}}),
              fee_free, enabled_without_schedule, by_id})});
  DriverSettings settings;
  settings.listing = dir.write("listing.json", listing.dump()).string();
  LiveSources sources(settings);
  // The listing must be read first: the fees asked for below come from the schedules found in it.
  ASSERT_TRUE(sources.listing());
  gamma::BucketMarket m;
  struct Case {
    const char* market;
    std::optional<clob::FeeDetails> want;
    const char* refusal = "";
  };
  // The unreadable schedule of m3 is an error for m3 alone; the listing still loads and the
  // markets beside it keep their fees. A market with no schedule is refused too, so an unknown fee
  // is never taken as zero.
  const Case cases[] = {
      {"m1", clob::FeeDetails{0.04, 1, true}},    {"m2", std::nullopt, "no fee schedule"},
      {"m3", std::nullopt, "fee schedule of m3"}, {"m4", clob::FeeDetails{0.0, 1, false}},
      {"m5", std::nullopt, "no fee schedule"},    {"m6", clob::FeeDetails{0.02, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.market);
    m.market_id = c.market;
    const auto got = sources.fees(m);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.refusal), std::string::npos) << got.error().message;
    }
  }
  // Tells a market with fees switched off from one that has a schedule; a rate of 0 alone would
  // not show which it was.
  EXPECT_TRUE(sources.listing_fees().at("m4")->fee_free);
  EXPECT_FALSE(sources.listing_fees().at("m1")->fee_free);

  // The default stands for both markets, in place of the 0.04 of m1 and the free m4. The schedule
  // is replaced whole: the result for m1 is not taker-only any more.
  settings.fees = dir.write("fees.json", R"({"default": {"rate": 0.07}})").string();
  LiveSources overridden(settings);
  ASSERT_TRUE(overridden.listing());
  for (const char* id : {"m1", "m4"}) {
    SCOPED_TRACE(id);
    m.market_id = id;
    EXPECT_EQ(overridden.fees(m).value(), (clob::FeeDetails{0.07, 1, false}));
  }
}

TEST(Fees, RecordedListingsGiveTheirMarketsFees) {
  // Both markets of the recorded event say "feesEnabled": false and carry no schedule.
  const auto event_fees = listing_fee_schedules(read_fixture("venue/nt_gamma_event.json"));
  ASSERT_EQ(event_fees.size(), 2u);
  // Each market id maps to a schedule or an error, so every entry has to be checked before it is
  // used.
  for (const auto& [id, schedule] : event_fees) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(schedule) << schedule.error().message;
    EXPECT_TRUE(schedule->fee_free);
    EXPECT_EQ(schedule->fee, (clob::FeeDetails{0.0, 1, false}));
  }
  EXPECT_TRUE(
      event_fees.contains("0xc8f1cf5d4f26e0fd9c8fe89f2a7b3263b902cf14fde7bfccef525753bb492e47"));
  // The recorded fee-bearing market in a listing of its own.
  const json live = read_fixture("venue/nt_gamma_market_live.json");
  // The recorded market is wrapped in a one-event listing holding just an id and the markets,
  // which is enough for the fees to be found.
  const auto live_fees =
      listing_fee_schedules(json::array({{{"id", "30829"}, {"markets", json::array({live})}}}));
  const auto found = live_fees.find(live["conditionId"].get<std::string>());
  ASSERT_NE(found, live_fees.end());
  ASSERT_TRUE(found->second) << found->second.error().message;
  EXPECT_EQ(*found->second, (FeeSchedule{{0.04, 1, true}, 0.25}));
  // Markets cut to their condition id say nothing about fees.
  EXPECT_TRUE(listing_fee_schedules(read_fixture("venue/nt_http_events_list.json")).empty());
}

// ---- Settings ----

TEST(VenueSettings, DefaultsKeysAndRefusals) {
  // An empty configuration is valid and gives the defaults.
  const auto defaults = parse_driver_settings("", "k.toml").value();
  EXPECT_EQ(defaults.listing_max_pages, 50);
  EXPECT_EQ(defaults.http_min_interval_ms, 100);
  EXPECT_FALSE(defaults.books_api);

  const auto set = parse_driver_settings(R"([driver]
listing_api = "https://venue.example/"
listing_filter = "tag_slug=weather"
listing_page_size = 20
listing_max_pages = 7
books_api = "https://book.example"
books_batch = 3
http_retries = 1
http_backoff_ms = 50
http_retry_after_max_s = 9
http_min_interval_ms = 0
)",
                                         "k.toml");
  ASSERT_TRUE(set) << set.error().message;
  // The trailing slash is removed, so that adding a path such as "/events" does not double it.
  EXPECT_EQ(set->listing_api, "https://venue.example");
  EXPECT_EQ(set->listing_filter, "tag_slug=weather");
  EXPECT_EQ(set->books_batch, 3);
  // Carries the settings over with their units: backoff and interval in milliseconds, the
  // Retry-After bound in seconds.
  const FetchOptions options = fetch_options(*set);
  EXPECT_EQ(options.retries, 1);
  EXPECT_EQ(options.backoff, milliseconds(50));
  EXPECT_EQ(options.retry_after_max, seconds(9));
  EXPECT_EQ(options.host_interval, milliseconds(0));
  EXPECT_EQ(listing_page_url(listing_query(*set), 40),
            "https://venue.example/events?limit=20&offset=40&closed=false&tag_slug=weather");

  // One reason each: a listing file and a listing service together, an address without a scheme, a
  // batch size of 0, a negative page count, and a number written as text.
  const char* const refused[] = {
      "[driver]\nlisting = \"l.json\"\nlisting_api = \"https://venue.example\"",
      "[driver]\nlisting_api = \"venue.example\"",
      "[driver]\nbooks_batch = 0",
      "[driver]\nlisting_max_pages = -1",
      "[driver]\nhttp_retries = \"3\"",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_driver_settings(text, "k.toml"));
  }
}

// ---- Settlement of events that left the listing ----

class VenueSettleTest : public store::testing::StoreTest {};

TEST_F(VenueSettleTest, ClosedEventsAreLookedUpBySlug) {
  MockVenue venue;
  // The listing holds only an open event that no order refers to. The closed event is added apart
  // from it, so it can be found only by asking for its slug.
  venue.set_events({event("open1", "2026-11-05")});
  json winner = market("w", "60-61°F");
  // The prices are a JSON list inside a string, YES first. "1","0" means the bucket won, and
  // "0","1" below means it lost.
  winner["outcomePrices"] = "[\"1\",\"0\"]";
  json loser = market("l", "62°F or above");
  loser["outcomePrices"] = "[\"0\",\"1\"]";
  venue.add_closed_event(event("gone", "2026-11-01", true, json::array({winner, loser})));

  // NO on the losing bucket wins: 10 shares bought at 0.6 cost 6 and pay 1 each, a profit of 4.
  store::NewOrder o = order("nyc-gone", "l", edge::Side::No);
  o.bucket = "62°F or above";
  o.shares = 10;
  o.price = 0.6;
  o.usd = 6;
  store::testing::must(store.insert_order(o));
  // The venue knows no event with this slug. The lookup finds nothing, and that must neither
  // settle the order nor stop the other one from being settled.
  store::NewOrder missing = order("nyc-nowhere", "x", edge::Side::Yes);
  store::testing::must(store.insert_order(missing));

  config::Config config;
  DriverSettings settings;
  settings.listing_api = venue.base();
  // Observations point at the mock venue too, so no request of this test leaves the machine.
  settings.observations_url = venue.base() + "/metar?ids={station}";
  SleepLog log;
  LiveSources sources(settings, quick(log, 0));
  const Stations stations = Stations::parse(test_support::kStations, "stations.toml").value();
  openmeteo::ForecastCache cache(60);
  Context context{config, settings, stations, store, sources, cache};
  const auto report = settle_open(context);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->events_settled, 1u);
  EXPECT_EQ(report->orders_settled, 1u);
  EXPECT_NEAR(report->pnl, 4.0, 1e-9);  // NO on a losing bucket: 10 shares pay 10 for 6
  std::vector<std::string> slugs;
  for (const auto& r : venue.requests("/events")) {
    // The listing is read from the same path, so only requests with a slug are lookups.
    if (r.params.contains("slug")) slugs.push_back(r.params.at("slug"));
  }
  std::sort(slugs.begin(), slugs.end());
  // Each slug is asked for exactly once, and the one that is not found is not asked for again.
  EXPECT_EQ(slugs, (std::vector<std::string>{"nyc-gone", "nyc-nowhere"}));
}

TEST_F(VenueSettleTest, EventsHoldingFilledMakerQuotesAreLookedUpToo) {
  MockVenue venue;
  // An empty listing, so the event can be reached only through the slug kept in the maker ledger.
  venue.set_events({});
  json winner = market("w", "60-61°F");
  winner["outcomePrices"] = "[\"1\",\"0\"]";
  json loser = market("l", "62°F or above");
  loser["outcomePrices"] = "[\"0\",\"1\"]";
  venue.add_closed_event(event("held", "2026-11-01", true, json::array({winner, loser})));
  // The maker ledger's only position: a filled quote, no paper order.
  const store::MakerCandidate candidate{.snapshot_id = 1,
                                        .event_slug = "nyc-held",
                                        .market_id = "l",
                                        .side = edge::Side::No,
                                        .stake_usd = 5};
  ASSERT_TRUE(store::testing::must(
      store.insert_maker_sim_order(candidate, {"l-no", "join", 0.5, 10.0, 0.0, 30})));
  // A trade on the same token at the quote's price and for its full size of 10. The returned 1
  // shows that the quote was filled; without a fill there would be no position to settle.
  ASSERT_EQ(store::testing::must(store.apply_maker_trade({"l-no", 0.5, 10.0, "SELL", "t"})), 1u);

  config::Config config;
  DriverSettings settings;
  settings.listing_api = venue.base();
  settings.observations_url = venue.base() + "/metar?ids={station}";
  SleepLog log;
  LiveSources sources(settings, quick(log, 0));
  const Stations stations = Stations::parse(test_support::kStations, "stations.toml").value();
  openmeteo::ForecastCache cache(60);
  Context context{config, settings, stations, store, sources, cache};
  const auto report = settle_open(context);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->events_settled, 1u);
  // The event is settled although no paper order exists: the two counts are independent.
  EXPECT_EQ(report->orders_settled, 0u);
  const auto settled = store::testing::must(store.settlement("nyc-held"));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->winning_bucket, "60-61°F");
  // Once settled, the slug leaves the list of those still to look up, so a later run will not ask
  // for it again.
  EXPECT_TRUE(store::testing::must(store.unsettled_maker_slugs()).empty());
}

// ---- A scan over the stand-in ----

TEST(VenueScan, AFailedPageFailsTheCycleAndWritesNothing) {
  MockVenue venue;
  venue.set_events(events(5));
  venue.set_page_cap(2);
  venue.fail_page(2, 503);
  test_support::TempDir dir;
  dir.write("stations.toml", test_support::kStations);
  const auto config =
      dir.write("korrin.toml", std::string(kConfigHead) + "listing_api = \"" + venue.base() +
                                   "\"\nbooks_api = \"" + venue.base() + "\"\n");
  const auto run = test_support::run_korrin("--config " + config.string() + " scan --once");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("listing page 2 (offset 2)"), std::string::npos) << run.err;
  // The scan must stop at the listing, before any book is asked for.
  EXPECT_TRUE(venue.requests("/books").empty());
  const auto db = dir.path() / "korrin.db";
  // The database file may or may not have been created by then. Both are accepted, but if it
  // exists these tables must be empty.
  if (std::filesystem::exists(db)) {
    store::testing::RawDb raw(db.string());
    for (const char* table : {"snapshots", "paper_cycles", "paper_orders", "forecast_batches"}) {
      SCOPED_TRACE(table);
      EXPECT_EQ(raw.integer(std::string("SELECT COUNT(*) FROM ") + table), 0);
    }
  }
}

using test_support::forecast_body;

// The venue's services from the stand-in; forecasts from a recording.
class VenueSources : public LiveSources {
 public:
  using LiveSources::LiveSources;
  // Ignores the station and the models and answers for the day alone, so every run gets the same
  // forecast. The other services are inherited and still go to the mock venue.
  Result<Body> forecast(const Station&, const std::vector<std::string>&,
                        date::year_month_day day) override {
    return text_body(forecast_body(day));
  }
};

TEST(VenueScan, QuotesFromBookSnapshotsWithListingQuotesAsFallback) {
  // Noon on the day before the event's day. A fixed clock keeps the event in the future whenever
  // the test is run.
  const clock::ManualClock manual(*store::parse_timestamp("2026-07-01T12:00:00Z"));
  const clock::ScopedClock scoped(manual);
  MockVenue venue;
  const json zero_fee = {{"rate", 0}};
  json markets = json::array();
  // The four labels cover every temperature, with an open bucket at each end, as the buckets of a
  // real event do.
  for (const char* label : {"19°C or below", "20°C", "21°C", "22°C or above"}) {
    const std::string id = std::string("t-") + label;
    json m = market(id, label, zero_fee);
    // The last part of this address is the station code, which must match the station configured
    // below.
    m["description"] = "Resolves by https://www.wunderground.com/history/daily/xx/TEST";
    markets.push_back(m);
  }
  json e = event("e1", "2026-07-02", false, markets);
  e["title"] = "Highest temperature in Testville on July 2?";
  venue.set_events({e});
  venue.set_page_cap(1);
  // 20°C: asks listed highest first, as recorded live; 21°C: a malformed book; the others none.
  venue.set_book(
      "t-20°C-yes",
      {{"asset_id", "t-20°C-yes"},
       {"bids", {{{"price", ".01"}, {"size", "100"}}, {{"price", ".55"}, {"size", "12.5"}}}},
       {"asks", {{{"price", ".99"}, {"size", "100"}}, {{"price", ".60"}, {"size", "8"}}}}});
  // The bids are a text and not a list, so the book is malformed and the bucket must fall back to
  // its listing quotes.
  venue.set_book("t-21°C-yes", {{"asset_id", "t-21°C-yes"}, {"bids", "?"}});

  store::testing::TempDir dir;
  auto ledger = store::Store::open(dir.file("ledger.db")).value();
  // Only the text before "[driver]" goes to parse_config; the driver settings are filled in by
  // hand below.
  config::Config config =
      config::parse_config(
          std::string(kConfigHead).substr(0, std::string(kConfigHead).find("[driver]")))
          .value();
  config.models = {"m1"};
  DriverSettings settings;
  settings.listing_api = venue.base();
  settings.books_api = venue.base();
  settings.books_batch = 3;
  SleepLog log;
  VenueSources sources(settings, quick(log, 0));
  const Stations stations =
      Stations::parse(
          "[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
          "timezone='UTC'\n",
          "stations.toml")
          .value();
  openmeteo::ForecastCache cache(60);
  Context context{config, settings, stations, ledger, sources, cache};
  const auto report = scan_cycle(context);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->snapshots, 4u);
  EXPECT_EQ(venue.requests("/books").size(), 2u);   // 4 tokens, 3 a request
  EXPECT_EQ(report->funnel.fee_lookup_failed, 0u);  // fees from the listing's schedules

  store::testing::RawDb raw(dir.file("ledger.db"));
  const auto rows = raw.rows(
      "SELECT bucket, quote_source, best_bid, best_ask, best_bid_size, best_ask_size "
      "FROM snapshots ORDER BY bucket");
  // Only 20°C has a usable book: highest bid .55 with 12.5, lowest ask .60 with 8. The rows marked
  // "gamma" use the quotes of the listing, which come without sizes, so their sizes are NULL and
  // not 0.
  const std::vector<std::vector<std::string>> want = {
      {"19°C or below", "gamma", "0.3", "0.34", "NULL", "NULL"},
      {"20°C", "clob", "0.55", "0.6", "12.5", "8.0"},
      {"21°C", "gamma", "0.3", "0.34", "NULL", "NULL"},
      {"22°C or above", "gamma", "0.3", "0.34", "NULL", "NULL"},
  };
  EXPECT_EQ(rows, want);
}

// A recorded market object (tests/fixtures/venue) as bucket `label` of a weather event at
// station TEST: a bucket label and a station description put on it, every other field as
// recorded.
json recorded_bucket(const std::string& file, const std::string& label) {
  json market = read_fixture("venue/" + file);
  market["groupItemTitle"] = label;
  market["description"] = "Resolves by https://www.wunderground.com/history/daily/xx/TEST";
  return market;
}

TEST(VenueScan, PricesAndBooksTheRecordedMarketsFeeFreeAndFeeBearing) {
  const clock::ManualClock manual(*store::parse_timestamp("2026-07-01T12:00:00Z"));
  const clock::ScopedClock scoped(manual);
  // The recorded event with a weather title and day. Its buckets: its own two fee-free
  // markets, the recorded fee-bearing market and a recorded closed one. The forecast gives
  // 19°C or below 0, 20°C 0.7, 21°C 0.2, 22°C or above 0.1.
  json e = read_fixture("venue/nt_gamma_event.json").at(0);
  e["title"] = "Highest temperature in Testville on July 2?";
  e["endDate"] = "2026-07-02T00:00:00Z";
  for (auto [i, label] : {std::pair{0, "20°C"}, std::pair{1, "21°C"}}) {
    e["markets"][i]["groupItemTitle"] = label;
    e["markets"][i]["description"] =
        "Resolves by https://www.wunderground.com/history/daily/xx/TEST";
  }
  e["markets"].push_back(recorded_bucket("nt_gamma_market_live.json", "22°C or above"));
  e["markets"].push_back(recorded_bucket(
      "nt_gamma_market_closed_binary_accepting_true.trimmed.json", "19°C or below"));
  // In the order the markets stand in the event, which is not the order of the rows below: those
  // are sorted by bucket, so ids[3] comes first there.
  std::vector<std::string> ids, yes_tokens;  // by bucket: 20°C, 21°C, 22°C or above, 19°C or below
  for (const json& m : e["markets"]) {
    ids.push_back(m["conditionId"]);
    // The token ids are a JSON list inside a string, with the YES token first.
    yes_tokens.push_back(json::parse(m["clobTokenIds"].get<std::string>()).at(0));
  }
  MockVenue venue;
  venue.set_events({e});
  // Books for the fee-free markets, each a NO signal of edge 0.10; the fee-bearing market is
  // traded on its recorded listing quotes (NO at 0.768, edge 0.132). The closed market's book
  // would be a NO signal of edge 0.15.
  const auto book = [&](std::size_t bucket, const char* bid, const char* bid_size,
                        const char* ask) {
    venue.set_book(yes_tokens[bucket], {{"asset_id", yes_tokens[bucket]},
                                        {"bids", {{{"price", bid}, {"size", bid_size}}}},
                                        {"asks", {{{"price", ask}, {"size", "100"}}}}});
  };
  // These are YES books, and buying NO costs 1 minus the best YES bid. Here a bid of 0.80 makes NO
  // cost 0.20. The forecast gives the bucket 0.7, so NO is worth 0.30 and the edge is 0.10.
  book(0, "0.80", "100", "0.84");
  // NO costs 0.70 and is worth 0.8, again an edge of 0.10.
  book(1, "0.30", "200", "0.33");
  // NO would cost 0.85 and be worth 1. This is the largest edge of the four, so if the closed
  // market were not left out it would show up as an order.
  book(3, "0.15", "100", "0.18");

  store::testing::TempDir dir;
  auto ledger = store::Store::open(dir.file("ledger.db")).value();
  config::Config config =
      config::parse_config(
          std::string(kConfigHead).substr(0, std::string(kConfigHead).find("[driver]")))
          .value();
  // All three expected orders fall in one event, so the limit has to be at least 3.
  config.max_open_orders_per_event = 5;
  DriverSettings settings;
  settings.listing_api = venue.base();
  settings.books_api = venue.base();
  SleepLog log;
  // Recorded as a live run records it: the fees looked up become a line of the recording.
  Recorder recorder(dir.file("recording"));
  // Wraps the live sources, so the scan runs as usual while what it looked up is written down.
  RecordingSources sources(std::make_unique<VenueSources>(settings, quick(log, 0)), recorder);
  const Stations stations =
      Stations::parse(
          "[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
          "timezone='UTC'\n",
          "stations.toml")
          .value();
  openmeteo::ForecastCache cache(60);
  Context context{config, settings, stations, ledger, sources, cache};
  const auto report = scan_cycle(context);
  ASSERT_TRUE(report) << report.error().message;
  // Called before the recording is loaded below, so that the scan's entries are complete.
  sources.finish("scan");
  // The closed market still gets a snapshot; it is only left out of the candidates.
  EXPECT_EQ(report->snapshots, 4u);
  EXPECT_EQ(report->funnel.candidate_count, 3u);  // the closed market is none
  EXPECT_EQ(report->funnel.fee_lookup_failed, 0u);
  EXPECT_EQ(report->funnel.new_orders, 3u);

  store::testing::RawDb raw(dir.file("ledger.db"));
  using Rows = std::vector<std::vector<std::string>>;
  // The closed bucket has quotes but no signal. For the fee-bearing one, the listing's bid of
  // 0.232 gives the NO price of 0.768.
  EXPECT_EQ(raw.rows("SELECT market_id, best_bid, best_ask, signal_side, quote_source FROM "
                     "snapshots ORDER BY bucket"),
            (Rows{{ids[3], "0.15", "0.18", "NULL", "clob"},
                  {ids[0], "0.8", "0.84", "NO", "clob"},
                  {ids[1], "0.3", "0.33", "NO", "clob"},
                  {ids[2], "0.232", "0.233", "NO", "gamma"}}));
  // The fee-free markets book without a fee, the fee-bearing one at its schedule's rate.
  EXPECT_EQ(raw.rows("SELECT market_id, side, price, round(shares, 4), fee_rate, fee_exponent, "
                     "entry_fee FROM paper_orders WHERE fee_rate = 0 ORDER BY bucket"),
            (Rows{{ids[0], "NO", "0.2", "100.0", "0.0", "1", "0.0"},
                  {ids[1], "NO", "0.7", "35.7143", "0.0", "1", "0.0"}}));
  // Queried apart from the free orders, because its share count and fee are checked by formula
  // below and not against fixed numbers.
  EXPECT_EQ(raw.rows("SELECT market_id, side, price, fee_rate, fee_exponent FROM paper_orders "
                     "WHERE fee_rate <> 0"),
            (Rows{{ids[2], "NO", "0.768", "0.04", "1"}}));
  const double shares = raw.real("SELECT shares FROM paper_orders WHERE fee_rate <> 0");
  EXPECT_GT(shares, 0.0);
  // The fee is shares times rate times p times (1 - p). At p = 0.768 and a rate of 0.04 that is
  // about 0.00713 a share, or about 0.0713 for 10 shares.
  EXPECT_NEAR(raw.real("SELECT entry_fee FROM paper_orders WHERE fee_rate <> 0"),
              shares * 0.04 * 0.768 * (1.0 - 0.768), 1e-5);

  // The recording's fee line gives a replay the same fees.
  const auto timeline = load_recording(dir.file("recording"));
  ASSERT_TRUE(timeline) << timeline.error().message;
  ReplaySources replay;
  std::size_t fee_lines = 0;
  for (const Step& step : timeline->steps) {
    // Only the fee steps are loaded, so the answers checked below can come from nothing else in
    // the recording.
    if (step.type != StepType::Fees) continue;
    ++fee_lines;
    ASSERT_TRUE(replay.load(step));
  }
  // One line holds the fees of all three markets, not one line for each lookup.
  EXPECT_EQ(fee_lines, 1u);
  const std::pair<std::string, clob::FeeDetails> want[] = {
      {ids[0], {0.0, 1, false}}, {ids[1], {0.0, 1, false}}, {ids[2], {0.04, 1, true}}};
  for (const auto& [id, fee] : want) {
    SCOPED_TRACE(id);
    // Only the market id is filled in; it is all the replay needs to find the fee.
    gamma::BucketMarket m;
    m.market_id = id;
    const auto replayed = replay.fees(m);
    ASSERT_TRUE(replayed) << replayed.error().message;
    EXPECT_EQ(*replayed, fee);
  }
}

}  // namespace
}  // namespace korrin::driver
