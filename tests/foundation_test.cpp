// The shared utilities every module stands on: the replaceable clock, the logging facade,
// compiled patterns, the reader of outside JSON, the near misses of names and the waits a
// Retry-After asks for.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korrin/clock.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/regex.h"
#include "korrin/retry_after.h"
#include "korrin/spelling.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;

// Covers the small services that other modules lean on: time, logging, pattern matching and JSON
// parsing. The clock and log tests swap in a replacement through a scope guard, observe it, and
// check that the former one is back once the guard is gone. The pattern tests look at Unicode,
// whole-subject matching and shared use by threads, and the JSON test at the limits of depth,
// number size and encoding.
TEST(Clock, ManualClockReplacesBothClocksForItsScope) {
  const clock::WallTime start{std::chrono::sys_days{std::chrono::year{2026} / 7 / 14}};
  clock::ManualClock manual(start);
  {
    clock::ScopedClock scope(manual);
    // The monotonic clock has no meaningful origin, so only differences from this first reading
    // are compared.
    const clock::MonoTime mono0 = clock::mono_now();
    EXPECT_EQ(clock::utc_now(), start);
    manual.advance(90min);
    EXPECT_EQ(clock::utc_now(), start + 90min);
    EXPECT_EQ(clock::mono_now() - mono0, 90min);
    // The wall clock stood at start + 90min, so this moves both clocks on by 30 minutes, to 2h in
    // total.
    manual.set(start + 2h);
    EXPECT_EQ(clock::mono_now() - mono0, 2h);
    // Setting the wall clock back never moves the monotonic clock backwards.
    manual.set(start);
    EXPECT_EQ(clock::mono_now() - mono0, 2h);
  }
  EXPECT_GT(clock::utc_now(), start + std::chrono::hours(24 * 100));
}

TEST(Clock, ThreadClockOverridesTheProcessClockForItsThreadAlone) {
  const clock::WallTime day{std::chrono::sys_days{std::chrono::year{2026} / 7 / 14}};
  clock::ManualClock process(day);
  clock::ScopedClock scope(process);
  clock::ManualClock first(day + 1h), second(day + 2h);
  // Each is written by one thread and read only after the joins below, so no lock is needed.
  clock::WallTime seen_first, seen_second, after_first;
  std::thread a([&] {
    {
      clock::ScopedThreadClock own(first);
      // The advance stays in the clock object after its guard ends, which is why the nested check
      // further down expects first at 1h + 5min.
      first.advance(5min);
      seen_first = clock::utc_now();
    }
    // Read after the guard has ended but still on the same thread, to show that the override ended
    // with it.
    after_first = clock::utc_now();
  });
  std::thread b([&] {
    clock::ScopedThreadClock own(second);
    seen_second = clock::utc_now();
  });
  a.join();
  b.join();
  EXPECT_EQ(seen_first, day + 1h + 5min);
  EXPECT_EQ(seen_second, day + 2h);
  // Without its own clock a thread reads the process-wide one again.
  EXPECT_EQ(after_first, day);
  EXPECT_EQ(clock::utc_now(), day);
  {
    // Nested guards restore the thread's previous clock.
    clock::ScopedThreadClock outer(first);
    {
      clock::ScopedThreadClock inner(second);
      EXPECT_EQ(clock::utc_now(), day + 2h);
    }
    EXPECT_EQ(clock::utc_now(), day + 1h + 5min);
  }
  EXPECT_EQ(clock::utc_now(), day);
}

TEST(Log, CapturingSinkSeesEventsInOrderAndRestoresThePreviousSink) {
  std::vector<log::Event> outer;
  // set_sink hands back the sink it replaces; it is kept so the last line can reinstall it.
  auto previous = log::set_sink([&](const log::Event& e) { outer.push_back(e); });
  {
    log::CapturingSink capture;
    log::info("korrin::maker", "opened", {{"price", "0.4100"}});
    log::warn("korrin::paper", "skipped");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              (log::Event{log::Level::Info, "korrin::maker", "opened", {{"price", "0.4100"}}}));
    EXPECT_EQ(events[1].level, log::Level::Warn);
    EXPECT_EQ(log::format(events[0]), "INFO korrin::maker: opened price=0.4100");
  }
  log::info("korrin::test", "after");
  // A count of one shows that the two events logged during the capture did not also reach the
  // outer sink.
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].message, "after");
  // The installed lambda refers to the local vector, so it has to be taken out before that vector
  // goes away.
  log::set_sink(std::move(previous));
}

