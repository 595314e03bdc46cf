// The driver's outside sources: the station table and fetching files and URLs.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sources/fetch.h"
#include "sources/stations.h"
#include "support/recorded_sources.h"

namespace korrin::driver {
namespace {

using test_support::kStations;

TEST(Stations, LoadsAndFindsByCodeWithResolvedZones) {
  auto stations = Stations::parse(kStations, "stations.toml");
  ASSERT_TRUE(stations) << stations.error().message;
  EXPECT_EQ(stations->size(), 2u);
  auto klga = stations->find("KLGA");
  ASSERT_TRUE(klga);
  EXPECT_EQ((*klga)->city, "New York City");
  ASSERT_NE((*klga)->zone, nullptr);
  // 03:30 UTC on 14 July is still 13 July in New York and already 14 July in Shanghai.
  const auto at =
      date::sys_days{date::year{2026} / 7 / 14} + std::chrono::hours(3) + std::chrono::minutes(30);
  EXPECT_EQ(local_date(*(*klga)->zone, at), date::year{2026} / 7 / 13);
  EXPECT_EQ(local_date(*(*stations->find("ZSPD"))->zone, at), date::year{2026} / 7 / 14);
  EXPECT_EQ(stations->find("EGLL").error().message, "unknown station EGLL");
  // The first station is the first written, not the first by code.
  const auto written = Stations::parse(
      "[[station]]\ncode='ZZZZ'\ncity='Z'\nlatitude=0\nlongitude=0\ntimezone='UTC'\n"
      "[[station]]\ncode='AAAA'\ncity='A'\nlatitude=0\nlongitude=0\ntimezone='UTC'\n",
      "stations.toml");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->first()->code, "ZZZZ");
  EXPECT_EQ(Stations::parse("station = []", "stations.toml").value().first(), nullptr);
}

TEST(Stations, BadTablesAreClearErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"no stations", "x = 1", "s.toml: no [[station]] tables"},
      {"missing zone", "[[station]]\ncode='A'\ncity='B'\nlatitude=1\nlongitude=2",
       "s.toml: station #1: missing or non-text key timezone"},
      {"unknown zone",
       "[[station]]\ncode='A'\ncity='B'\nlatitude=1\nlongitude=2\ntimezone='Mars/Base'",
       "s.toml: station A: unknown time zone Mars/Base"},
      {"twice",
       "[[station]]\ncode='A'\ncity='B'\nlatitude=1\nlongitude=2\ntimezone='UTC'\n"
       "[[station]]\ncode='A'\ncity='B'\nlatitude=1\nlongitude=2\ntimezone='UTC'",
       "s.toml: station A is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stations = Stations::parse(c.text, "s.toml");
    ASSERT_FALSE(stations);
    EXPECT_EQ(stations.error().message, c.want);
  }
  auto invalid = Stations::parse("[[station]\n", "s.toml");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("s.toml:1:")) << invalid.error().message;
}

TEST(Fetch, ReadsFilesAndNamesMissingOnes) {
  const auto path = std::filesystem::temp_directory_path() / "korrin_fetch_test.txt";
  std::ofstream(path) << "hello";
  EXPECT_EQ(fetch(path.string()).value(), "hello");
  std::filesystem::remove(path);
  auto missing = fetch(path.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_NE(missing.error().message.find(path.string()), std::string::npos);
}

TEST(Fetch, GetsUrlsFromALoopbackServerWithStatusesAsErrors) {
  httplib::Server server;
  server.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("body " + req.get_param_value("q"), "text/plain");
  });
  server.Get("/limited", [](const httplib::Request&, httplib::Response& res) { res.status = 429; });
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(fetch(base + "/ok?q=" + url_encode("a b&c")).value(), "body a b&c");
  EXPECT_EQ(fetch(base + "/limited").error().kind, ErrorKind::RateLimited);
  EXPECT_EQ(fetch(base + "/nowhere").error().http_status, 404);
  FetchOptions small;
  small.max_bytes = 1024;
  EXPECT_EQ(fetch(base + "/big", small).error().kind, ErrorKind::Unavailable);
  server.stop();
  thread.join();
  EXPECT_EQ(fetch(base + "/ok").error().kind, ErrorKind::Unavailable);
}

TEST(Fetch, ShownUrlsCarryNoQueryOrCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/forecast?apikey=SECRET&x=1",
       "https://api.example.com/v1/forecast"},
      {"https://user:pass@example.com/a#frag", "https://example.com/a"},
      {"http://example.com?key=SECRET", "http://example.com"},
      {"http://[::1]:8080/p/q", "http://[::1]:8080/p/q"},
      {"data/file.json", "data/file.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_for_log(c.url), c.shown);
  }
}

TEST(Fetch, RedirectsFromHttpsStayOnHttps) {
  EXPECT_STREQ(redirect_protocols("https://example.com/a"), "https");
  EXPECT_STREQ(redirect_protocols("http://example.com/a"), "http,https");
}

TEST(Fetch, ErrorsFromALoopbackServerHideTheQuery) {
  httplib::Server server;
  server.Get("/limited", [](const httplib::Request&, httplib::Response& res) { res.status = 429; });
  server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/limited?key=SECRET2");
  });
  server.Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  for (const std::string path : {"/limited?key=SECRET", "/moved?key=SECRET"}) {
    SCOPED_TRACE(path);
    auto limited = fetch(base + path);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind,
              ErrorKind::RateLimited);  // the redirect within http is followed
    EXPECT_EQ(limited.error().message.find("SECRET"), std::string::npos) << limited.error().message;
    EXPECT_EQ(limited.error().message.rfind(base + "/", 0), 0u) << limited.error().message;
  }
  auto refused = fetch(base + "/elsewhere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace korrin::driver