// Threads side by side each with a sink of their own (a sweep's variants): nothing of one
// reaches another or the process-wide sink, a sink that passes events on reaches the
// process-wide one, and a thread without its own sink logs as before.
TEST(Log, ThreadSinksTakeTheirThreadsEventsAlone) {
  log::CapturingSink process;
  std::vector<std::string> first, second;
  std::thread a([&] {
    log::ScopedThreadSink own([&](const log::Event& e) { first.push_back(e.message); });
    log::info("korrin::test", "a1");
    {
      log::ScopedThreadSink inner([](const log::Event& e) {
        log::Event tagged = e;
        tagged.fields.push_back({"variant", "v"});
        log::emit_to_process_sink(std::move(tagged));
      });
      log::warn("korrin::test", "passed on");
    }
    log::info("korrin::test", "a2");
  });
  std::thread b([&] {
    log::ScopedThreadSink own([&](const log::Event& e) { second.push_back(e.message); });
    log::debug("korrin::test", "b1");
  });
  a.join();
  b.join();
  log::info("korrin::test", "main");
  EXPECT_EQ(first, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(second, (std::vector<std::string>{"b1"}));
  const auto events = process.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(log::format(events[0]), "WARN korrin::test: passed on variant=v");
  EXPECT_EQ(events[1].message, "main");
}

// A flood of one kind of warning: the first five of each kind, then one line a minute of the
// process clock carrying how many were left out since the line before.
TEST(Log, SampledWarningsLogTheFirstOfEachKindThenOneAMinute) {
  using namespace std::chrono_literals;
  clock::ManualClock clock(clock::WallTime{} + 1000h);
  clock::ScopedClock scoped(clock);
  log::CapturingSink capture;
  log::SampledWarnings warnings("korrin::maker", "skipped");
  const auto suppressed = [&] {
    std::vector<std::string> out;  // "-" for a line without the field
    for (const auto& event : capture.events()) {
      std::string value = "-";
      for (const auto& field : event.fields) {
        if (field.name == "suppressed") value = field.value;
      }
      out.push_back(event.fields.front().value + ":" + value);
    }
    return out;
  };
  for (int i = 0; i < 8; ++i) warnings.warn("not JSON", {{"reason", "not JSON"}});
  warnings.warn("no timestamp", {{"reason", "no timestamp"}});  // a kind of its own
  clock.advance(59s);
  warnings.warn("not JSON", {{"reason", "not JSON"}});  // within the minute: left out
  clock.advance(1s);
  warnings.warn("not JSON", {{"reason", "not JSON"}});  // a minute after the fifth line
  warnings.warn("not JSON", {{"reason", "not JSON"}});
  clock.advance(61s);
  warnings.warn("not JSON", {{"reason", "not JSON"}});
  EXPECT_EQ(suppressed(),
            (std::vector<std::string>{"not JSON:-", "not JSON:-", "not JSON:-", "not JSON:-",
                                      "not JSON:-", "no timestamp:-", "not JSON:4", "not JSON:1"}));
  EXPECT_EQ(warnings.count(), 13u);
  EXPECT_EQ(capture.events().front().message, "skipped");
  EXPECT_EQ(capture.events().front().level, log::Level::Warn);
}

TEST(Regex, UnicodeClassesAndUnsetGroups) {
  static const regex::Pattern re(R"(^\s*(\d+)(?:-(\d+))?\s*°\s*([CF])\b)");
  const auto m = re.search("\u00a031°C");  // a no-break space is white space under UCP
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "31");
  // The optional second number did not take part in the match, so its group is unset.
  EXPECT_FALSE(m->group(2));
  EXPECT_EQ(m->group(3), "C");
  // Without the degree sign there is no match, though number and unit are present.
  EXPECT_FALSE(re.search("31 F"));
  EXPECT_FALSE(re.search("\xff\xfe"));  // invalid UTF-8 never matches
}

TEST(Regex, WholeSpanMatchesOnlyTheWholeSubject) {
  static const regex::Pattern re(R"(a+b)", regex::Pattern::Span::Whole);
  EXPECT_TRUE(re.search("aab"));
  // The default span would find "aab" inside this text; Whole turns down extra characters at
  // either end.
  EXPECT_FALSE(re.search("xaab"));
  EXPECT_FALSE(re.search("aabx"));
}

// `levels` objects nested under key "a", with `inner` at the bottom.
std::string nested_objects(std::size_t levels, const std::string& inner = "{}") {
  std::string out;
  for (std::size_t i = 1; i < levels; ++i) out += R"({"a":)";
  out += inner;
  return out + std::string(levels - 1, '}');
}

TEST(Json, EveryFailureIsAnErrorNamingTheInput) {
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const auto parsed = parse_json(deepest, "feed line");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parse_json(R"({"a": ["\u00e9", 1.5e308]})", "x"));
  EXPECT_TRUE(parse_json(nested_objects(kMaxJsonDepth), "x"));
  // Depth counts open containers, not containers seen: siblings at the limit are fine.
  const std::string below = deepest.substr(1, 2 * kMaxJsonDepth - 2);
  EXPECT_TRUE(
      parse_json("[" + below + "," + below + "," + nested_objects(kMaxJsonDepth - 1) + "]", "x"));

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"syntax", "{\"a\":", "feed line is not JSON: parse error at line 1, column 6"},
      {"number too large", "[1e999]", "feed line is not JSON: number overflow parsing '1e999'"},
      {"invalid UTF-8", "[\"\xff\"]", "feed line is not JSON: parse error at line 1, column 3"},
      {"one level too deep", "[" + deepest + "]",
       "feed line is not JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"},
      {"far too deep", std::string(100'000, '[') + std::string(100'000, ']'),
       "feed line is not JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"},
      {"objects one level too deep", nested_objects(kMaxJsonDepth + 1),
       "feed line is not JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"},
      {"an array in objects one level too deep", nested_objects(kMaxJsonDepth + 1, "[1]"),
       "feed line is not JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"},
      {"text after the value", "[] x", "feed line is not JSON: parse error at line 1, column 4"},
      {"no text", "", "feed line is not JSON: parse error at line 1, column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_json(c.text, "feed line");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message);
  }
}

TEST(Json, BuildsTheValueTheLibraryWouldRead) {
  // Every kind of value, a repeated key (the last one counts) and escapes.
  const std::string text =
      R"({"b": [null, true, false, -3, 18446744073709551615, 0.5, "x\u00e9\n", [], {}],)"
      R"( "a": {"k": 1, "k": 2}, "": [[[]]]})";
  const auto parsed = parse_json(text, "x");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, nlohmann::json::parse(text));
  EXPECT_EQ(parsed->dump(), nlohmann::json::parse(text).dump());

  // A long flat array of objects, the shape of a listing or a book's levels, keeps every one.
  std::string many = "[";
  constexpr int kObjects = 200'000;
  for (int i = 0; i < kObjects; ++i) many += fmt::format(R"({}{{"i":{}}})", i ? "," : "", i);
  many += "]";
  const auto flat = parse_json(many, "x");
  ASSERT_TRUE(flat) << flat.error().message;
  ASSERT_EQ(flat->size(), static_cast<std::size_t>(kObjects));
  EXPECT_EQ((*flat)[0], nlohmann::json({{"i", 0}}));
  EXPECT_EQ(flat->back(), nlohmann::json({{"i", kObjects - 1}}));
}

TEST(Regex, MatchesFromManyThreadsAtOnce) {
  // A single compiled pattern is shared by all threads, while each search returns its own match.
  static const regex::Pattern re(R"(site=([A-Z0-9]{3,4}))");
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto m = re.search("x site=LTFM y");
        if (m && m->group(1) == "LTFM") ++hits;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 1000 searches each; a lower count means that a search failed or gave the wrong
  // group under contention.
  EXPECT_EQ(hits.load(), 4000);
}

TEST(Spelling, DistanceCountsEditsAndAdjacentSwaps) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"events", "events", 0},
      {"evnts", "events", 1},                         // a deletion
      {"maker_queue_modle", "maker_queue_model", 1},  // a swap of neighbours, not two replacements
      {"kelly_fractoin", "kelly_fraction", 1},
      {"Kelly_Fraction", "kelly_fraction", 0},  // ASCII letters fold
      {"ca", "abc", 3},                         // a swapped pair is not edited again
      {"settle_intervl_min", "settle_interval_min", 1},
      {"scan", "sweep", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(spelling::distance(c.a, c.b), c.distance);
    EXPECT_EQ(spelling::distance(c.b, c.a), c.distance);
  }
}

TEST(Spelling, NearMissesAllowFewerEditsForShortNames) {
  struct Case {
    const char* word;
    const char* known;
    bool near;
  };
  const Case cases[] = {
      {"evnts", "events", true},
      {"evts", "events", true},  // two edits in six characters
      {"evt", "events", false},  // three
      {"sacn", "scan", true},    // one edit in a short name
      {"sc", "scan", false},     // two in a short name
      {"run", "scan", false},
      {"serve", "server", true},
      {"cities", "cities_blacklist", false},
      {"maker_queue_mdoel_x", "maker_queue_model", false},  // three
      {"edge_thresold", "edge_threshold", true},
      {"KELLY_FRACTION", "kelly_fraction", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + c.known);
    EXPECT_EQ(spelling::near(c.word, c.known), c.near);
  }
}

TEST(Spelling, NearestIsTheClosestNearMissOrNone) {
  const std::vector<std::string> commands{"events", "scan",   "serve", "settle",
                                          "sweep",  "report", "replay"};
  struct Case {
    const char* word;
    std::optional<std::string> nearest;
  };
  const Case cases[] = {
      {"evnts", "events"},     {"setle", "settle"},
      {"sreve", "serve"},      {"repaly", "replay"},  // closer to replay (a swap) than to report
      {"reporr", "report"},    {"sweep", "sweep"},    // a known name is its own nearest
      {"xyzzy", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(spelling::nearest(c.word, std::span<const std::string>(commands)), c.nearest);
  }
  // Among equally near names the first listed wins.
  const std::string_view both[] = {"seat", "scat"};
  EXPECT_EQ(spelling::nearest("sat", std::span<const std::string_view>(both)), "seat");
}

// Both clients that honour a Retry-After (the HTTP fetches and the market channel's upgrade)
// read it here.
TEST(RetryAfter, ReadsSecondsAndHttpDates) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 06 Nov 1994 08:49:37
  struct Case {
    const char* value;
    std::optional<seconds> want;
  };
  const Case cases[] = {
      {"120", seconds(120)},
      {" 7 ", seconds(7)},
      {"0", seconds(0)},
      {"30\r", seconds(30)},
      {"Sun, 06 Nov 1994 08:51:07 GMT", seconds(90)},
      {"Sunday, 06-Nov-94 08:49:47 GMT", seconds(10)},
      {"Sun Nov  6 08:50:37 1994", seconds(60)},  // asctime, day padded with a space
      {"Mon, 07 Nov 1994 08:49:37 GMT", seconds(86400)},
      {"Fri, 06 Nov 1994 08:49:47 GMT", seconds(10)},  // a wrong weekday keeps its date
      {"Sun, 06 Nov 1994 08:00:00 GMT", seconds(0)},   // already past
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},   // now itself
      // Two digits of year: the century that puts the date at most 50 years ahead.
      {"Sunday, 06-Nov-93 08:49:47 GMT", seconds(0)},
      {"Sunday, 06-Nov-44 08:49:37 GMT", seconds(18263 * 86400)},
      {"Sunday, 06-Nov-45 08:49:37 GMT", seconds(0)},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"12 s", std::nullopt},
      {"Sun, 06 Nov 1994 08:51:07 PST", std::nullopt},    // HTTP dates are GMT
      {"Sun, 06 Nov 1994 08:51:07 GMT x", std::nullopt},  // nothing may follow
      {"Sun, 31 Nov 1994 08:51:07 GMT", std::nullopt},    // no such day
      {"Sun, 06 Nov 1994", std::nullopt},
      {"Xyz, 06 Nov 1994 08:51:07 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:51:07 GMT", std::nullopt},     // the day has two digits
      {"Sun, 06 Nov 1994 08:51:07.5 GMT", std::nullopt},  // no fraction of a second
      // A fraction the date library would read through a long double that overflows.
      {"Sun, 0 Nov 19928:9:\t.\tG\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t9", std::nullopt},
      // Beyond what the clock's nanoseconds hold: refused before any conversion.
      {"Sun, 06 Nov 3988 08:49:37 GMT", kLongestRetryAfter},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kLongestRetryAfter},
      {"9223372036854775807", kLongestRetryAfter},
      {"99999999999999999999999", kLongestRetryAfter},
      {"2147483648", kLongestRetryAfter},
      {"2147483647", kLongestRetryAfter},
      {"Mon, 01 Jan 1900 00:00:00 GMT", seconds(0)},  // before 1970: past as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retry_after_delay(c.value, now), c.want);
  }
  // A `now` at either end of the clock neither overflows nor turns a date into a wait
  // beyond the longest.
  EXPECT_EQ(retry_after_delay("Fri, 31 Dec 9999 23:59:59 GMT",
                              std::chrono::system_clock::time_point::min()),
            kLongestRetryAfter);
  EXPECT_EQ(retry_after_delay("Mon, 01 Jan 1900 00:00:00 GMT",
                              std::chrono::system_clock::time_point::max()),
            seconds(0));
}

}  // namespace
}  // namespace korrin
